/*
 * spf_compile (private): the steps of the record compiler, open to the
 * library and its tests.
 *
 * What it does: declares the mechanism table, the output area data
 * elements are written into, and the step functions behind
 * SPF_compile_record and SPF_compile_macro.
 * Owns: nothing; the output area belongs to the caller.
 * Trust: the texts are record and explanation texts from strangers: any
 * length, any bytes. A value is given as [start, end) inside a
 * NUL-terminated text, and the character at end (a space or the NUL) may
 * be read to name it in a message.
 * Limits: kMaxMechData, kMaxModData, kMaxStringElement, kMaxKeepLabels,
 * kMaxIp4Prefix, kMaxIp6Prefix, kMaxIp4Text, kMaxIp6Text; each is tested
 * before bytes are written.
 * Errors: every step pushes its message to the response and returns the
 * code it pushed; nothing is stored for the failing value.
 */
#ifndef VARDEN_LIB_RECORD_SPF_COMPILE_H
#define VARDEN_LIB_RECORD_SPF_COMPILE_H

#include <varden/spf_record.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include "diag/spf_mode_rules.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// One row of the mechanism table, indexed by type value.
typedef struct SPF_mech_spec_struct {
    uint8_t type;    // counted in dns_mech_count when varden::dns_term(type)
    int value_rule;  // varden::kValue*
    int cidr_rule;   // varden::kCidrForbidden or kCidrOptional
} SPF_mech_spec_t;

// Private to the library: the shared library exports functions only.
extern const SPF_mech_spec_t SPF_mech_specs[10] __attribute__((visibility("hidden")));

namespace varden {

enum ValueRule { kValueForbidden = 0, kValueOptional = 1, kValueRequired = 2 };
enum CidrMode { kCidrForbidden = 0, kCidrOptional = 1, kCidrOnly = 2 };

// The rules a value is read by (Grammar, in diag/spf_mode_rules.h): the
// server's mode rules name one for each kind of value, and the grammar's
// ValueSyntax says how CIDR lengths, variables and literal text are read.

// Filler of the staging area: unused header bytes and padding of stored
// mechanisms hold 'B', those of modifiers 'A'.
constexpr uint8_t kMechFill = 0x42;
constexpr uint8_t kModFill = 0x41;

// Where data elements are written: a fixed span, the bytes of the elements
// closed so far, and the byte that fills padding. Every write is checked
// against the span; the compiler's limits keep it from ever refusing one.
// The compiled-format counterpart of the text writer (diag/spf_text_writer.h):
// an element is written at its offset before its size is known to fit, its
// padding takes the fill byte, and nothing is terminated.
struct DataArea {
    uint8_t *base = nullptr;
    size_t capacity = 0;
    size_t length = 0;
    uint8_t fill = 0;

    bool fits(size_t off, size_t n) const { return off <= capacity && capacity - off >= n; }
    bool put(size_t off, const void *src, size_t n) {
        if (!fits(off, n)) return false;
        memcpy(base + off, src, n);
        return true;
    }
    bool pad(size_t off, size_t n) {
        if (!fits(off, n)) return false;
        memset(base + off, fill, n);
        return true;
    }
};

// Bytes an output area must hold for a maximum data length: the closed
// elements plus the one element that is written before its size is known
// to fit.
constexpr size_t data_area_size(size_t max_len) { return ((max_len + 3) & ~size_t{3}) + 4; }

// The digits of a "/digits" tail of [start, end), or nullptr when the text
// does not end that way: where a CIDR suffix is looked for.
inline const char *cidr_suffix_digits(const char *start, const char *end) {
    const char *digits = end;
    while (digits > start && digits[-1] >= '0' && digits[-1] <= '9') digits--;
    if (digits == end || digits == start || digits[-1] != '/') return nullptr;
    return digits;
}

// Allocates the blocks of a record and the compiled macros (realloc by
// default). Tests point it elsewhere to run out of memory on purpose; it
// is never changed while compilations run.
extern void *(*compile_realloc)(void *ptr, size_t size);

// The RFC 7208 grammar of a macro-string (or explain-string) alone, with
// nothing stored: visible characters (and spaces in an explanation), the
// escapes "%%", "%_", "%-" and well-formed "%{...}" macros. is_mod: "c",
// "r" and "t" may stand here.
SPF_errcode_t rfc_check_macro_string(SPF_response_t *rp, const char *start, const char *end,
                                     bool is_mod, Grammar grammar);

// Whether the server asks for the compiler's debug lines.
inline bool debug_on(const SPF_server_t *s) { return s != nullptr && s->debug != 0; }

// A CIDR length from the digits after `slash` up to end: 1 to the family's
// maximum, the maximum itself stored as 0 ("whole address"). The syntax
// may also take 0, stored as SPF_CIDR_ZERO, and refuse leading zeros.
SPF_errcode_t cidr_length(SPF_response_t *rp, const char *slash, const char *end, bool v4,
                          unsigned *stored, const ValueSyntax &syntax);

}  // namespace varden

// A mechanism or modifier value: CIDR suffix (by mode), then literal text
// and variables, appended to `out`. is_mod: the "c", "r" and "t" macros
// may stand here. With an RFC grammar the text must also be a domain-spec
// (kDomainSpec) or a macro-string.
SPF_errcode_t SPF_c_parse_domainspec(SPF_server_t *spf_server, SPF_response_t *spf_response,
        varden::DataArea &out, const char **startp, const char **endp, size_t max_len,
        SPF_errcode_t big_err, int cidr_mode, bool is_mod,
        varden::Grammar grammar = varden::Grammar::kLegacy);

// A CIDR suffix ('/n', '//m', '/n//m') at the end of [*startp, *endp):
// fills `cidr` and moves *endp back to the suffix's first '/'. The
// lengths are read by the grammar's syntax (see cidr_length).
SPF_errcode_t SPF_c_parse_cidr(SPF_response_t *spf_response, SPF_data_cidr_t *cidr,
        const char **startp, const char **endp,
        varden::Grammar grammar = varden::Grammar::kLegacy);

// Literal text, escapes and variables of [*startp, *endp). With an RFC
// grammar only visible characters (and spaces in an explanation) and the
// escapes "%%", "%_", "%-" and "%{" may stand in it.
SPF_errcode_t SPF_c_compile_string(SPF_server_t *spf_server, SPF_response_t *spf_response,
        varden::DataArea &out, const char **startp, const char **endp, size_t max_len,
        SPF_errcode_t big_err, bool is_mod, varden::Grammar grammar = varden::Grammar::kLegacy);

// One variable from the letter after "%{" to its "}"; *p_p ends after "}".
// With an RFC grammar: the RFC's delimiters, "R" as well as "r", and any
// non-zero truncation depth.
SPF_errcode_t SPF_c_parse_var(SPF_response_t *spf_response, SPF_data_var_t *var,
        const char **p_p, const char **endp, bool is_mod,
        varden::Grammar grammar = varden::Grammar::kLegacy);

// Appends one mechanism; c is the character after its name, term_end the
// end of the term.
SPF_errcode_t SPF_c_mech_add(SPF_server_t *spf_server, SPF_record_t *spf_record,
        SPF_response_t *spf_response, const SPF_mech_spec_t *mech_spec, int prefix,
        const char *c, const char *term_end);

// Appends one modifier whose value is [value, term_end).
SPF_errcode_t SPF_c_mod_add(SPF_server_t *spf_server, SPF_record_t *spf_record,
        SPF_response_t *spf_response, const char *name, size_t name_len,
        const char *value, const char *term_end);

// Address literals after the ':' at colon: the prefix goes to the header's
// length field, the address to the bytes after the header (4 or 16).
// The prefix length is read by the grammar's syntax (see cidr_length).
SPF_errcode_t SPF_c_parse_ip4(SPF_response_t *spf_response, uint8_t *header,
        const char *colon, const char *term_end,
        varden::Grammar grammar = varden::Grammar::kLegacy);
SPF_errcode_t SPF_c_parse_ip6(SPF_response_t *spf_response, uint8_t *header,
        const char *colon, const char *term_end,
        varden::Grammar grammar = varden::Grammar::kLegacy);

// Warnings over the finished record; never changes it.
SPF_errcode_t SPF_c_check_record(SPF_server_t *spf_server, SPF_response_t *spf_response,
        SPF_record_t *spf_record);

#endif /* VARDEN_LIB_RECORD_SPF_COMPILE_H */
