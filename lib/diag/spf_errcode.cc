/*
 * spf_errcode: the fixed English text of every library error code.
 *
 * Owns: the static text table. Never allocates, never fails.
 */
#include <varden/spf_log.h>

#include "diag/spf_internal.h"

#include <iterator>

namespace {

// Indexed by code; the order is part of the interface.
constexpr const char *kErrcodeTexts[] = {
    "No errors",
    "Out of memory",
    "Could not find a valid SPF record",
    "Syntax error",
    "Modifiers can not have prefixes",
    "Invalid character found",
    "Unknown mechanism found",
    "Invalid option found",
    "Invalid CIDR length",
    "Required option is missing",
    "Internal programming error",
    "Invalid %-escape character",
    "Invalid macro variable",
    "Subdomain truncation depth too large",
    "Invalid delimiter character",
    "Option string too long",
    "Too many mechanisms",
    "Too many modifiers",
    "Mechanisms used too many DNS lookups",
    "Invalid IPv4 address literal",
    "Invalid IPv6 address literal",
    "Invalid mechanism prefix",
    "SPF result is \"unknown\"",
    "Uninitialized variable",
    "Modifier not found",
    "Not configured",
    "DNS lookup failure",
    "Invalid hostname (possibly an IP address?)",
    "Hostname has a missing or invalid TLD",
    "Mechanisms found after the \"all:\" mechanism will be ignored",
    "include: mechanism returned 'none'",
    "include: or redirect= caused unlimited recursion",
    "Time budget of the check ran out",
    "More than two DNS lookups found no record",
    "More than ten MX names",
    "Not a valid domain name",
    "Modifier given more than once",
};
// Compares only the number of texts with the highest code, 36 here, so 37 entries pass. Two
// swapped texts would still compile, which means a new code needs its text at the matching
// position and, if it becomes the last one, its name in this check.
static_assert(std::size(kErrcodeTexts) == SPF_E_DUPLICATE_MODIFIER + 1, "one text per code");

}  // namespace

// Takes a plain int so that out-of-range codes can be handled; the result is a string literal,
// never NULL, and must not be freed.
static const char *errcode_text(int code) {
    // Negative codes wrap to huge values, for example -1 to 4294967295 with a 32-bit int, so the
    // single upper bound below rejects both ends.
    unsigned idx = static_cast<unsigned>(code);
    if (idx < std::size(kErrcodeTexts)) return kErrcodeTexts[idx];
    return "Unknown SPF error code";
}

extern "C" const char *SPF_errcode_text(SPF_errcode_t code) {
    const int raw = varden::enum_raw(code);  // C callers may pass any int
    // The lambda captures the int, not the enum; the body cannot throw, so the guard's nullptr
    // fallback is not reached.
    return varden::guard([&] { return errcode_text(raw); });
}
