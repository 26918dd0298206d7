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
 * Limits: kMaxDnsMechs DNS-using mechanisms for the whole check (an
 * include's nested walk goes on counting from its parent's count),
 * kMaxMxNames exchange names per "mx", kMaxPtrNames names per "ptr",
 * nesting depth kMaxRecursionDepth. In the RFC 7208 mode instead:
 * kRfcMaxDnsTerms DNS-using terms (redirect included) over the whole
 * check, kRfcMaxMxNames names per "mx" (more is permerror),
 * kRfcMaxPtrNames names per "ptr" (the rest ignored), kRfcMaxVoidLookups
 * terms that find nothing; expanded names are cut to kRfcMaxDomainLength.
 * Trace: when the query collects a trace, each record and each term is
 * noted through the spf_trace hooks (TraceRecord, TraceTerm).
 * Errors: every failure becomes a concluded result with an error code
 * (the code is also returned); nothing is added to the response here.
 * NULL required arguments go to the error channel.
 */
#include "eval/spf_eval.h"

#include <varden/spf_dns.h>
#include <varden/spf_record.h>
#include <varden/spf_server.h>

#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "diag/spf_response_owned.h"
#include "dns/spf_dns_internal.h"
#include "eval/spf_rfc7208.h"
#include "eval/spf_trace.h"
#include "record/spf_id2str.h"
#include "record/spf_walk.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <memory>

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

SPF_errcode_t evaluate_record(SPF_record_t *record, SPF_request_t *request,
                              SPF_response_t *response, int depth, Texts texts);

// One walk over one record.
class Evaluation {
  public:
    Evaluation(SPF_record_t *record, SPF_request_t *request, SPF_response_t *response, int depth,
               Texts texts)
        : record_(record), request_(request), response_(response), server_(record->server),
          depth_(depth), texts_(texts), rfc_(varden::rfc7208(record->server)) {}
    ~Evaluation() { free(buf_); }
    Evaluation(const Evaluation &) = delete;
    Evaluation &operator=(const Evaluation &) = delete;

    SPF_errcode_t run();

  private:
    // matched: the mechanism whose match is the outcome, named in the
    // headers; every other outcome clears the name of an earlier one.
    SPF_errcode_t conclude(SPF_result_t result, SPF_reason_t reason, SPF_errcode_t code,
                           const MechView *matched = nullptr) {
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
    Outcome permerror(SPF_errcode_t code) { return done(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, code); }
    // The answer ends the mechanism with temperror: TRY_AGAIN, and in the
    // RFC 7208 mode every failure but "no such name" and "no such record".
    bool failed(const SPF_dns_rr_t *rr) const {
        return rfc_ ? varden::rfc_failed_answer(rr) : rr->herrno == SPF_DNS_TRY_AGAIN;
    }
    // RFC 7208 4.6.4: a term whose lookup finds nothing counts; the third
    // such term is permerror. Returns true when it concluded.
    bool void_lookup(const SPF_dns_rr_t *rr, Outcome *o) {
        if (!rfc_ || !varden::rfc_void_answer(rr)) return false;
        if (++response_->void_lookups <= varden::kRfcMaxVoidLookups) return false;
        *o = permerror(SPF_E_TOO_MANY_VOID_LOOKUPS);
        return true;
    }
    // RFC 7208 4.6.4: the DNS-using terms of the whole check, at most the
    // server's limit and never more than 10; the next one is permerror.
    bool dns_terms_left() const {
        int limit = server_->max_dns_lookups;
        if (limit > varden::kRfcMaxDnsTerms) limit = varden::kRfcMaxDnsTerms;
        return response_->dns_mechs_used < limit;
    }

    int insertion_point() const;
    Outcome evaluate(const MechView &m);
    // How a mechanism's domain-spec is read: a and mx lead with a CIDR
    // element, a/mx/ptr fall back to the current domain, and a failing
    // expansion is temporary for exists, permanent for the others.
    enum class DomainRule { kAddress, kPtr, kFollow, kExists };
    Outcome target_domain(const MechView &m, DomainRule rule, const char **domain);
    bool lookup_target(const MechView &m, DomainRule rule, int type, int should_cache,
                       const char *word, RrPtr &rr, const char **domain, Outcome *o);
    bool answer_matches(const SPF_dns_rr_t *rr, const SPF_mech_t *mech) const;
    Outcome mech_a(const MechView &m);
    Outcome mech_mx(const MechView &m);
    Outcome mech_ptr(const MechView &m);
    Outcome mech_exists(const MechView &m);
    Outcome mech_follow(const MechView &m);
    Outcome mech_ip6(const MechView &m);
    Outcome rfc_follow_failed(SPF_errcode_t none_code, SPF_errcode_t err);

    bool ipv6() const { return request_->client_family == AF_INET6; }
    int address_type() const { return ipv6() ? SPF_DNS_RR_AAAA : SPF_DNS_RR_A; }
    void count() { ++response_->dns_mechs_used; }

    SPF_record_t *record_;
    SPF_request_t *request_;
    SPF_response_t *response_;
    SPF_server_t *server_;
    int depth_;
    Texts texts_;
    const bool rfc_;       // the server's RFC 7208 mode
    char *buf_ = nullptr;  // the expansion buffer of this walk
    size_t buflen_ = 0;
};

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

    const int policy_after = insertion_point();
    MechWalker w(record_);
    MechView m;
    MechView redirect;  // RFC 7208 mode: the modifier, used after the mechanisms
    bool has_redirect = false;
    while (w.next(m)) {
        if (rfc_ && m.type == SPF_MECH_REDIRECT) {
            if (!has_redirect) redirect = m;
            has_redirect = true;
            continue;
        }
        varden::TraceTerm traced(m, response_);
        if (rfc_) {
            if (varden::rfc_dns_term(m.type) && !dns_terms_left())
                return conclude(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_TOO_MANY_DNS_LOOKUPS);
        } else {
            // Tested before every mechanism, so the one that passes the
            // limit still runs and only a further mechanism fails.
            const int used = response_->dns_mechs_used;
            if (used > server_->max_dns_lookups || used > varden::kMaxDnsMechs)
                return conclude(SPF_RESULT_ERROR, SPF_REASON_NONE, SPF_E_TOO_MANY_DNS_LOOKUPS);
        }

        Outcome o = evaluate(m);
        if (o.kind != Outcome::kDone)
            traced.end(o.kind == Outcome::kMatch ? SPF_TRACE_MATCHED : SPF_TRACE_NO_MATCH);
        if (o.kind == Outcome::kDone) return o.code;
        if (o.kind == Outcome::kMatch)
            return conclude(static_cast<SPF_result_t>(m.prefix), SPF_REASON_MECHANISM, SPF_E_NONE,
                            &m);

        if (m.index == policy_after) {
            SPF_errcode_t code = evaluate_record(server_->local_policy, request_, response_,
                                                 depth_ + 1, texts_);
            if (server_->debug > 0)
                SPF_debug("local_policy:  executed SPF record:  %s  result: %s  reason: %s",
                          SPF_errcode_text(code), SPF_result_name(response_->result),
                          SPF_reason_name(response_->reason));
            if (enum_raw(response_->result) != SPF_RESULT_INVALID) return code;
        }
    }
    // A block that ends before its count was not made by the compiler.
    if (!w.ok()) return conclude(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_INTERNAL);
    // RFC 7208 6.1: redirect only when no mechanism matched; a record with
    // "all" never gets here, as "all" always matches.
    if (has_redirect) {
        varden::TraceTerm traced(redirect, response_);
        if (!dns_terms_left())
            return conclude(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_TOO_MANY_DNS_LOOKUPS);
        return mech_follow(redirect).code;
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
        const bool temporary =
            err == SPF_E_NO_MEMORY || (!rfc_ && rule == DomainRule::kExists);
        return done(temporary ? SPF_RESULT_ERROR : SPF_RESULT_UNKNOWN, SPF_REASON_NONE, err);
    }
    *domain = buf_;
    if (!rfc_) return kNoMatch;
    // RFC 7208 7.3: a name too long for DNS loses labels on the left. A
    // name that is still no valid name is not looked up: include and
    // redirect give permerror (5.2, 6.1), the other terms do not match
    // (4.8 leaves the choice open).
    varden::rfc_truncate_domain(buf_);
    if (varden::rfc_domain_valid(buf_)) return kNoMatch;
    if (rule == DomainRule::kFollow) return permerror(SPF_E_INVALID_DOMAIN);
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
    rr.reset(SPF_dns_lookup(server_->resolver, *domain, type, should_cache));
    if (server_->debug)
        SPF_debug("found %d %s records for %s  (herrno: %d)", rr->count, word, *domain,
                  rr->herrno);
    if (failed(rr.get())) {
        *o = dns_failure();
        return true;
    }
    return void_lookup(rr.get(), o);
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

    int n = varden::names_to_examine(mx->count, server_->max_mx_names, varden::kMaxMxNames);
    if (rfc_) {
        // RFC 7208 4.6.4: an MX set that would take more than 10 address
        // lookups is permerror, before any is made.
        if (mx->count > varden::kRfcMaxMxNames) return permerror(SPF_E_TOO_MANY_MX_NAMES);
        n = mx->count;
    }
    if (mx->rr_type != SPF_DNS_RR_MX) return kNoMatch;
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
    // A confirmed name matches when it lies in the target domain; a
    // temporary failure of any lookup is the mechanism's failure. In the
    // RFC 7208 mode (5.5) a failed lookup only confirms nothing, and the
    // PTR answer may be a void lookup.
    struct InDomain : varden::PtrConfirmation {
        const SPF_server_t *server;
        const char *domain;
        int family;
        const void *client;
        bool rfc;
        bool match = false;
        bool void_ptr = false;
        char text[varden::kIpv6TextSize];

        void ptr_answer(const SPF_dns_rr_t *ptr) override {
            if (server->debug)
                SPF_debug("got %d PTR records for %s (herrno: %d)", ptr->count,
                          item_text(family, client, text), ptr->herrno);
            void_ptr = varden::rfc_void_answer(ptr);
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
            match = rfc ? varden::rfc_name_in_domain(name, domain)
                        : SPF_hostname_in_domain(name, domain) != 0;
            return match;
        }
    } hooks;
    hooks.server = server_;
    hooks.domain = domain;
    hooks.family = family;
    hooks.client = client;
    hooks.rfc = rfc_;
    // RFC 7208 4.6.4: the first 10 PTR names, the rest ignored.
    const int limit = rfc_ ? varden::kRfcMaxPtrNames
                           : varden::names_to_examine(INT_MAX, server_->max_ptr_names,
                                                      varden::kMaxPtrNames);
    if (varden::dns_confirm_ptr(server_->resolver, family, client, limit, !rfc_, 1, hooks) ==
        varden::PtrWalkEnd::kTryAgain)
        return dns_failure();
    if (rfc_ && hooks.void_ptr && ++response_->void_lookups > varden::kRfcMaxVoidLookups)
        return permerror(SPF_E_TOO_MANY_VOID_LOOKUPS);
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
    SPF_record_t *fetched = nullptr;
    SPF_errcode_t err = SPF_server_get_record(server_, request_, response_, &fetched);
    RecordPtr target(fetched);
    if (server_->debug > 0)
        SPF_debug("include/redirect:  got SPF record:  %s", SPF_errcode_text(err));
    if (err != SPF_E_NONE) {
        current.restore();
        target.reset();
        if (rfc_) return rfc_follow_failed(redirect ? err : SPF_E_INCLUDE_NONE, err);
        return done(SPF_RESULT_ERROR, SPF_REASON_NONE, err);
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
                          redirect ? texts_ : Texts::kSkip);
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

// RFC 7208 5.2, 6.1: a target whose record could not be had. No record
// is permerror (none_code says which), DNS trouble temperror, a record
// that does not compile or several records permerror.
Outcome Evaluation::rfc_follow_failed(SPF_errcode_t none_code, SPF_errcode_t err) {
    const SPF_result_t result = varden::rfc_result_for_code(err);
    if (result == SPF_RESULT_NONE) return permerror(none_code);
    return done(result, SPF_REASON_NONE, err);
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
                              SPF_response_t *response, int depth, Texts texts) {
    evaluate_arguments(record, request, response);
    varden::TraceRecord traced(record, request, depth);
    Evaluation e(record, request, response, depth, texts);
    return traced.end(response, e.run());
}

}  // namespace

extern "C" {

SPF_errcode_t SPF_record_evaluate(SPF_record_t *spf_record, SPF_request_t *spf_request,
                                  SPF_response_t *spf_response, int depth) {
    evaluate_arguments(spf_record, spf_request, spf_response);
    return varden::guard([&] {
        return evaluate_record(spf_record, spf_request, spf_response, depth, Texts::kBuild);
    });
}

}  // extern "C"
