/*
 * spf_dns: the one way into a stack of DNS layers.
 *
 * What it does: dispatches a lookup to a layer with its debug lines, builds
 * the IPv4 and IPv6 reverse names, validates a client's host name (PTR
 * names confirmed by a forward lookup), frees a stack, names RR types.
 * Owns: nothing. Containers returned belong to the caller; the validated
 * host name is a new string the caller frees.
 * Trust: PTR names and addresses in answers come from strangers' DNS; they
 * are only compared and copied, never interpreted.
 * Limits: kMaxPtrNames PTR names are examined; reverse names fit their
 * fixed buffers exactly. A name longer than kDnsMaxNameLength, or with a
 * label longer than kDnsMaxLabelLength, is no DNS name: it is answered
 * NO_RECOVERY (what the system resolver says of a name it cannot put in a
 * query) without asking any layer, so no layer stores it. While a check's
 * time budget is open (spf_dns_budget), a lookup asked after it is spent
 * is answered TRY_AGAIN without asking any layer.
 * Errors: NULL required arguments and a layer returning NULL are reported
 * through the error channel (fatal with the default hook); DNS failures are
 * not errors here, they travel in the container's herrno.
 */
#include <varden/spf_dns.h>
#include <varden/spf_request.h>

#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "dns/spf_dns_budget.h"

#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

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

// True when a forward answer holds the client's address.
bool forward_confirms(const SPF_dns_rr_t *rr, const void *addr, size_t addr_len) {
    if (rr->herrno != SPF_DNS_NETDB_SUCCESS) return false;
    for (int i = 0; i < rr->count; ++i) {
        if (rr->items[i] != nullptr && memcmp(rr->items[i], addr, addr_len) == 0) return true;
    }
    return false;
}

char *copy_unknown() { return strdup("unknown"); }

// True when the name could travel in a DNS query: at most
// kDnsMaxNameLength characters besides one trailing dot, no label over
// kDnsMaxLabelLength. NULL and "" are left to the layers, as before.
bool dns_name_fits(const char *domain) {
    if (domain == nullptr) return true;
    size_t len = strlen(domain);
    if (len > 0 && domain[len - 1] == '.') --len;
    if (len > varden::kDnsMaxNameLength) return false;
    size_t label = 0;
    for (size_t i = 0; i < len; ++i) {
        label = domain[i] == '.' ? 0 : label + 1;
        if (label > varden::kDnsMaxLabelLength) return false;
    }
    return true;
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

extern "C" {

SPF_dns_rr_t *SPF_dns_lookup(SPF_dns_server_t *spf_dns_server, const char *domain, int rr_type,
                             int should_cache) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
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

void SPF_dns_ipv4_reverse_name(struct in_addr ipv4, char buf[SPF_DNS_IPV4_REVERSE_SIZE]) {
    const auto *b = reinterpret_cast<const unsigned char *>(&ipv4.s_addr);
    snprintf(buf, SPF_DNS_IPV4_REVERSE_SIZE, "%d.%d.%d.%d.in-addr.arpa", b[3], b[2], b[1], b[0]);
}

void SPF_dns_ipv6_reverse_name(struct in6_addr ipv6, char buf[SPF_DNS_IPV6_REVERSE_SIZE]) {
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

SPF_dns_rr_t *SPF_dns_lookup_ipv4_reverse(SPF_dns_server_t *spf_dns_server, struct in_addr ipv4,
                                          int rr_type, int should_cache) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    char name[SPF_DNS_IPV4_REVERSE_SIZE];
    SPF_dns_ipv4_reverse_name(ipv4, name);
    return SPF_dns_lookup(spf_dns_server, name, rr_type, should_cache);
}

SPF_dns_rr_t *SPF_dns_lookup_ipv6_reverse(SPF_dns_server_t *spf_dns_server, struct in6_addr ipv6,
                                          int rr_type, int should_cache) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    char name[SPF_DNS_IPV6_REVERSE_SIZE];
    SPF_dns_ipv6_reverse_name(ipv6, name);
    return SPF_dns_lookup(spf_dns_server, name, rr_type, should_cache);
}

char *SPF_dns_validated_hostname(SPF_dns_server_t *spf_dns_server, int family, const void *addr) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    SPF_ASSERT_NOTNULL(addr);
    SPF_dns_rr_t *ptr;
    int forward_type;
    size_t addr_len;
    if (family == AF_INET) {
        struct in_addr a;
        memcpy(&a, addr, sizeof a);
        ptr = SPF_dns_lookup_ipv4_reverse(spf_dns_server, a, SPF_DNS_RR_PTR, 0);
        forward_type = SPF_DNS_RR_A;
        addr_len = 4;
    } else if (family == AF_INET6) {
        struct in6_addr a;
        memcpy(&a, addr, sizeof a);
        ptr = SPF_dns_lookup_ipv6_reverse(spf_dns_server, a, SPF_DNS_RR_PTR, 0);
        forward_type = SPF_DNS_RR_AAAA;
        addr_len = 16;
    } else {
        return copy_unknown();
    }

    char *result = nullptr;
    int names = ptr->herrno == SPF_DNS_NETDB_SUCCESS ? ptr->count : 0;
    if (names > varden::kMaxPtrNames) names = varden::kMaxPtrNames;
    // PTR names in answer order; the first one whose forward answer holds
    // the address wins, so a later name never overrides an earlier match.
    for (int i = 0; i < names && result == nullptr; ++i) {
        const char *host = static_cast<const char *>(ptr->items[i]);
        if (host == nullptr) continue;
        SPF_dns_rr_t *fwd = SPF_dns_lookup(spf_dns_server, host, forward_type, 0);
        if (forward_confirms(fwd, addr, addr_len)) result = strdup(host);
        SPF_dns_rr_free(fwd);
    }
    SPF_dns_rr_free(ptr);
    return result != nullptr ? result : copy_unknown();
}

char *SPF_dns_client_hostname(SPF_dns_server_t *spf_dns_server, SPF_request_t *sr) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    SPF_ASSERT_NOTNULL(sr);
    if (sr->client_family == AF_INET)
        return SPF_dns_validated_hostname(spf_dns_server, AF_INET, &sr->client_ipv4);
    if (sr->client_family == AF_INET6)
        return SPF_dns_validated_hostname(spf_dns_server, AF_INET6, &sr->client_ipv6);
    return copy_unknown();
}

void SPF_dns_free(SPF_dns_server_t *spf_dns_server) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    while (spf_dns_server != nullptr) {
        SPF_ASSERT_NOTNULL(spf_dns_server->destroy);
        SPF_dns_server_t *below = spf_dns_server->layer_below;
        spf_dns_server->destroy(spf_dns_server);
        spf_dns_server = below;
    }
}

const char *SPF_dns_rr_type_name(int rr_type) {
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

}  // extern "C"
