/*
 * spf_compile_ip: the address literals of "ip4:" and "ip6:" with their
 * optional prefix length.
 *
 * Owns: nothing; the address and prefix go into the caller's header.
 * Trust: record text from a stranger; the literal is copied into a fixed
 * buffer only after its length is checked.
 * Limits: kMaxIp4Text, kMaxIp6Text, kMaxIp4Prefix, kMaxIp6Prefix.
 * Errors: SPF_E_BAD_IP4, SPF_E_BAD_IP6 or SPF_E_BAD_CIDR, pushed to the
 * response and returned.
 */
#define SPF_MODULE_FILE "spf_compile.cc"  // reports name the compiler module
#include "record/spf_compile.h"

#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "record/spf_compile_chars.h"

#include <string.h>

#include <arpa/inet.h>

using namespace varden;

namespace {

// Both address literals: optional "/len" suffix, then the address text.
SPF_errcode_t parse_ip(SPF_response_t *rp, uint8_t *header, const char *colon,
                       const char *term_end, int family, Grammar grammar) {
    const bool v4 = family == AF_INET;
    const size_t max_text = v4 ? kMaxIp4Text : kMaxIp6Text;
    const char *lit = colon + 1;
    const char *end = term_end;

    unsigned prefix = 0;
    if (const char *digits = cidr_suffix_digits(lit, end)) {
        SPF_errcode_t err = cidr_length(rp, digits - 1, end, v4, &prefix, value_syntax(grammar));
        if (err != SPF_E_NONE) return err;
        end = digits - 1;
    }

    const SPF_errcode_t bad = v4 ? SPF_E_BAD_IP4 : SPF_E_BAD_IP6;
    size_t n = static_cast<size_t>(end - lit);
    char text[kMaxIp6Text + 1];
    if (n > max_text) return SPF_response_push_error_at(rp, bad, nullptr, lit, "%s", SPF_errcode_text(bad));
    memcpy(text, lit, n);
    text[n] = '\0';
    // inet_pton takes exactly the text forms RFC 7208 asks for: a dotted
    // quad of decimal numbers without leading zeros, and the RFC 4291 2.2
    // forms ("::" once, a dotted quad at the end, no zone).
    if (inet_pton(family, text, header + 4) != 1) {
        return SPF_response_push_error_at(rp, bad, nullptr, lit, "%s", SPF_errcode_text(bad));
    }
    uint16_t length = static_cast<uint16_t>(prefix);
    memcpy(header + 2, &length, sizeof length);
    return SPF_E_NONE;
}

}  // namespace

SPF_errcode_t SPF_c_parse_ip4(SPF_response_t *rp, uint8_t *header, const char *colon,
                              const char *term_end, Grammar grammar) {
    return parse_ip(rp, header, colon, term_end, AF_INET, grammar);
}

SPF_errcode_t SPF_c_parse_ip6(SPF_response_t *rp, uint8_t *header, const char *colon,
                              const char *term_end, Grammar grammar) {
    return parse_ip(rp, header, colon, term_end, AF_INET6, grammar);
}
