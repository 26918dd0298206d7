/*
 * spf_compile_domainspec: mechanism and modifier values: the optional
 * CIDR suffix, then literal text, escapes and macro variables.
 *
 * Owns: nothing; elements go into the caller's output area.
 * Trust: the value is record or explanation text from a stranger: any
 * length, any bytes. Every element is checked against its limit before it
 * is written, so no run of text can overrun the area.
 * Limits: kMaxStringElement, kMaxKeepLabels, and the data limit the caller
 * gives (kMaxMechData or kMaxModData).
 * Errors: the first problem is pushed to the response and its code
 * returned; nothing is stored for the failing value.
 */
#define SPF_MODULE_FILE "spf_compile.cc"  // reports name the compiler module
#include "record/spf_compile.h"

#include "diag/spf_cursor.h"
#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "record/spf_compile_chars.h"

#include <string.h>

using namespace varden;

namespace {

// Expects a lower-case letter; SPF_c_parse_var folds case first and keeps the upper-case form as a
// flag. A letter outside the table gives -1, which the caller tests as a negative kind.
int var_kind(char letter) {
    switch (letter) {
    case 'l': return SPF_VAR_L;
    case 's': return SPF_VAR_S;
    case 'o': return SPF_VAR_O;
    case 'd': return SPF_VAR_D;
    case 'i': return SPF_VAR_I;
    case 'c': return SPF_VAR_C;
    case 't': return SPF_VAR_T;
    case 'p': return SPF_VAR_P;
    case 'v': return SPF_VAR_V;
    case 'h': return SPF_VAR_H;
    case 'r': return SPF_VAR_R;
    default: return -1;
    }
}

// Zero means "not a delimiter". The bits are ORed together by the caller, so order and repeats are
// lost: ".-." yields the same flags as "-.".
uint8_t delimiter_bit(char c) {
    switch (c) {
    case '.': return SPF_VARF_DOT;
    case '-': return SPF_VARF_DASH;
    case '+': return SPF_VARF_PLUS;
    case '=': return SPF_VARF_EQUALS;
    case '|': return SPF_VARF_BAR;
    case '_': return SPF_VARF_UNDERSCORE;
    default: return 0;
    }
}

SPF_errcode_t push_overrun(SPF_response_t *rp) {
    return SPF_response_push_error(rp, SPF_E_INTERNAL, "Compiler output area overrun");
}

// `chars` is the total the output area would have to hold, headers and earlier elements included,
// not the length of the source text. With 8 bytes stored, a 5-character literal reports 8 + 4 + 5
// = 17.
SPF_errcode_t push_too_long(SPF_response_t *rp, SPF_errcode_t big_err, const char *start,
                            size_t chars, size_t max_len) {
    return SPF_response_push_error_at(rp, big_err, nullptr, start,
                                      "SPF domainspec too long (%d chars, %d max)",
                                      static_cast<int>(chars), static_cast<int>(max_len));
}

// The string element being filled by SPF_c_compile_string. It counts every
// character it is given but writes only those that could still be stored,
// so a run of any length stays inside the area and is refused at close.
class OpenString {
  public:
    OpenString(DataArea &out, size_t max_len) : out_(out), max_len_(max_len) {}

    // Text is placed ahead of its header, 4 bytes past out_.length, and out_.length stays put
    // until close() commits the element. Nothing else may be written to the area between the first
    // append and close.
    void append(const char *s, size_t n) {
        size_t writable = 0;
        size_t at = out_.length + 4 + count_;
        // Both tests must hold before the subtractions below, which are unsigned and would wrap.
        if (count_ < static_cast<size_t>(kMaxStringElement) && at < max_len_) {
            writable = static_cast<size_t>(kMaxStringElement) - count_;
            if (max_len_ - at < writable) writable = max_len_ - at;
            if (n < writable) writable = n;
        }
        // A refused write is only remembered here; close() reports it, so callers of append need
        // no error check.
        if (writable > 0 && !out_.put(at, s, writable)) overrun_ = true;
        // Adds the full n even when less was written. With an empty area, max_len 12 and 20
        // characters, at most 8 are written but the count is 20, so close() refuses the element.
        count_ += n;
    }

    // Stores the element if it has characters; checks both limits first.
    SPF_errcode_t close(SPF_response_t *rp, const char *start, SPF_errcode_t big_err) {
        // Resetting the count lets the same object collect the next literal after a variable.
        size_t count = count_;
        count_ = 0;
        if (count == 0) return SPF_E_NONE;
        // Has to come before the header is built, where the count is narrowed to one byte.
        if (count > static_cast<size_t>(kMaxStringElement)) {
            return SPF_response_push_error_at(rp, SPF_E_STRING_TOO_LONG, nullptr, start,
                                              "String literal too long (%d chars, %d max)",
                                              static_cast<int>(count), kMaxStringElement);
        }
        // Elements start on 4-byte boundaries: 5 characters need 4 + 5 = 9 bytes and take 12, the
        // last 3 being padding.
        size_t size = align4(4 + count);
        if (out_.length + size > max_len_) {
            return push_too_long(rp, big_err, start, out_.length + 4 + count, max_len_);
        }
        uint8_t header[4] = {SPF_DATA_STRING, static_cast<uint8_t>(count), out_.fill, out_.fill};
        if (overrun_ || !out_.put(out_.length, header, 4) ||
            !out_.pad(out_.length + 4 + count, size - 4 - count)) {
            return push_overrun(rp);
        }
        // Moves only after header, text and padding are all in place, so a failed close leaves
        // this element outside the used length.
        out_.length += size;
        return SPF_E_NONE;
    }

  private:
    DataArea &out_;
    // Limit on the used length of the whole area, not on this one element.
    size_t max_len_;
    size_t count_ = 0;
    bool overrun_ = false;
};

bool var_only_in_modifiers(int kind) {
    return kind == SPF_VAR_C || kind == SPF_VAR_T || kind == SPF_VAR_R;
}

}  // namespace

// On entry *p_p stands just after "%{"; on success it moves past the closing '}', on failure it is
// left alone. The order is letter, digits, 'r', delimiters: "d2r.-}" gives SPF_VAR_D, keep_labels
// 2 and the reverse, dot and dash flags.
SPF_errcode_t SPF_c_parse_var(SPF_response_t *rp, SPF_data_var_t *var, const char **p_p,
                              const char **endp, bool is_mod) {
    const char *p = *p_p;
    const char *end = *endp;
    char shown[2];
    *var = SPF_data_var_t{};

    uint8_t flags = 0;
    char letter = p < end ? *p : '\0';
    if (is_upper(letter)) {
        flags |= SPF_VARF_URL_ENCODE;
        letter = to_lower(letter);
    }
    int kind = p < end ? var_kind(letter) : -1;
    // For an empty rest the message shows the character at *end, so end must point at a readable
    // byte, not just past the buffer.
    if (kind < 0) {
        return SPF_response_push_error_at(rp, SPF_E_BAD_VARIABLE, nullptr, p, "Unknown variable '%s'",
                                          one_char(p < end ? letter : *end, shown));
    }
    if (!is_mod && var_only_in_modifiers(kind)) {
        return SPF_response_push_error_at(rp, SPF_E_BAD_VARIABLE, nullptr, p,
                                          "'%c' macro is only valid in modifiers", letter);
    }
    p++;

    const char *digits = p;
    while (p < end && is_digit(*p)) p++;
    // Depth 0 is what is stored when no digits are given, so a written "0" is refused rather than
    // taken as "keep all". read_number returns limit + 1 for anything larger, which the range test
    // catches.
    unsigned depth = 0;
    if (p > digits) {
        depth = read_number(digits, p, kMaxKeepLabels);
        if (depth == 0 || depth > static_cast<unsigned>(kMaxKeepLabels)) {
            return SPF_response_push_error_at(rp, SPF_E_TRUNCATION_DEPTH, nullptr, digits,
                                              "Subdomain truncation depth too large");
        }
    }

    // Only the lower-case letter reverses; an 'R' falls through to the delimiter loop and is
    // refused there.
    if (p < end && *p == 'r') {
        flags |= SPF_VARF_REVERSE;
        p++;
    }
    // Dot is the default only when no delimiter is written. "%{d-}" gets the dash flag alone.
    if (p < end && *p == '}') {
        flags |= SPF_VARF_DOT;
        p++;
    } else {
        for (;;) {
            uint8_t bit = p < end ? delimiter_bit(*p) : 0;
            if (p < end && *p == '}') {
                p++;
                break;
            }
            // Reaching the end also leaves bit at 0, so an unclosed "%{d" stops here instead of
            // looping on.
            if (bit == 0) {
                return SPF_response_push_error_at(rp, SPF_E_BAD_DELIMITER, nullptr, p,
                                                  "Invalid delimiter '%s'", one_char(char_at(p, end), shown));
            }
            flags |= bit;
            p++;
        }
    }

    var->kind = static_cast<uint8_t>(kind);
    var->keep_labels = static_cast<uint8_t>(depth);
    var->flags = flags;
    *p_p = p;
    return SPF_E_NONE;
}

// Escapes are appended to the open literal, so "a%%b" becomes one string element "a%b"; only a
// macro variable splits the text into separate elements.
SPF_errcode_t SPF_c_compile_string(SPF_server_t *server, SPF_response_t *rp, DataArea &out,
                                   const char **startp, const char **endp, size_t max_len,
                                   SPF_errcode_t big_err, bool is_mod) {
    const char *start = *startp;
    const char *end = *endp;
    OpenString str(out, max_len);
    const char *p = start;

    while (p < end) {
        const void *pct = memchr(p, '%', static_cast<size_t>(end - p));
        const char *run_end = pct == nullptr ? end : static_cast<const char *>(pct);
        if (run_end > p) {
            int n = static_cast<int>(run_end - p);
            if (debug_on(server)) SPF_debug("Adding string literal (%d): '%*.*s'", n, n, n, p);
            str.append(p, static_cast<size_t>(run_end - p));
            p = run_end;
        }
        if (p >= end) break;

        // A '%' as the last character reads as '\0' here and takes the default branch.
        char next = p + 1 < end ? p[1] : '\0';
        switch (next) {
        case '%': str.append("%", 1); p += 2; break;
        case '_': str.append(" ", 1); p += 2; break;
        case '-': str.append("%20", 3); p += 2; break;
        case '{': {
            // The pending literal must be closed first: the variable is written at out.length,
            // where that literal's header belongs, and elements must follow the order of the text.
            SPF_errcode_t err = str.close(rp, start, big_err);
            if (err != SPF_E_NONE) return err;
            const char *q = p + 2;
            SPF_data_var_t var;
            err = SPF_c_parse_var(rp, &var, &q, &end, is_mod);
            if (err != SPF_E_NONE) return err;
            // The length advances by a fixed 4, so SPF_data_var_t has to be exactly that size.
            if (out.length + 4 > max_len) return push_too_long(rp, big_err, start, out.length + 4, max_len);
            if (!out.put(out.length, &var, sizeof var)) return push_overrun(rp);
            out.length += 4;
            p = q;
            break;
        }
        default:  // a lone '%' is ordinary text
            str.append("%", 1);
            p += 1;
            break;
        }
    }
    return str.close(rp, start, big_err);
}

// The suffix is cut off the end of the value but stored first. "example.com/24" gives a 4-byte
// CIDR element, then a string element of 4 + 11 bytes padded to 16, 20 in all.
SPF_errcode_t SPF_c_parse_domainspec(SPF_server_t *server, SPF_response_t *rp, DataArea &out,
                                     const char **startp, const char **endp, size_t max_len,
                                     SPF_errcode_t big_err, int cidr_mode, bool is_mod) {
    if (debug_on(server)) {
        static const char *const words[] = {"forbidden", "optional", "only"};
        SPF_debug("Parsing domainspec starting at %s, cidr is %s", *startp,
                  cidr_mode >= 0 && cidr_mode <= 2 ? words[cidr_mode] : "ERROR!");
    }
    const char *start = *startp;
    const char *end = *endp;

    if (cidr_mode == kCidrOptional || cidr_mode == kCidrOnly) {
        SPF_data_cidr_t cidr;
        SPF_errcode_t err = SPF_c_parse_cidr(rp, &cidr, &start, &end);
        if (err != SPF_E_NONE) return err;
        // A full-length prefix is stored as 0, so "/32" adds no element and compiles like a value
        // without a suffix.
        if (cidr.ip4_prefix != 0 || cidr.ip6_prefix != 0) {
            if (out.length + 4 > max_len) return push_too_long(rp, big_err, start, out.length + 4, max_len);
            if (!out.put(out.length, &cidr, sizeof cidr)) return push_overrun(rp);
            out.length += 4;
        }
    }
    // SPF_c_parse_cidr has already moved end back to the suffix, so whatever remains is text that
    // this mode does not allow.
    if (cidr_mode == kCidrOnly && start != end) {
        return SPF_response_push_error_at(rp, SPF_E_BAD_CIDR, nullptr, start,
                                          "Invalid CIDR after mechanism");
    }
    return SPF_c_compile_string(server, rp, out, &start, &end, max_len, big_err, is_mod);
}
