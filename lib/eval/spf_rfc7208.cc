/*
 * spf_rfc7208: domain validity, name truncation and the sorting of
 * failure codes in the RFC 7208 mode.
 *
 * What it does: see spf_rfc7208.h.
 * Owns: nothing.
 * Trust: names of any bytes and any length; each is read once, byte by
 * byte, and never past its terminator.
 * Limits: kRfcMaxDomainLength, kRfcMaxLabelLength.
 * Errors: none.
 */
#include "eval/spf_rfc7208.h"

#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "dns/spf_dns_internal.h"

#include <sys/socket.h>

#include <string.h>
#include <strings.h>

namespace varden {

namespace {

bool rfc_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The top label of a domain ("toplabel" of RFC 7208 7.1): letters, digits
// and hyphens, no hyphen at either end, and not digits alone (so an
// address is no domain).
bool rfc_toplabel_valid(const char *label, size_t n) {
    if (n == 0 || label[0] == '-' || label[n - 1] == '-') return false;
    bool digits_only = true;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(label[i]);
        if (c != '-' && !rfc_alnum(c)) return false;
        if (c < '0' || c > '9') digits_only = false;
    }
    return !digits_only;
}

}  // namespace

bool rfc_domain_valid(const char *domain) {
    if (domain == nullptr) return false;
    size_t n = strlen(domain);
    if (n > 0 && domain[n - 1] == '.') --n;
    if (n == 0 || n > kRfcMaxDomainLength) return false;
    size_t labels = 0;
    size_t start = 0;
    for (size_t i = 0; i <= n; ++i) {
        if (i < n && domain[i] != '.') {
            const unsigned char c = static_cast<unsigned char>(domain[i]);
            // Visible ASCII only; brackets make an address literal.
            if (c <= ' ' || c >= 0x7f || c == '[' || c == ']') return false;
            continue;
        }
        const size_t len = i - start;
        if (len == 0 || len > kRfcMaxLabelLength) return false;
        ++labels;
        if (i == n && !rfc_toplabel_valid(domain + start, len)) return false;
        start = i + 1;
    }
    return labels >= 2;
}

size_t rfc_truncate_domain(char *name) {
    size_t n = strlen(name);
    const size_t dot = n > 0 && name[n - 1] == '.' ? 1 : 0;
    size_t cut = 0;
    // Drop a label and its dot while the rest is too long; a name without
    // a dot left stays as it is (no label boundary to cut at).
    while (n - cut - dot > kRfcMaxDomainLength) {
        const char *next = static_cast<const char *>(memchr(name + cut, '.', n - cut));
        if (next == nullptr) break;
        cut = static_cast<size_t>(next - name) + 1;
    }
    if (cut > 0) memmove(name, name + cut, n - cut + 1);
    return n - cut;
}

bool rfc_name_in_domain(const char *name, const char *domain) {
    size_t hl = strlen(name);
    size_t dl = strlen(domain);
    if (hl > 0 && name[hl - 1] == '.') --hl;
    if (dl > 0 && domain[dl - 1] == '.') --dl;
    if (dl == 0 || dl > hl) return false;
    if (strncasecmp(name + hl - dl, domain, dl) != 0) return false;
    return hl == dl || name[hl - dl - 1] == '.';
}

std::string rfc_validated_name(SPF_request_t *sr, const char *domain) {
    const int family = sr->client_family;
    if (family != AF_INET && family != AF_INET6) return "unknown";
    const void *client = family == AF_INET6 ? static_cast<const void *>(&sr->client_ipv6)
                                            : static_cast<const void *>(&sr->client_ipv4);
    // Collects the names in answer order; an exact match ends the walk.
    struct Pick : PtrConfirmation {
        const char *domain;
        std::string exact, within, first;
        bool confirmed(const char *name) override {
            if (first.empty()) first = name;
            if (domain == nullptr || !rfc_name_in_domain(name, domain)) return false;
            if (rfc_name_in_domain(domain, name)) {
                exact = name;
                return true;
            }
            if (within.empty()) within = name;
            return false;
        }
    } pick;
    pick.domain = domain;
    dns_confirm_ptr(sr->spf_server->resolver, family, client, kRfcMaxPtrNames, false, 1, pick);
    if (!pick.exact.empty()) return pick.exact;
    if (!pick.within.empty()) return pick.within;
    if (!pick.first.empty()) return pick.first;
    return "unknown";
}

SPF_result_t rfc_result_for_code(SPF_errcode_t code) {
    switch (enum_raw(code)) {
    case SPF_E_NONE:
    case SPF_E_NO_RECORD:
    case SPF_E_INVALID_DOMAIN: return SPF_RESULT_NONE;
    case SPF_E_DNS_FAILURE:
    case SPF_E_NO_MEMORY:
    case SPF_E_CHECK_TIMEOUT: return SPF_RESULT_ERROR;
    default: return SPF_RESULT_UNKNOWN;
    }
}

}  // namespace varden
