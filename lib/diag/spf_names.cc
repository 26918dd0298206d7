/*
 * spf_names: the fixed texts of results and reasons, and the version.
 *
 * Owns: the static name tables; readable from any thread.
 */
#include <varden/spf_response.h>

#include "diag/spf_internal.h"
#include "varden_version.h"

#include <iterator>

namespace {

constexpr const char *kResultNames[] = {
    "(invalid)", "neutral", "pass", "fail", "softfail",
    "none", "error (temporary)", "unknown (permanent error)",
};

// The RFC 7208 names (section 2.6), by the same index.
constexpr const char *kRfc7208ResultNames[] = {
    "(invalid)", "neutral", "pass", "fail", "softfail", "none", "temperror", "permerror",
};
static_assert(std::size(kRfc7208ResultNames) == std::size(kResultNames), "one name per result");

// Reason 1 (not found) has no text of its own: it shares the out-of-range one.
constexpr const char *kReasonNames[] = {
    "none", "(invalid reason)", "localhost", "local policy",
    "mechanism", "default", "secondary MX",
};

}  // namespace

extern "C" {

// The bodies take the value as the int a C caller may have stored: any
// int may arrive, and loading one outside the enumeration through the
// enum type is undefined in C++.
static const char *result_name(int result) {
    unsigned idx = static_cast<unsigned>(result);
    return idx < std::size(kResultNames) ? kResultNames[idx] : "(error: unknown result)";
}

const char *SPF_result_name(SPF_result_t result) {
    const int raw = varden::enum_raw(result);
    return varden::guard([&] { return result_name(raw); });
}

static const char *result_rfc7208_name(int result) {
    unsigned idx = static_cast<unsigned>(result);
    return idx < std::size(kRfc7208ResultNames) ? kRfc7208ResultNames[idx] : "(invalid)";
}

const char *SPF_result_rfc7208_name(SPF_result_t result) {
    const int raw = varden::enum_raw(result);
    return varden::guard([&] { return result_rfc7208_name(raw); });
}

static const char *reason_name(int reason) {
    unsigned idx = static_cast<unsigned>(reason);
    return idx < std::size(kReasonNames) ? kReasonNames[idx] : "(invalid reason)";
}

const char *SPF_reason_name(SPF_reason_t reason) {
    const int raw = varden::enum_raw(reason);
    return varden::guard([&] { return reason_name(raw); });
}

static void library_version(int *major, int *minor, int *patch) {
    *major = VARDEN_VERSION_MAJOR;
    *minor = VARDEN_VERSION_MINOR;
    *patch = VARDEN_VERSION_PATCH;
}

void SPF_library_version(int *major, int *minor, int *patch) {
    varden::guard([&] { library_version(major, minor, patch); });
}

}  // extern "C"
