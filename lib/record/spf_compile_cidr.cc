/*
 * spf_compile_cidr: CIDR suffixes of mechanism values ("/n", "//m",
 * "/n//m") and the prefix lengths of address literals.
 *
 * Owns: nothing; results go into the caller's CIDR element.
 * Trust: the value is record text from a stranger; digits are read with a
 * cap, so no length overflows.
 * Limits: kMaxIp4Prefix, kMaxIp6Prefix. In the RFC 7208 mode a length
 * of 0 is accepted (stored as SPF_CIDR_ZERO) and leading zeros are not.
 * Errors: a bad length is pushed to the response as SPF_E_BAD_CIDR and its
 * code returned.
 */
#define SPF_MODULE_FILE "spf_compile.cc"  // reports name the compiler module
#include "record/spf_compile.h"

#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "record/spf_compile_chars.h"

#include <string.h>

using namespace varden;

namespace varden {

// A CIDR length from the digits after `slash` up to end: 1 to the family's
// maximum, the maximum itself stored as 0 ("whole address"); 0 and
// leading zeros as the syntax says.
SPF_errcode_t cidr_length(SPF_response_t *rp, const char *slash, const char *end, bool v4,
                          unsigned *stored, const ValueSyntax &syntax) {
    const unsigned max = v4 ? kMaxIp4Prefix : kMaxIp6Prefix;
    unsigned v = read_number(slash + 1, end, max);
    if (v > max) {
        return SPF_response_push_error_at(rp, SPF_E_BAD_CIDR, nullptr, slash,
                v4 ? "Invalid IPv4 CIDR netmask (>32)" : "Invalid IPv6 CIDR netmask (>128)");
    }
    // RFC 7208 5.6: "0" / %x31-39 0*1DIGIT (0*2DIGIT for IPv6).
    if (syntax.cidr_leading_zero_bad && end - slash > 2 && slash[1] == '0') {
        return SPF_response_push_error_at(rp, SPF_E_BAD_CIDR, nullptr, slash,
                v4 ? "Invalid IPv4 CIDR netmask (leading zero)"
                   : "Invalid IPv6 CIDR netmask (leading zero)");
    }
    if (v == 0) {
        if (syntax.cidr_zero) {
            *stored = SPF_CIDR_ZERO;
            return SPF_E_NONE;
        }
        return SPF_response_push_error_at(rp, SPF_E_BAD_CIDR, nullptr, slash,
                v4 ? "Invalid IPv4 CIDR netmask (=0)" : "Invalid IPv6 CIDR netmask (=0)");
    }
    *stored = v == max ? 0 : v;
    return SPF_E_NONE;
}

}  // namespace varden

SPF_errcode_t SPF_c_parse_cidr(SPF_response_t *rp, SPF_data_cidr_t *cidr, const char **startp,
                               const char **endp, Grammar grammar) {
    const ValueSyntax &syntax = value_syntax(grammar);
    const char *start = *startp;
    const char *end = *endp;
    *cidr = SPF_data_cidr_t{};
    cidr->kind = SPF_DATA_CIDR;

    const char *digits = cidr_suffix_digits(start, end);
    if (digits == nullptr) return SPF_E_NONE;
    const char *slash = digits - 1;
    unsigned v = 0;

    if (slash > start && slash[-1] == '/') {
        SPF_errcode_t err = cidr_length(rp, slash, end, false, &v, syntax);
        if (err != SPF_E_NONE) return err;
        cidr->ip6_prefix = static_cast<uint8_t>(v);
        // An IPv4 length may stand in front of "//".
        const char *pair = slash - 1;
        const char *d4 = cidr_suffix_digits(start, pair);
        if (d4 == nullptr) {
            *endp = pair;
            return SPF_E_NONE;
        }
        end = pair;
        slash = d4 - 1;
    }

    SPF_errcode_t err = cidr_length(rp, slash, end, true, &v, syntax);
    if (err != SPF_E_NONE) return err;
    cidr->ip4_prefix = static_cast<uint8_t>(v);
    *endp = slash;
    return SPF_E_NONE;
}
