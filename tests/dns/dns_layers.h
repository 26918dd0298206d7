// The two resolver layers, for tests that must hold for both: the one over
// the system resolver (res_query) and the one over c-ares.
#ifndef VARDEN_TESTS_DNS_DNS_LAYERS_H
#define VARDEN_TESTS_DNS_DNS_LAYERS_H

#include <varden/spf_dns.h>

#include <vector>

namespace vt {

enum class ResolverKind { kResolv, kAres };

inline std::vector<ResolverKind> resolver_kinds() { return {ResolverKind::kResolv, ResolverKind::kAres}; }

// For test names: "Resolv", "Ares".
inline const char *resolver_kind_name(ResolverKind k) { return k == ResolverKind::kResolv ? "Resolv" : "Ares"; }

// The name a layer of the kind takes when given none.
inline const char *resolver_default_name(ResolverKind k) { return k == ResolverKind::kResolv ? "resolv" : "ares"; }

inline SPF_dns_server_t *resolver_new(ResolverKind k, SPF_dns_server_t *below, const char *name, int debug) {
    return k == ResolverKind::kResolv ? SPF_dns_resolv_new(below, name, debug) : SPF_dns_ares_new(below, name, debug);
}

}  // namespace vt

#endif
