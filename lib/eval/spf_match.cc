/*
 * spf_match: the address and host-name comparisons the mechanisms use.
 *
 * What it does: the client prefix length a mechanism names, the masked
 * comparison of the client address with an IPv4 or IPv6 address, and
 * whether a host name lies in a domain.
 * Owns: nothing.
 * Trust: addresses come from DNS answers and the request; the mechanism's
 * data is read only after its length is checked.
 * Limits: prefix lengths outside 1 to 32 (128) mean the whole address.
 * Errors: a NULL mechanism goes to the error channel; everything else is
 * a plain 0 or 1.
 */
#define SPF_MODULE_FILE "spf_interpret.cc"  // part of the interpreter module
#include "eval/spf_eval.h"

#include <varden/spf_record.h>
#include <varden/spf_server.h>

#include "diag/spf_internal.h"

#include <arpa/inet.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

namespace {

// The prefix length given by a mechanism's stored CIDR, `whole` when none;
// SPF_CIDR_ZERO (RFC 7208 mode: "/0") compares no bits.
int prefix_or(int p, int whole) {
    if (p == SPF_CIDR_ZERO) return 0;
    return p <= 0 || p > whole ? whole : p;
}

}  // namespace

extern "C" {

static int mech_client_cidr(SPF_request_t *spf_request, const SPF_mech_t *mech) {
    switch (mech->type) {
        case SPF_MECH_A:
        case SPF_MECH_MX: {
            if (mech->length < sizeof(SPF_data_t)) return 0;
            const auto *first = reinterpret_cast<const SPF_data_t *>(mech + 1);
            if (first->kind != SPF_DATA_CIDR) return 0;
            if (spf_request->client_family == AF_INET) return first->dc.ip4_prefix;
            if (spf_request->client_family == AF_INET6) return first->dc.ip6_prefix;
            return 0;
        }
        case SPF_MECH_IP4:
        case SPF_MECH_IP6: return mech->length;
        default: return 0;
    }
}

int SPF_mech_client_cidr(SPF_request_t *spf_request, const SPF_mech_t *mech) {
    SPF_ASSERT_NOTNULL(mech);
    return varden::guard([&] { return mech_client_cidr(spf_request, mech); });
}

static int match_ipv4(SPF_server_t *spf_server, SPF_request_t *spf_request, const SPF_mech_t *mech,
                      struct in_addr addr) {
    if (spf_request->client_family != AF_INET) return 0;
    const int p = prefix_or(SPF_mech_client_cidr(spf_request, mech), 32);
    const uint32_t mask = htonl(p == 0 ? 0 : 0xffffffffu << (32 - p));
    const int match = (spf_request->client_ipv4.s_addr & mask) == (addr.s_addr & mask);
    if (spf_server->debug) {
        char client[varden::kIpv6TextSize], given[varden::kIpv6TextSize];
        char mask_text[varden::kIpv6TextSize];
        struct in_addr m;
        m.s_addr = mask;
        SPF_debug("ip_match:  %s == %s  (/%d %s):  %d",
                  varden::spf_ipv4_text(spf_request->client_ipv4, client),
                  varden::spf_ipv4_text(addr, given), p, varden::spf_ipv4_text(m, mask_text),
                  match);
    }
    return match;
}

int SPF_match_ipv4(SPF_server_t *spf_server, SPF_request_t *spf_request, const SPF_mech_t *mech,
                   struct in_addr addr) {
    return varden::guard([&] { return match_ipv4(spf_server, spf_request, mech, addr); });
}

static int match_ipv6(SPF_server_t *spf_server, SPF_request_t *spf_request, const SPF_mech_t *mech,
                      struct in6_addr addr) {
    if (spf_request->client_family != AF_INET6) return 0;
    const int p = prefix_or(SPF_mech_client_cidr(spf_request, mech), 128);
    struct in6_addr mask;
    memset(&mask, 0, sizeof mask);
    for (int i = 0; i < 16; ++i) {
        int bits = p - 8 * i;
        mask.s6_addr[i] = bits >= 8 ? 0xff : bits <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
    }
    int match = 1;
    for (int i = 0; i < 16; ++i) {
        if ((spf_request->client_ipv6.s6_addr[i] & mask.s6_addr[i]) !=
            (addr.s6_addr[i] & mask.s6_addr[i]))
            match = 0;
    }
    if (spf_server->debug) {
        char client[varden::kIpv6TextSize], given[varden::kIpv6TextSize];
        char mask_text[varden::kIpv6TextSize];
        SPF_debug("ip_match:  %s == %s  (/%d %s):  %d",
                  varden::spf_ipv6_text(spf_request->client_ipv6, client),
                  varden::spf_ipv6_text(addr, given), p, varden::spf_ipv6_text(mask, mask_text),
                  match);
    }
    return match;
}

int SPF_match_ipv6(SPF_server_t *spf_server, SPF_request_t *spf_request, const SPF_mech_t *mech,
                   struct in6_addr addr) {
    return varden::guard([&] { return match_ipv6(spf_server, spf_request, mech, addr); });
}

static int hostname_in_domain(const char *host, const char *domain) {
    const size_t hl = strlen(host);
    const size_t dl = strlen(domain);
    if (dl > hl) return 0;
    if (dl == hl) return strcasecmp(host, domain) == 0;
    return host[hl - dl - 1] == '.' && strcasecmp(host + hl - dl, domain) == 0;
}

int SPF_hostname_in_domain(const char *host, const char *domain) {
    return varden::guard([&] { return hostname_in_domain(host, domain); });
}

}  // extern "C"
