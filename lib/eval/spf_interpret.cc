/*
 * spf_interpret: evaluation of a compiled record for one request.
 *
 * What it does: walks the record's mechanisms in order, asks DNS what each
 * one needs, follows include and redirect to other domains' records, runs
 * the server's local policy at its insertion point, and concludes the
 * response (result, reason, code and its texts). Also the address
 * and host-name comparisons the mechanisms use.
 * Owns: per call, one expansion buffer shared by all domain expansions of
 * the walk, each DNS answer until its mechanism is done, and each record
 * fetched for include or redirect; all released on every path. The
 * request's current domain is replaced while a nested record runs and is
 * always restored. An include's own response only carries its result
 * back, so it is concluded without texts (no explanation is looked up for
 * it); redirect and the local policy share the response they run in, and
 * with it whether texts are built.
 * Trust: records, DNS answers (host names, addresses, further records) and
 * the request's texts all come from strangers. The record is walked with
 * the shared bounds-checked walker; answers are used only through their
 * counts and item sizes.
 * Limits: nesting depth kMaxRecursionDepth; the rest are the server's
 * mode rules (spf_mode_rules): DNS-using terms over the whole check (an
 * include's nested walk goes on counting from its parent's count), names
 * per "mx" and per "ptr", void lookups, and what going over each gives;
 * the rules also say which answers fail, how a long name is cut and
 * which names are looked up at all.
 * Ahead: when a record's walk starts, the records of its include and
 * redirect targets written out in full are asked of DNS at once
 * (DnsPrefetch) in a scope that lasts the walk, as far as the DNS terms
 * left let the walk reach them; the check's walk asks no more names
 * ahead than the limit's count of terms. When a nested walk starts, the
 * records asked ahead whose answers are in have their own targets asked
 * too, so a tree costs a round trip per level. Asking ahead never changes
 * what the walk looks up, in which order, or what it counts.
 * Trace: when the query collects a trace, each record and each term is
 * noted through the spf_trace hooks (TraceRecord, TraceTerm).
 * Errors: every failure becomes a concluded result with an error code
 * (the code is also returned); nothing is added to the response here.
 * NULL required arguments go to the error channel.
 * Threads: a check runs on the thread that asked for it; while it runs,
 * its own walk is that thread's listener for answers asked ahead
 * (DnsAheadWatch), and the one before comes back at its end. The walks
 * share nothing between threads but the server, which they only read.
 */
#include "eval/spf_eval.h"

#include <varden/spf_dns.h>
#include <varden/spf_record.h>
#include <varden/spf_server.h>

#include "api/spf_record_cache.h"
#include "api/spf_server_counters.h"
#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "diag/spf_mode_rules.h"
#include "diag/spf_response_owned.h"
#include "dns/spf_dns_internal.h"
#include "eval/spf_trace.h"
#include "record/spf_id2str.h"
#include "record/spf_walk.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using varden::DataView;
using varden::DataWalker;
using varden::enum_raw;
using varden::MechView;
using varden::MechWalker;

using varden::RecordPtr;
using varden::ResponsePtr;
using varden::RrPtr;

// What one mechanism did: no match (go on), match (its prefix is the
// result), or the response has been concluded with `code`.
struct Outcome {
    enum Kind { kNoMatch, kMatch, kDone } kind;
    SPF_errcode_t code;
};
constexpr Outcome kNoMatch{Outcome::kNoMatch, SPF_E_NONE};
constexpr Outcome kMatch{Outcome::kMatch, SPF_E_NONE};

// The debug text of a 4- or 16-byte address item.
const char *item_text(int family, const void *item, char (&buf)[varden::kIpv6TextSize]) {
    if (family == AF_INET6) {
        struct in6_addr a;
        memcpy(&a, item, sizeof a);
        return varden::spf_ipv6_text(a, buf);
    }
    struct in_addr a;
    memcpy(&a, item, sizeof a);
    return varden::spf_ipv4_text(a, buf);
}

// Puts the request's current domain back when a nested record is done,
// also on paths that leave early.
class CurrentDomain {
  public:
    CurrentDomain(SPF_request_t *sr, const char *domain) : sr_(sr), saved_(sr->current_domain) {
        sr->current_domain = domain;
    }
    ~CurrentDomain() { restore(); }
    CurrentDomain(const CurrentDomain &) = delete;
    CurrentDomain &operator=(const CurrentDomain &) = delete;
    void restore() { sr_->current_domain = saved_; }

  private:
    SPF_request_t *sr_;
    const char *saved_;
};

// Whether a conclusion builds the response's texts. Only the
// response a caller gets back needs them; an include's own response is
// read for its result, reason, code and count, then destroyed.
enum class Texts { kBuild, kSkip };

// Stores an outcome; with kBuild also rebuilds the texts. A response
// concluded without texts holds none, so no text of an earlier outcome
// can outlive it.
SPF_errcode_t conclude_response(SPF_response_t *rp, SPF_result_t result, SPF_reason_t reason,
                                SPF_errcode_t code, Texts texts) {
    if (texts == Texts::kBuild) return SPF_response_conclude(rp, result, reason, code);
    rp->result = result;
    rp->reason = reason;
    rp->errcode = code;
    varden::response_drop_built_texts(rp);
    return code;
}

class Evaluation;

SPF_errcode_t evaluate_record(SPF_record_t *record, SPF_request_t *request,
                              SPF_response_t *response, int depth, Texts texts,
                              Evaluation *parent);

// A name whose record is asked ahead, and how many DNS terms the walk of
// that record may reach at most.
struct AheadName {
    std::string name;  // as the record's lookup asks it
    int reach;
    bool expanded = false;  // its record's own targets have been asked
};

// The names a record's walk will look records up at, when their
// domain-specs need no expansion: its include targets and its redirect, in
// the order the walk reaches them, for as far as `reach` DNS terms go.
// `current` is the record's own domain (a target that is the same name
// ends the walk without a lookup).
std::vector<AheadName> record_targets(const SPF_record_t *record, const char *current, int reach);

// One walk over one record.
class Evaluation : private varden::DnsAheadListener {
  public:
    Evaluation(SPF_record_t *record, SPF_request_t *request, SPF_response_t *response, int depth,
               Texts texts, Evaluation *parent)
        : record_(record), request_(request), response_(response), server_(record->server),
          depth_(depth), texts_(texts), rules_(varden::mode_rules(record->server)), parent_(parent),
          check_(parent != nullptr ? parent->check_ : this) {}
    ~Evaluation() override { free(buf_); }
    Evaluation(const Evaluation &) = delete;
    Evaluation &operator=(const Evaluation &) = delete;

    SPF_errcode_t run();

  private:
    // matched: the mechanism whose match is the outcome, named in the
    // headers; every other outcome clears the name of an earlier one.
    SPF_errcode_t conclude(SPF_result_t result, SPF_reason_t reason, SPF_errcode_t code,
                           const MechView *matched = nullptr) {
        pair_ahead_.reset();  // a partner not reached is never looked up
        free(buf_);
        buf_ = nullptr;
        buflen_ = 0;
        free(response_->matched_mechanism);
        response_->matched_mechanism = nullptr;
        if (matched != nullptr && texts_ == Texts::kBuild)
            response_->matched_mechanism = varden::mech_stringify(*matched);
        return conclude_response(response_, result, reason, code, texts_);
    }
    Outcome done(SPF_result_t result, SPF_reason_t reason, SPF_errcode_t code) {
        return Outcome{Outcome::kDone, conclude(result, reason, code)};
    }
    Outcome dns_failure() { return done(SPF_RESULT_ERROR, SPF_REASON_NONE, SPF_E_DNS_FAILURE); }
    Outcome done(const varden::Verdict &v) { return done(v.result, SPF_REASON_NONE, v.code); }
    SPF_errcode_t conclude(const varden::Verdict &v) {
        return conclude(v.result, SPF_REASON_NONE, v.code);
    }
    // The answer ends the mechanism with a DNS failure (the rules say
    // which answers do).
    bool failed(const SPF_dns_rr_t *rr) const { return rules_.answer_failed(rr); }
    // A void lookup counts; one past the rules' limit concludes. Returns
    // true when it concluded.
    bool void_lookup(const SPF_dns_rr_t *rr, Outcome *o) {
        if (!rules_.answer_void(rr)) return false;
        if (++response_->void_lookups <= rules_.max_void_lookups) return false;
        *o = done(rules_.void_over);
        return true;
    }
    // Whether the lookup limit stops a term of this type before it runs.
    bool over_dns_limit(int type) const {
        if (!rules_.limit_tested_before(type)) return false;
        return response_->dns_mechs_used >=
               varden::dns_term_limit(rules_, server_) + rules_.dns_limit_grace;
    }

    int insertion_point() const;
    // DNS terms the walk may still run before the limit stops it.
    int terms_left() const {
        return varden::dns_term_limit(rules_, server_) + rules_.dns_limit_grace -
               response_->dns_mechs_used;
    }
    // Asks the records of this record's targets ahead, and those of the
    // targets of records asked ahead earlier whose answers are in.
    void fetch_ahead();
    // Asks `names` in this walk's scope, as far as the check's share of
    // names asked ahead goes.
    void ask_ahead(std::vector<AheadName> names);
    // Asks the targets of the records of this walk's names whose answers
    // are in.
    void expand_answered();
    // The same for every walk open now, innermost first: the check's own
    // walk hears of answers that come in while a lookup waits.
    void answers_in() override;
    Outcome evaluate(const MechView &m);
    // How a mechanism's domain-spec is read: a and mx lead with a CIDR
    // element, a/mx/ptr fall back to the current domain, and a failing
    // expansion is temporary for exists, permanent for the others.
    enum class DomainRule { kAddress, kPtr, kFollow, kExists };
    Outcome target_domain(const MechView &m, DomainRule rule, const char **domain);
    bool lookup_target(const MechView &m, DomainRule rule, int type, int should_cache,
                       const char *word, RrPtr &rr, const char **domain, Outcome *o);
    void ask_with_partner(const MechView &m, const char *query);
    bool literal_target(const MechView &m, std::string *query) const;
    bool answer_matches(const SPF_dns_rr_t *rr, const SPF_mech_t *mech) const;
    Outcome mech_a(const MechView &m);
    Outcome mech_mx(const MechView &m);
    Outcome mech_ptr(const MechView &m);
    Outcome mech_exists(const MechView &m);
    Outcome mech_follow(const MechView &m);
    Outcome mech_ip6(const MechView &m);

    bool ipv6() const { return request_->client_family == AF_INET6; }
    int address_type() const { return ipv6() ? SPF_DNS_RR_AAAA : SPF_DNS_RR_A; }
    void count() { ++response_->dns_mechs_used; }

    SPF_record_t *record_;
    SPF_request_t *request_;
    SPF_response_t *response_;
    SPF_server_t *server_;
    int depth_;
    Texts texts_;
    const varden::ModeRules &rules_;  // the server's mode
    char *buf_ = nullptr;  // the expansion buffer of this walk
    size_t buflen_ = 0;
    int policy_after_ = -1;  // insertion_point()
    // run()'s walker, already past the term being evaluated: a copy of it
    // reads the next term without walking the record again.
    const MechWalker *walk_ = nullptr;
    // An "a" and an "mx" side by side: both lookups asked together, open
    // until the second term has taken its answer (or the walk ends).
    std::unique_ptr<varden::DnsPrefetch> pair_ahead_;
    int pair_partner_ = -1;  // the second term's index
    // The walk this one runs inside (include, redirect, local policy);
    // NULL for the check's own record.
    Evaluation *parent_;
    // The records this walk asked ahead: the scope lives as long as the
    // walk, so the nested walks take their answers; what none took is
    // cancelled at its end.
    std::optional<varden::DnsPrefetch> ahead_;
    std::vector<AheadName> asked_;
    Evaluation *check_;  // the check's own walk, where these two are kept:
    int asked_in_check_ = 0;       // names asked ahead in all
    Evaluation *innermost_ = this;  // the walk running now
};

// What a target term's domain-spec gives the walk ahead: a name written
// out in full to ask, nothing (a macro may stand for anything; not a name
// to look up), or the record's own domain, which ends the walk there.
enum class Target { kAsk, kNone, kEndsWalk };

// The name, as the term's lookup asks it, in *asked.
Target literal_target(const MechView &m, const varden::ModeRules &rules, const char *current,
                      char (&name)[varden::kDnsNameBuffer], std::string &owned, const char **asked) {
    // The expansion of string elements is their concatenation.
    size_t used = 0;
    DataWalker dw(m.data, m.data_len);
    DataView d;
    while (dw.next(d)) {
        if (d.kind != SPF_DATA_STRING || d.length >= sizeof name - used) return Target::kNone;
        memcpy(name + used, d.chars, d.length);
        used += d.length;
    }
    if (!dw.ok() || used == 0) return Target::kNone;
    name[used] = '\0';
    rules.fit_name(name);
    if (!rules.target_valid(name)) return Target::kNone;
    if (current != nullptr && strcmp(name, current) == 0) return Target::kEndsWalk;
    *asked = rules.query_name(name, owned);
    return Target::kAsk;
}

std::vector<AheadName> record_targets(const SPF_record_t *record, const char *current, int reach) {
    std::vector<AheadName> out;
    SPF_server_t *server = record->server;
    const varden::ModeRules &rules = varden::mode_rules(server);
    char name[varden::kDnsNameBuffer];
    std::string owned;
    const char *asked = nullptr;
    // What the stack's caches hold is no round trip: not asked, and its
    // record's own targets are asked when its walk starts.
    bool ended = false;
    auto add = [&](const MechView &t, int position) {
        if (position >= reach || ended) return;
        const Target target = literal_target(t, rules, current, name, owned, &asked);
        ended = target == Target::kEndsWalk;
        if (target != Target::kAsk || varden::dns_stack_holds(server->resolver, asked, SPF_DNS_RR_TXT)) return;
        out.push_back(AheadName{asked, reach - position - 1});
    };
    // Position among the DNS terms, in walk order; a deferred term counts
    // after every mechanism, and only when no "all" ends the walk first.
    int position = 0;
    MechView deferred;
    bool has_deferred = false, has_all = false;
    MechWalker w(record);
    MechView m;
    while (!ended && w.next(m) && position < reach) {
        // "all" ends every walk that reaches it.
        if (m.type == SPF_MECH_ALL) {
            has_all = true;
            break;
        }
        if (m.type == rules.deferred_term) {
            if (!has_deferred) deferred = m;
            has_deferred = true;
            continue;
        }
        if (!varden::dns_term(m.type)) continue;
        if (m.type == SPF_MECH_INCLUDE || m.type == SPF_MECH_REDIRECT) add(m, position);
        ++position;
        // A redirect that is a mechanism ends the walk.
        if (m.type == SPF_MECH_REDIRECT) break;
    }
    // Only terms within reach were walked: the rest cannot reach the
    // deferred term either.
    if (has_deferred && !has_all) add(deferred, position);
    return out;
}

void Evaluation::answers_in() {
    for (Evaluation *e = innermost_; e != nullptr; e = e->parent_) e->expand_answered();
}

void Evaluation::fetch_ahead() {
    if (!server_->counters->fetch_ahead) return;
    // This record was asked ahead by a walk it runs in: its own targets
    // are asked here.
    std::string owned;
    const char *self = nullptr;
    for (Evaluation *e = parent_; e != nullptr; e = e->parent_)
        for (AheadName &a : e->asked_) {
            if (self == nullptr) self = rules_.query_name(request_->current_domain, owned);
            if (a.name == self) a.expanded = true;
        }
    // Targets one level too deep end the walk without a lookup.
    if (depth_ < varden::kMaxRecursionDepth)
        ask_ahead(record_targets(record_, request_->current_domain, terms_left()));
    // The records that came in meanwhile (answers arrive together) have
    // their own targets asked now rather than when the walk reaches
    // them. Compiling a record prints debug lines, so not while they show.
    if (server_->debug > 0) return;
    for (Evaluation *e = parent_; e != nullptr; e = e->parent_) e->expand_answered();
}

void Evaluation::ask_ahead(std::vector<AheadName> names) {
    if (names.empty()) return;
    Evaluation *check = check_;
    // However the names spread over the records, the whole walk reaches no
    // more DNS terms than the limit allows: no more names are asked.
    const int share = varden::dns_term_limit(rules_, server_) + rules_.dns_limit_grace;
    std::vector<varden::DnsQuestion> ask;
    size_t first = asked_.size();
    for (AheadName &a : names) {
        if (check->asked_in_check_ >= share) break;
        ++check->asked_in_check_;
        asked_.push_back(std::move(a));
    }
    if (asked_.size() == first) return;
    for (size_t i = first; i < asked_.size(); ++i) ask.push_back({asked_[i].name.c_str(), SPF_DNS_RR_TXT});
    if (!ahead_) ahead_.emplace(server_->resolver);
    ahead_->ask(ask);
}

void Evaluation::expand_answered() {
    // Indexes: asking appends to asked_.
    for (size_t i = 0; i < asked_.size(); ++i) {
        if (asked_[i].expanded) continue;
        RrPtr rr(varden::dns_ahead_answer(server_->resolver, asked_[i].name.c_str(), SPF_DNS_RR_TXT));
        if (rr == nullptr) continue;
        asked_[i].expanded = true;
        RecordPtr record(varden::server_record_of_answer(server_, rr.get()));
        if (record == nullptr) continue;
        ask_ahead(record_targets(record.get(), asked_[i].name.c_str(), asked_[i].reach));
    }
}

// The mechanism after which the local policy runs (its index), or -1: the
// last mechanism that could still give a non-failing answer, in records
// whose "all" rejects. The policy is never inserted into its own walk: a
// policy that ends in "-all" would otherwise nest itself until the depth
// limit and turn every check that reaches it into unknown.
int Evaluation::insertion_point() const {
    if (!request_->apply_local_policy || server_->local_policy == nullptr) return -1;
    if (record_ == server_->local_policy) return -1;
    int candidate = -1;
    bool failing_all = false;
    MechWalker w(record_);
    MechView m;
    while (w.next(m)) {
        bool fails = m.prefix == SPF_RESULT_FAIL || m.prefix == SPF_RESULT_SOFTFAIL;
        if (!fails) candidate = m.index;
        if (fails && m.type == SPF_MECH_ALL) failing_all = true;
    }
    return failing_all ? candidate : -1;
}

SPF_errcode_t Evaluation::run() {
    if (depth_ > varden::kMaxRecursionDepth)
        return conclude(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_RECURSION);
    const int family = request_->client_family;
    if (family != AF_INET && family != AF_INET6)
        return conclude(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_NOT_CONFIGURED);
    if (request_->current_domain == nullptr)
        return conclude(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_NOT_CONFIGURED);
    // The check's walk listens for answers asked ahead (compiling what
    // they hold prints debug lines: not while those show); each walk is
    // the innermost while it runs.
    std::optional<varden::DnsAheadWatch> watch;
    if (check_ == this && server_->counters->fetch_ahead && server_->debug <= 0)
        watch.emplace(static_cast<varden::DnsAheadListener *>(this));
    struct Innermost {
        Evaluation *check, *saved;
        ~Innermost() { check->innermost_ = saved; }
    } innermost{check_, check_->innermost_};
    check_->innermost_ = this;
    fetch_ahead();

    policy_after_ = insertion_point();
    MechWalker w(record_);
    walk_ = &w;
    MechView m;
    MechView deferred;  // the rules' deferred term, run after the mechanisms
    bool has_deferred = false;
    while (w.next(m)) {
        if (m.type == rules_.deferred_term) {
            if (!has_deferred) deferred = m;
            has_deferred = true;
            continue;
        }
        varden::TraceTerm traced(m, response_);
        if (over_dns_limit(m.type)) return conclude(rules_.dns_terms_over);

        Outcome o = evaluate(m);
        if (o.kind != Outcome::kDone)
            traced.end(o.kind == Outcome::kMatch ? SPF_TRACE_MATCHED : SPF_TRACE_NO_MATCH);
        if (o.kind == Outcome::kDone) return o.code;
        if (o.kind == Outcome::kMatch)
            return conclude(static_cast<SPF_result_t>(m.prefix), SPF_REASON_MECHANISM, SPF_E_NONE,
                            &m);

        if (m.index == policy_after_) {
            SPF_errcode_t code = evaluate_record(server_->local_policy, request_, response_,
                                                 depth_ + 1, texts_, this);
            if (server_->debug > 0)
                SPF_debug("local_policy:  executed SPF record:  %s  result: %s  reason: %s",
                          SPF_errcode_text(code), SPF_result_name(response_->result),
                          SPF_reason_name(response_->reason));
            if (enum_raw(response_->result) != SPF_RESULT_INVALID) return code;
        }
    }
    // A block that ends before its count was not made by the compiler.
    if (!w.ok()) return conclude(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_INTERNAL);
    // Only when no mechanism matched.
    if (has_deferred) {
        varden::TraceTerm traced(deferred, response_);
        if (over_dns_limit(deferred.type)) return conclude(rules_.dns_terms_over);
        return evaluate(deferred).code;
    }
    return conclude(SPF_RESULT_NEUTRAL, SPF_REASON_DEFAULT, SPF_E_NONE);
}

Outcome Evaluation::evaluate(const MechView &m) {
    switch (m.type) {
        case SPF_MECH_A: return mech_a(m);
        case SPF_MECH_MX: return mech_mx(m);
        case SPF_MECH_PTR: return mech_ptr(m);
        case SPF_MECH_INCLUDE:
        case SPF_MECH_REDIRECT: return mech_follow(m);
        case SPF_MECH_IP4: {
            struct in_addr addr;
            memcpy(&addr, m.data, sizeof addr);
            return SPF_match_ipv4(server_, request_, m.mech, addr) ? kMatch : kNoMatch;
        }
        case SPF_MECH_IP6: return mech_ip6(m);
        case SPF_MECH_EXISTS: return mech_exists(m);
        case SPF_MECH_ALL: return kMatch;
        default: return done(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_UNKNOWN_MECHANISM);
    }
}

Outcome Evaluation::mech_ip6(const MechView &m) {
    struct in6_addr addr;
    memcpy(&addr, m.data, sizeof addr);
    return SPF_match_ipv6(server_, request_, m.mech, addr) ? kMatch : kNoMatch;
}

// Expands the domain-spec of a mechanism into the walk's buffer. A failed
// expansion concludes.
Outcome Evaluation::target_domain(const MechView &m, DomainRule rule, const char **domain) {
    const bool fallback = rule == DomainRule::kAddress || rule == DomainRule::kPtr;
    const uint8_t *data = m.data;
    size_t len = m.data_len;
    DataView first;
    if (rule == DomainRule::kAddress && varden::mech_leading_cidr(m, first)) {
        data += sizeof(SPF_data_t);
        len -= sizeof(SPF_data_t);
    }
    if (len == 0 && fallback) {
        *domain = request_->current_domain;
        return kNoMatch;
    }
    SPF_errcode_t err = SPF_data_expand(server_, request_, response_,
                                        reinterpret_cast<const SPF_data_t *>(data), len, &buf_,
                                        &buflen_);
    if (err != SPF_E_NONE) {
        SPF_result_t result = SPF_RESULT_UNKNOWN;
        if (err == SPF_E_NO_MEMORY)
            result = SPF_RESULT_ERROR;
        else if (rule == DomainRule::kExists)
            result = rules_.exists_expand_failure;
        return done(result, SPF_REASON_NONE, err);
    }
    *domain = buf_;
    // The rules may shorten a long name; a name that is then no name to
    // look up ends include and redirect, and the other terms do not match.
    rules_.fit_name(buf_);
    if (rules_.target_valid(buf_)) return kNoMatch;
    if (rule == DomainRule::kFollow) return done(rules_.invalid_follow);
    *domain = nullptr;
    return kNoMatch;
}

// True when an address answer holds an address of the client's network
// (the mechanism's CIDR prefix applies).
bool Evaluation::answer_matches(const SPF_dns_rr_t *rr, const SPF_mech_t *mech) const {
    if (rr->rr_type != address_type()) return false;
    const size_t need = ipv6() ? sizeof(struct in6_addr) : sizeof(struct in_addr);
    for (int i = 0; i < rr->count; ++i) {
        if (rr->items[i] == nullptr || rr->item_sizes[i] < need) continue;
        if (ipv6()) {
            struct in6_addr a;
            memcpy(&a, rr->items[i], sizeof a);
            if (SPF_match_ipv6(server_, request_, mech, a)) return true;
        } else {
            struct in_addr a;
            memcpy(&a, rr->items[i], sizeof a);
            if (SPF_match_ipv4(server_, request_, mech, a)) return true;
        }
    }
    return false;
}

// What a, mx and exists do first: count the term, expand its target
// domain and look up `type` records there. True when the mechanism is
// decided already (*o: no domain, a failed or a void lookup); otherwise rr
// holds the answer and *domain the name asked for.
bool Evaluation::lookup_target(const MechView &m, DomainRule rule, int type, int should_cache,
                               const char *word, RrPtr &rr, const char **domain, Outcome *o) {
    count();
    *o = target_domain(m, rule, domain);
    if (o->kind == Outcome::kDone || *domain == nullptr) return true;
    std::string query;
    const char *name = rules_.query_name(*domain, query);
    if (m.index == pair_partner_)
        pair_partner_ = -1;  // asked with the term before; closed once answered
    else if (m.type == SPF_MECH_A || m.type == SPF_MECH_MX)
        ask_with_partner(m, name);
    rr.reset(SPF_dns_lookup(server_->resolver, name, type, should_cache));
    if (pair_partner_ == -1) pair_ahead_.reset();
    if (server_->debug)
        SPF_debug("found %d %s records for %s  (herrno: %d)", rr->count, word, *domain,
                  rr->herrno);
    if (failed(rr.get())) {
        *o = dns_failure();
        return true;
    }
    return void_lookup(rr.get(), o);
}

// The query name of a term whose target needs no expansion: the current
// domain, or text alone (no macro variable), expanded as the term itself
// will expand it. False for any other target, or one the rules would not
// look up.
bool Evaluation::literal_target(const MechView &m, std::string *query) const {
    const uint8_t *data = m.data;
    size_t len = m.data_len;
    DataView d;
    if (varden::mech_leading_cidr(m, d)) {
        data += sizeof(SPF_data_t);
        len -= sizeof(SPF_data_t);
    }
    std::string name;
    if (len == 0) {
        name = request_->current_domain;
    } else {
        DataWalker w(data, len);
        while (w.next(d))
            if (d.kind != SPF_DATA_STRING) return false;
        if (!w.ok()) return false;
        char *text = nullptr;
        size_t text_len = 0;
        const SPF_errcode_t err = SPF_data_expand(server_, request_, response_,
                                                  reinterpret_cast<const SPF_data_t *>(data), len,
                                                  &text, &text_len);
        std::unique_ptr<char, decltype(&free)> owned(text, &free);
        if (err != SPF_E_NONE || text == nullptr) return false;
        rules_.fit_name(text);
        if (!rules_.target_valid(text)) return false;
        name = text;
    }
    std::string escaped;
    *query = rules_.query_name(name.c_str(), escaped);
    return true;
}

// An "a" term and an "mx" term side by side (either order) look up their
// targets' addresses and exchanges: when the second one's target needs no
// expansion and the walk will reach it (the lookup limit lets it run, the
// local policy does not come between), both questions are asked now. The
// lookups are still made in turn, each by its own term; a second term the
// walk never reaches (the first matched or ended the check) is cancelled
// with its question, unanswered and uncounted.
void Evaluation::ask_with_partner(const MechView &m, const char *query) {
    if (m.index == policy_after_ || walk_ == nullptr) return;
    MechWalker w = *walk_;
    MechView next;
    if (!w.next(next) || next.index != m.index + 1) return;
    const int pair = m.type == SPF_MECH_A ? SPF_MECH_MX : SPF_MECH_A;
    if (next.type != pair || over_dns_limit(next.type)) return;
    std::string partner;
    if (!literal_target(next, &partner)) return;
    const int partner_type = next.type == SPF_MECH_MX ? SPF_DNS_RR_MX : address_type();
    const int own_type = m.type == SPF_MECH_MX ? SPF_DNS_RR_MX : address_type();
    // Answers the caches hold cost no round trip: nothing to ask together.
    if (varden::dns_stack_holds(server_->resolver, query, own_type) &&
        varden::dns_stack_holds(server_->resolver, partner.c_str(), partner_type))
        return;
    pair_ahead_.reset();
    pair_ahead_ = std::make_unique<varden::DnsPrefetch>(
            server_->resolver,
            std::vector<varden::DnsQuestion>{{query, own_type}, {partner.c_str(), partner_type}});
    pair_partner_ = next.index;
}

Outcome Evaluation::mech_a(const MechView &m) {
    Outcome o = kNoMatch;
    const char *domain = nullptr;
    RrPtr rr;
    if (lookup_target(m, DomainRule::kAddress, address_type(), 1, "A", rr, &domain, &o)) return o;
    return answer_matches(rr.get(), m.mech) ? kMatch : kNoMatch;
}

Outcome Evaluation::mech_mx(const MechView &m) {
    Outcome o = kNoMatch;
    const char *domain = nullptr;
    RrPtr mx;
    if (lookup_target(m, DomainRule::kAddress, SPF_DNS_RR_MX, 1, "MX", mx, &domain, &o)) return o;

    // More names than the rules examine: an error before any lookup, or
    // the rest are not examined.
    const int limit = rules_.mx_names(server_);
    if (mx->count > limit && rules_.mx_over.code != SPF_E_NONE) return done(rules_.mx_over);
    const int n = mx->count < limit ? mx->count : limit;
    if (mx->rr_type != SPF_DNS_RR_MX) return kNoMatch;
    // The address lookups of every name are asked together; the answers
    // are still walked in the order of the MX answer, so the first name
    // that matches or fails decides, and only the names reached count.
    std::vector<const char *> hosts;
    hosts.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) hosts.push_back(static_cast<const char *>(mx->items[i]));
    varden::DnsPrefetch ahead(server_->resolver, hosts, address_type());
    for (int i = 0; i < n; ++i) {
        const char *host = static_cast<const char *>(mx->items[i]);
        if (host == nullptr) continue;
        RrPtr rr(SPF_dns_lookup(server_->resolver, host, address_type(), 1));
        if (server_->debug)
            SPF_debug("%d: found %d A records for %s  (herrno: %d)", i, rr->count, host,
                      rr->herrno);
        if (failed(rr.get())) return dns_failure();
        if (answer_matches(rr.get(), m.mech)) return kMatch;
    }
    return kNoMatch;
}

// PTR names of the client, each confirmed by a forward lookup that holds
// the client's address, then tested against the target domain. A forward
// answer that does not hold the address never lets its name count.
Outcome Evaluation::mech_ptr(const MechView &m) {
    count();
    const char *domain = nullptr;
    Outcome o = target_domain(m, DomainRule::kPtr, &domain);
    if (o.kind == Outcome::kDone || domain == nullptr) return o;

    const int family = request_->client_family;
    const void *client = ipv6() ? static_cast<const void *>(&request_->client_ipv6)
                                : static_cast<const void *>(&request_->client_ipv4);
    // A confirmed name matches when it lies in the target domain (by the
    // rules' comparison); whether a temporary failure of a lookup is the
    // mechanism's failure or only confirms nothing, whether a name outside
    // the domain is looked up at all, and whether the PTR answer is a void
    // lookup, the rules say.
    struct InDomain : varden::PtrConfirmation {
        const SPF_server_t *server;
        const char *domain;
        int family;
        const void *client;
        const varden::ModeRules *rules;
        bool match = false;
        bool void_ptr = false;
        char text[varden::kIpv6TextSize];

        void ptr_answer(const SPF_dns_rr_t *ptr) override {
            if (server->debug)
                SPF_debug("got %d PTR records for %s (herrno: %d)", ptr->count,
                          item_text(family, client, text), ptr->herrno);
            void_ptr = rules->answer_void(ptr);
        }
        bool wanted(const char *name) override {
            return !rules->ptr_in_domain_first || rules->name_in_domain(name, domain);
        }
        void forward_answer(int i, const char *name, const SPF_dns_rr_t *rr) override {
            if (server->debug)
                SPF_debug("%d:  found %d A records for %s  (herrno: %d)", i, rr->count, name,
                          rr->herrno);
        }
        void forward_address(int i, int j, const void *item) override {
            if (server->debug) SPF_debug("%d: %d:  found %s", i, j, item_text(family, item, text));
        }
        bool confirmed(const char *name) override {
            if (server->debug) SPF_debug("%s ?=? %s", name, domain);
            match = rules->name_in_domain(name, domain);
            return match;
        }
    } hooks;
    hooks.server = server_;
    hooks.domain = domain;
    hooks.family = family;
    hooks.client = client;
    hooks.rules = &rules_;
    if (varden::dns_confirm_ptr(server_->resolver, family, client, rules_.ptr_names(server_),
                                rules_.ptr_stops_on_try_again, 1, hooks) ==
        varden::PtrWalkEnd::kTryAgain)
        return dns_failure();
    if (hooks.void_ptr && ++response_->void_lookups > rules_.max_void_lookups)
        return done(rules_.void_over);
    return hooks.match ? kMatch : kNoMatch;
}

Outcome Evaluation::mech_exists(const MechView &m) {
    Outcome o = kNoMatch;
    const char *domain = nullptr;
    RrPtr rr;
    // Any A record will do, whatever the client's family; the answer is
    // usually made for this one check, so it is not worth caching.
    if (lookup_target(m, DomainRule::kExists, SPF_DNS_RR_A, 0, "A", rr, &domain, &o)) return o;
    return rr->count > 0 ? kMatch : kNoMatch;
}

// include and redirect: the target domain's record, evaluated one level
// deeper. Redirect shares this response and its outcome is final; include
// runs in a response of its own whose result is mapped back here, and its
// DNS-using mechanisms count towards this check's limit.
Outcome Evaluation::mech_follow(const MechView &m) {
    const bool redirect = m.type == SPF_MECH_REDIRECT;
    count();
    const char *domain = nullptr;
    Outcome o = target_domain(m, DomainRule::kFollow, &domain);
    if (o.kind == Outcome::kDone) return o;
    if (strcmp(domain, request_->current_domain) == 0)
        return done(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_RECURSION);

    CurrentDomain current(request_, domain);
    varden::RecordRef target;  // borrowed from the record cache, not copied
    SPF_errcode_t err = varden::server_borrow_record(server_, request_, response_, &target);
    if (server_->debug > 0)
        SPF_debug("include/redirect:  got SPF record:  %s", SPF_errcode_text(err));
    if (err != SPF_E_NONE) {
        current.restore();
        target.reset();
        return done(rules_.follow_failed(m.type, err));
    }

    SPF_response_t *nested = response_;
    ResponsePtr own;
    if (redirect) {
        if (response_->exp_record == record_) response_->exp_record = target.get();
    } else {
        own.reset(SPF_response_create(request_));
        if (own == nullptr) {
            current.restore();
            return done(SPF_RESULT_ERROR, SPF_REASON_NONE, SPF_E_NO_MEMORY);
        }
        own->exp_record = record_;
        own->dns_mechs_used = response_->dns_mechs_used;
        own->void_lookups = response_->void_lookups;
        nested = own.get();
    }

    err = evaluate_record(target.get(), request_, nested, depth_ + 1,
                          redirect ? texts_ : Texts::kSkip, this);
    current.restore();
    // The explanation record must not outlive the record it names.
    if (response_->exp_record == target.get()) response_->exp_record = record_;
    target.reset();
    if (server_->debug > 0)
        SPF_debug("include/redirect:  executed SPF record:  %s  result: %s  reason: %s",
                  SPF_errcode_text(err), SPF_result_name(nested->result),
                  SPF_reason_name(nested->reason));

    if (redirect) {
        free(buf_);
        buf_ = nullptr;
        buflen_ = 0;
        return Outcome{Outcome::kDone, err};
    }

    response_->dns_mechs_used = own->dns_mechs_used;
    response_->void_lookups = own->void_lookups;
    const SPF_errcode_t included_code = own->errcode;
    switch (enum_raw(own->result)) {
        case SPF_RESULT_PASS: return kMatch;
        case SPF_RESULT_NEUTRAL:
        case SPF_RESULT_FAIL:
        case SPF_RESULT_SOFTFAIL: return kNoMatch;
        case SPF_RESULT_NONE:
            return done(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_INCLUDE_NONE);
        case SPF_RESULT_ERROR: return done(SPF_RESULT_ERROR, SPF_REASON_NONE, included_code);
        default: return done(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, included_code);
    }
}

// The required arguments of every evaluation, nested ones included.
void evaluate_arguments(SPF_record_t *spf_record, SPF_request_t *spf_request,
                        SPF_response_t *spf_response) {
    SPF_ASSERT_NOTNULL(spf_record);
    SPF_ASSERT_NOTNULL(spf_request);
    SPF_ASSERT_NOTNULL(spf_response);
    if (spf_record->server == nullptr) spf_report_null(SPF_FILE, __LINE__, "spf_server");
}

// SPF_record_evaluate with the choice of texts; nested evaluations call
// this directly.
SPF_errcode_t evaluate_record(SPF_record_t *record, SPF_request_t *request,
                              SPF_response_t *response, int depth, Texts texts,
                              Evaluation *parent) {
    evaluate_arguments(record, request, response);
    varden::TraceRecord traced(record, request, depth);
    Evaluation e(record, request, response, depth, texts, parent);
    return traced.end(response, e.run());
}

}  // namespace

extern "C" {

SPF_errcode_t SPF_record_evaluate(SPF_record_t *spf_record, SPF_request_t *spf_request,
                                  SPF_response_t *spf_response, int depth) {
    evaluate_arguments(spf_record, spf_request, spf_response);
    return varden::guard([&] {
        return evaluate_record(spf_record, spf_request, spf_response, depth, Texts::kBuild,
                               nullptr);
    });
}

}  // extern "C"
