/*
 * spf_dns: the one way into a stack of DNS layers.
 *
 * What it does: dispatches a lookup to a layer with its debug lines, builds
 * the IPv4 and IPv6 reverse names, validates a client's host name (PTR
 * names confirmed by forward lookups asked together), frees a stack,
 * names RR types, and hands questions asked ahead (DnsPrefetch) to the
 * layer that asks them.
 * Owns: nothing. Containers returned belong to the caller; the validated
 * host name is a new string the caller frees.
 * Trust: PTR names and addresses in answers come from strangers' DNS; they
 * are only compared and copied, never interpreted.
 * Limits: kMaxPtrNames PTR names are examined; reverse names fit their
 * fixed buffers exactly. A name longer than kDnsMaxNameLength, or with a
 * label longer than kDnsMaxLabelLength, in octets as the resolver reads
 * the text ("\X" and "\DDD" one octet each), is no DNS name: it is answered
 * NO_RECOVERY (what the system resolver says of a name it cannot put in a
 * query) without asking any layer, so no layer stores it. While a check's
 * time budget is open (spf_dns_budget), a lookup asked after it is spent
 * is answered TRY_AGAIN without asking any layer.
 * Trace: while a traced check runs (spf_dns_trace), each lookup it asks
 * is handed to its sink with the answer, the time taken and whether the
 * cache answered; lookups the layers make below are not.
 * Errors: NULL required arguments and a layer returning NULL are reported
 * through the error channel (fatal with the default hook); DNS failures are
 * not errors here, they travel in the container's herrno.
 * Threads: any thread may look up through a stack shared with others (each
 * layer says how it shares its own state); the dispatcher keeps none. The
 * trace sink is per thread (thread_local): a traced check sets and clears
 * it on its own thread, so it sees only its own lookups; so is the
 * listener told of answers asked ahead (dns_ahead_listener).
 */
#include <varden/spf_dns.h>
#include <varden/spf_request.h>

#include "diag/spf_handles.h"
#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "dns/spf_dns_budget.h"
#include "dns/spf_dns_internal.h"
#include "dns/spf_dns_trace.h"

#include <ctype.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

static_assert(SPF_DNS_HOST_NOT_FOUND == HOST_NOT_FOUND, "herrno values are the resolver's");
static_assert(SPF_DNS_TRY_AGAIN == TRY_AGAIN, "herrno values are the resolver's");
static_assert(SPF_DNS_NO_RECOVERY == NO_RECOVERY, "herrno values are the resolver's");
static_assert(SPF_DNS_NO_DATA == NO_DATA, "herrno values are the resolver's");

namespace {

const char *or_null(const char *s) { return s != nullptr ? s : "(null)"; }

const char *source_name(const SPF_dns_server_t *source) {
    if (source == nullptr) return "(null source)";
    if (source->name == nullptr) return "(unnamed source)";
    return source->name;
}

char *copy_unknown() { return strdup("unknown"); }

// True when the name could travel in a DNS query: at most
// kDnsMaxNameLength octets besides one trailing dot, no label over
// kDnsMaxLabelLength. Octets are counted as the resolver reads the text:
// "\X" and "\DDD" are one octet each, and an escaped "." ends no label.
// NULL and "" are left to the layers, as before.
bool dns_name_fits(const char *domain) {
    if (domain == nullptr) return true;
    size_t octets = 0;
    size_t label = 0;
    bool dot_last = false;  // the name so far ends with an unescaped dot
    for (const char *p = domain; *p != '\0'; ++p) {
        dot_last = false;
        if (*p == '.') {
            label = 0;
            dot_last = true;
        } else {
            if (*p == '\\' && p[1] != '\0') {
                const bool ddd = isdigit(static_cast<unsigned char>(p[1])) &&
                                 isdigit(static_cast<unsigned char>(p[2])) &&
                                 isdigit(static_cast<unsigned char>(p[3]));
                p += ddd ? 3 : 1;
            }
            ++label;
        }
        ++octets;
        if (label > varden::kDnsMaxLabelLength) return false;
    }
    if (dot_last) --octets;
    return octets <= varden::kDnsMaxNameLength;
}

// Why no layer is asked a question: the herrno of its answer when the
// name cannot be a DNS name (NO_RECOVERY) or the check's time budget is
// spent (TRY_AGAIN); 0 when the layers are asked.
int dns_refusal(const SPF_dns_server_t *layer, const char *domain) {
    if (!dns_name_fits(domain)) {
        if (layer->debug) SPF_debug("DNS %s: name too long for DNS, not looked up", or_null(layer->name));
        return SPF_DNS_NO_RECOVERY;
    }
    if (varden::dns_budget_left_ms() == 0) {
        if (layer->debug) SPF_debug("DNS %s: time budget spent, not looked up", or_null(layer->name));
        varden::dns_budget_note_ran_out();
        return SPF_DNS_TRY_AGAIN;
    }
    return 0;
}

}  // namespace

namespace varden {
thread_local DnsTraceSink *dns_trace_sink = nullptr;
thread_local bool dns_answer_ttls = false;

DnsPrefetch::DnsPrefetch(SPF_dns_server_t *top) : top_(top) {}

DnsPrefetch::DnsPrefetch(SPF_dns_server_t *top, const std::vector<DnsQuestion> &questions) : top_(top) {
    ask(questions);
}

namespace {
// Whether the stack's caches hold an answer to every question the
// dispatcher would ask: then nothing is asked ahead, and a check whose
// answers are all cached makes no copy of its questions.
bool dns_stack_holds_all(SPF_dns_server_t *top, const DnsQuestion *q, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (q[i].name != nullptr && dns_name_fits(q[i].name) && !dns_stack_holds(top, q[i].name, q[i].rr_type))
            return false;
    return true;
}
bool dns_stack_holds_all(SPF_dns_server_t *top, const std::vector<const char *> &names, int rr_type) {
    for (const char *n : names)
        if (n != nullptr && dns_name_fits(n) && !dns_stack_holds(top, n, rr_type)) return false;
    return true;
}
}  // namespace

void DnsPrefetch::ask(const std::vector<DnsQuestion> &questions) {
    if (dns_budget_left_ms() == 0) return;
    if (dns_stack_holds_all(top_, questions.data(), questions.size())) return;
    send(questions);
}

void DnsPrefetch::send(const std::vector<DnsQuestion> &questions) {
    // Names the dispatcher would refuse are never asked.
    std::vector<DnsQuestion> ask;
    for (const DnsQuestion &q : questions)
        if (q.name != nullptr && dns_name_fits(q.name)) ask.push_back(q);
    for (SPF_dns_server_t *layer = top_; layer != nullptr && !ask.empty(); layer = layer->layer_below) {
        if (dns_is_cache(layer)) {
            ask.erase(std::remove_if(ask.begin(), ask.end(),
                                     [&](const DnsQuestion &q) { return dns_cache_holds(layer, q.name, q.rr_type); }),
                      ask.end());
            continue;
        }
        if (dns_ares_prefetch(layer, ask)) {
            asked_ = layer;
            ++opened_;
        } else {
            dns_zone_prefetch(layer, ask);
        }
        return;  // any other layer answers each lookup when it comes
    }
}

bool dns_stack_holds(SPF_dns_server_t *top, const char *name, int rr_type) {
    for (SPF_dns_server_t *layer = top; layer != nullptr && dns_is_cache(layer); layer = layer->layer_below)
        if (dns_cache_holds(layer, name, rr_type)) return true;
    return false;
}

SPF_dns_rr_t *dns_ahead_answer(SPF_dns_server_t *top, const char *name, int rr_type) {
    if (name == nullptr || !dns_name_fits(name)) return nullptr;
    for (SPF_dns_server_t *layer = top; layer != nullptr; layer = layer->layer_below) {
        if (dns_is_cache(layer)) {
            // What the cache holds was not asked ahead: the lookup finds it.
            if (dns_cache_holds(layer, name, rr_type)) return nullptr;
            continue;
        }
        SPF_dns_rr_t *rr = dns_ares_ahead_answer(layer, name, rr_type);
        return rr != nullptr ? rr : dns_zone_ahead_answer(layer, name, rr_type);
    }
    return nullptr;
}

thread_local DnsAheadListener *dns_ahead_listener = nullptr;

DnsAheadWatch::DnsAheadWatch(DnsAheadListener *listener) : saved_(dns_ahead_listener) {
    dns_ahead_listener = listener;
}

DnsAheadWatch::~DnsAheadWatch() { dns_ahead_listener = saved_; }

namespace {
std::vector<DnsQuestion> dns_questions_of(const std::vector<const char *> &names, int rr_type) {
    std::vector<DnsQuestion> questions;
    questions.reserve(names.size());
    for (const char *n : names) questions.push_back(DnsQuestion{n, rr_type});
    return questions;
}
}  // namespace

DnsPrefetch::DnsPrefetch(SPF_dns_server_t *top, const std::vector<const char *> &names, int rr_type)
    : top_(top) {
    if (dns_budget_left_ms() == 0 || dns_stack_holds_all(top, names, rr_type)) return;
    send(dns_questions_of(names, rr_type));
}

DnsPrefetch::~DnsPrefetch() {
    for (; opened_ > 0; --opened_) dns_ares_prefetch_end(asked_);
}
}  // namespace varden

extern "C" {

static SPF_dns_rr_t *dns_lookup_untraced(SPF_dns_server_t *spf_dns_server, const char *domain, int rr_type,
                                int should_cache) {
    if (spf_dns_server->debug)
        SPF_debug("DNS %s lookup:  %s  %s (%d)", or_null(spf_dns_server->name), or_null(domain),
                  SPF_dns_rr_type_name(rr_type), rr_type);
    SPF_ASSERT_NOTNULL(spf_dns_server->lookup);
    const int refused = dns_refusal(spf_dns_server, domain);
    SPF_dns_rr_t *rr = refused != 0
                           ? SPF_dns_rr_new_for(spf_dns_server, domain, rr_type, 0, refused)
                           : spf_dns_server->lookup(spf_dns_server, domain, rr_type, should_cache);
    if (rr == nullptr) SPF_error("SPF DNS layer return NULL during a lookup.");
    if (spf_dns_server->debug)
        SPF_debug("DNS %s found:  %s  %s (%d)  TTL: %ld  RR found: %d  herrno: %d  source: %s",
                  or_null(spf_dns_server->name), or_null(rr->domain),
                  SPF_dns_rr_type_name(rr->rr_type), rr->rr_type, rr->ttl, rr->count, rr->herrno,
                  source_name(rr->source));
    return rr;
}

// A lookup of a traced check: timed and handed to the trace. Only the
// outermost call is the check's question.
static SPF_dns_rr_t *dns_lookup_traced(varden::DnsTraceSink *sink, SPF_dns_server_t *spf_dns_server,
                                       const char *domain, int rr_type, int should_cache) {
    if (sink->nesting > 0) return dns_lookup_untraced(spf_dns_server, domain, rr_type, should_cache);
    sink->cache_hit = false;
    ++sink->nesting;
    const int64_t start = varden::dns_budget_now_ms();
    SPF_dns_rr_t *rr = nullptr;
    try {
        rr = dns_lookup_untraced(spf_dns_server, domain, rr_type, should_cache);
    } catch (...) {
        --sink->nesting;
        throw;
    }
    --sink->nesting;
    if (rr != nullptr)
        sink->dns_answer(domain, rr_type, rr, varden::dns_budget_now_ms() - start, sink->cache_hit);
    return rr;
}

static SPF_dns_rr_t *dns_lookup(SPF_dns_server_t *spf_dns_server, const char *domain, int rr_type,
                                int should_cache) {
    if (varden::DnsTraceSink *sink = varden::dns_trace_sink)
        return dns_lookup_traced(sink, spf_dns_server, domain, rr_type, should_cache);
    return dns_lookup_untraced(spf_dns_server, domain, rr_type, should_cache);
}

SPF_dns_rr_t *SPF_dns_lookup(SPF_dns_server_t *spf_dns_server, const char *domain, int rr_type,
                             int should_cache) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    return varden::guard([&] { return dns_lookup(spf_dns_server, domain, rr_type, should_cache); });
}

static void dns_ipv4_reverse_name(struct in_addr ipv4, char buf[SPF_DNS_IPV4_REVERSE_SIZE]) {
    const auto *b = reinterpret_cast<const unsigned char *>(&ipv4.s_addr);
    snprintf(buf, SPF_DNS_IPV4_REVERSE_SIZE, "%d.%d.%d.%d.in-addr.arpa", b[3], b[2], b[1], b[0]);
}

void SPF_dns_ipv4_reverse_name(struct in_addr ipv4, char buf[SPF_DNS_IPV4_REVERSE_SIZE]) {
    varden::guard([&] { dns_ipv4_reverse_name(ipv4, buf); });
}

static void dns_ipv6_reverse_name(struct in6_addr ipv6, char buf[SPF_DNS_IPV6_REVERSE_SIZE]) {
    static const char hex[] = "0123456789abcdef";
    char *p = buf;
    // Least significant nibble first: the last byte's low nibble leads.
    for (int i = 15; i >= 0; --i) {
        unsigned char byte = ipv6.s6_addr[i];
        *p++ = hex[byte & 0x0f];
        *p++ = '.';
        *p++ = hex[byte >> 4];
        *p++ = '.';
    }
    memcpy(p, "ip6.arpa", sizeof "ip6.arpa");
}

void SPF_dns_ipv6_reverse_name(struct in6_addr ipv6, char buf[SPF_DNS_IPV6_REVERSE_SIZE]) {
    varden::guard([&] { dns_ipv6_reverse_name(ipv6, buf); });
}

static SPF_dns_rr_t *dns_lookup_ipv4_reverse(SPF_dns_server_t *spf_dns_server, struct in_addr ipv4,
                                             int rr_type, int should_cache) {
    char name[SPF_DNS_IPV4_REVERSE_SIZE];
    SPF_dns_ipv4_reverse_name(ipv4, name);
    return SPF_dns_lookup(spf_dns_server, name, rr_type, should_cache);
}

SPF_dns_rr_t *SPF_dns_lookup_ipv4_reverse(SPF_dns_server_t *spf_dns_server, struct in_addr ipv4,
                                          int rr_type, int should_cache) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    return varden::guard(
            [&] { return dns_lookup_ipv4_reverse(spf_dns_server, ipv4, rr_type, should_cache); });
}

static SPF_dns_rr_t *dns_lookup_ipv6_reverse(SPF_dns_server_t *spf_dns_server, struct in6_addr ipv6,
                                             int rr_type, int should_cache) {
    char name[SPF_DNS_IPV6_REVERSE_SIZE];
    SPF_dns_ipv6_reverse_name(ipv6, name);
    return SPF_dns_lookup(spf_dns_server, name, rr_type, should_cache);
}

SPF_dns_rr_t *SPF_dns_lookup_ipv6_reverse(SPF_dns_server_t *spf_dns_server, struct in6_addr ipv6,
                                          int rr_type, int should_cache) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    return varden::guard(
            [&] { return dns_lookup_ipv6_reverse(spf_dns_server, ipv6, rr_type, should_cache); });
}

static char *dns_validated_hostname(SPF_dns_server_t *spf_dns_server, int family, const void *addr) {
    if (family != AF_INET && family != AF_INET6) return copy_unknown();
    // PTR names in answer order; the first one whose forward answer holds
    // the address wins, so a later name never overrides an earlier match.
    struct FirstConfirmed : varden::PtrConfirmation {
        char *name = nullptr;
        bool confirmed(const char *host) override {
            name = strdup(host);
            return true;
        }
    } first;
    varden::dns_confirm_ptr(spf_dns_server, family, addr, varden::kMaxPtrNames, false, 0, first);
    return first.name != nullptr ? first.name : copy_unknown();
}

char *SPF_dns_validated_hostname(SPF_dns_server_t *spf_dns_server, int family, const void *addr) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    SPF_ASSERT_NOTNULL(addr);
    return varden::guard([&] { return dns_validated_hostname(spf_dns_server, family, addr); });
}

static char *dns_client_hostname(SPF_dns_server_t *spf_dns_server, SPF_request_t *sr) {
    if (sr->client_family == AF_INET)
        return SPF_dns_validated_hostname(spf_dns_server, AF_INET, &sr->client_ipv4);
    if (sr->client_family == AF_INET6)
        return SPF_dns_validated_hostname(spf_dns_server, AF_INET6, &sr->client_ipv6);
    return copy_unknown();
}

char *SPF_dns_client_hostname(SPF_dns_server_t *spf_dns_server, SPF_request_t *sr) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    SPF_ASSERT_NOTNULL(sr);
    return varden::guard([&] { return dns_client_hostname(spf_dns_server, sr); });
}

static void dns_free(SPF_dns_server_t *spf_dns_server) {
    while (spf_dns_server != nullptr) {
        SPF_ASSERT_NOTNULL(spf_dns_server->destroy);
        SPF_dns_server_t *below = spf_dns_server->layer_below;
        spf_dns_server->destroy(spf_dns_server);
        spf_dns_server = below;
    }
}

void SPF_dns_free(SPF_dns_server_t *spf_dns_server) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    varden::guard([&] { dns_free(spf_dns_server); });
}

static const char *dns_rr_type_name(int rr_type) {
    switch (rr_type) {
        case SPF_DNS_RR_A: return "A";
        case SPF_DNS_RR_AAAA: return "AAAA";
        case SPF_DNS_RR_MX: return "MX";
        case SPF_DNS_RR_TXT: return "TXT";
        case SPF_DNS_RR_PTR: return "PTR";
        case SPF_DNS_RR_ANY: return "ANY";
        case SPF_DNS_RR_INVALID: return "BAD";
        default: return "??";
    }
}

const char *SPF_dns_rr_type_name(int rr_type) {
    return varden::guard([&] { return dns_rr_type_name(rr_type); });
}

}  // extern "C"

namespace varden {

SPF_dns_server_t *dns_layer_new(void (*destroy)(SPF_dns_server_t *),
                                SPF_dns_rr_t *(*lookup)(SPF_dns_server_t *, const char *, int, int),
                                SPF_dns_server_t *layer_below, const char *name,
                                const char *default_name, int debug) {
    auto *layer = static_cast<SPF_dns_server_t *>(calloc(1, sizeof(SPF_dns_server_t)));
    if (layer == nullptr) return nullptr;
    layer->destroy = destroy;
    layer->lookup = lookup;
    layer->layer_below = layer_below;
    layer->name = name != nullptr ? name : default_name;
    layer->debug = debug;
    return layer;
}

PtrWalkEnd dns_confirm_ptr(SPF_dns_server_t *layer, int family, const void *addr, int limit,
                           bool stop_on_try_again, int should_cache, PtrConfirmation &hooks) {
    const bool v6 = family == AF_INET6;
    const size_t addr_len = v6 ? sizeof(struct in6_addr) : sizeof(struct in_addr);
    RrPtr ptr;
    if (v6) {
        struct in6_addr a;
        memcpy(&a, addr, sizeof a);
        ptr.reset(SPF_dns_lookup_ipv6_reverse(layer, a, SPF_DNS_RR_PTR, should_cache));
    } else {
        struct in_addr a;
        memcpy(&a, addr, sizeof a);
        ptr.reset(SPF_dns_lookup_ipv4_reverse(layer, a, SPF_DNS_RR_PTR, should_cache));
    }
    hooks.ptr_answer(ptr.get());
    if (stop_on_try_again && ptr->herrno == SPF_DNS_TRY_AGAIN) return PtrWalkEnd::kTryAgain;

    const int n = ptr->count < limit ? ptr->count : limit;
    const int forward_type = v6 ? SPF_DNS_RR_AAAA : SPF_DNS_RR_A;
    // Whether a name is wanted is asked once per name, before any forward
    // lookup; the answers are then read in answer order.
    std::vector<const char *> names;
    for (int i = 0; i < n; ++i) {
        const char *name = static_cast<const char *>(ptr->items[i]);
        names.push_back(name != nullptr && hooks.wanted(name) ? name : nullptr);
    }
    DnsPrefetch ahead(layer, names, forward_type);
    for (int i = 0; i < n; ++i) {
        const char *name = names[static_cast<size_t>(i)];
        if (name == nullptr) continue;
        RrPtr rr(SPF_dns_lookup(layer, name, forward_type, should_cache));
        hooks.forward_answer(i, name, rr.get());
        if (rr->herrno == SPF_DNS_TRY_AGAIN) {
            if (stop_on_try_again) return PtrWalkEnd::kTryAgain;
            continue;
        }
        for (int j = 0; j < rr->count; ++j) {
            const void *item = rr->items[j];
            if (item == nullptr || rr->item_sizes[j] < addr_len) continue;
            hooks.forward_address(i, j, item);
            if (memcmp(item, addr, addr_len) == 0 && hooks.confirmed(name)) return PtrWalkEnd::kDone;
        }
    }
    return PtrWalkEnd::kDone;
}

}  // namespace varden
