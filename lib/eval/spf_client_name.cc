/*
 * spf_client_name: the client's host name as RFC 7208 7.3 gives it to
 * the %{p} macro.
 *
 * What it does: walks the client's PTR names through the shared
 * confirmation walk and picks the validated name that best fits a domain
 * (the rule is in spf_mode_rules.h, rfc_validated_name).
 * Owns: nothing; the name is returned as a string.
 * Trust: PTR and address answers come from strangers; names are compared
 * as C strings only.
 * Limits: the RFC 7208 rules' PTR names (kRfcMaxPtrNames).
 * Errors: none; a failed lookup gives "unknown".
 */
#include "diag/spf_mode_rules.h"
#include "dns/spf_dns_internal.h"

#include <sys/socket.h>

namespace varden {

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
    const ModeRules &rules = kRfc7208Rules;
    dns_confirm_ptr(sr->spf_server->resolver, family, client, rules.ptr_names(sr->spf_server),
                    rules.ptr_stops_on_try_again, 1, pick);
    if (!pick.exact.empty()) return pick.exact;
    if (!pick.within.empty()) return pick.within;
    if (!pick.first.empty()) return pick.first;
    return "unknown";
}

}  // namespace varden
