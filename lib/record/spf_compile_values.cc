/*
 * spf_compile_values: mechanism and modifier values: the optional
 * CIDR suffix, then literal text, escapes and macro variables.
 *
 * Owns: nothing; elements go into the caller's output area.
 * Trust: the value is record or explanation text from a stranger: any
 * length, any bytes. Every element is checked against its limit before it
 * is written, so no run of text can overrun the area.
 * Limits: kMaxStringElement, kMaxKeepLabels (kMaxKeepLabelsStored in the
 * RFC 7208 mode), and the data limit the caller gives (kMaxMechData or
 * kMaxModData).
 * Grammar: the library's own rules, or in the RFC 7208 mode the RFC's
 * domain-spec, macro-string and explain-string (section 12).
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

// A macro-literal of RFC 7208 7.1 (a visible character other than "%"),
// or a space in an explanation.
bool rfc_literal_char(char c, Grammar grammar) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 0x21 && u <= 0x7e && u != '%') || (u == ' ' && grammar == Grammar::kExplainString);
}

// RFC 7208 7.1 toplabel: letters and digits with at least one letter, or
// letters, digits and hyphens with a hyphen inside and none at either end.
bool rfc_toplabel(const char *s, size_t n) {
    bool letter = false;
    bool hyphen = false;
    for (size_t i = 0; i < n; i++) {
        if (is_alpha(s[i])) {
            letter = true;
        } else if (s[i] == '-') {
            hyphen = true;
        } else if (!is_digit(s[i])) {
            return false;
        }
    }
    if (n == 0) return false;
    if (!hyphen) return letter;
    return s[0] != '-' && s[n - 1] != '-';
}

// The end of a domain-spec (RFC 7208 7.1 domain-end): a macro-expand, or
// "." toplabel with an optional trailing ".". A trailing "." after a macro
// is accepted too (RFC 7208 7.3: trailing dots MUST be accepted). No label
// may be empty (RFC 7208 4.3). [start, end) has passed
// SPF_c_compile_string, so every '%' opens a well-formed escape or
// "%{...}".
SPF_errcode_t rfc_domain_end(SPF_response_t *rp, const char *start, const char *end) {
    const char *tail = start;  // the literal text after the last macro-expand
    bool label_open = false;   // something since the start or the last dot
    for (const char *p = start; p < end;) {
        if (*p == '%') {
            if (p + 1 < end && p[1] == '{') {
                const void *close = memchr(p, '}', static_cast<size_t>(end - p));
                p = close == nullptr ? end : static_cast<const char *>(close) + 1;
            } else {
                p += 2;
            }
            tail = p;
            label_open = true;
            continue;
        }
        if (*p == '.') {
            if (!label_open) {
                return SPF_response_push_error_at(rp, SPF_E_SYNTAX, nullptr, p,
                                                  "Empty label in domain-spec");
            }
            label_open = false;
        } else {
            label_open = true;
        }
        p++;
    }
    if (tail >= end || (tail + 1 == end && *tail == '.')) return SPF_E_NONE;
    const char *top_end = end[-1] == '.' ? end - 1 : end;
    const char *dot = top_end;
    while (dot > tail && dot[-1] != '.') dot--;
    if (dot == tail || !rfc_toplabel(dot, static_cast<size_t>(top_end - dot))) {
        return SPF_response_push_error_at(rp, SPF_E_BAD_TLD, nullptr, start,
                                          "Hostname has a missing or invalid TLD");
    }
    return SPF_E_NONE;
}

SPF_errcode_t push_overrun(SPF_response_t *rp) {
    return SPF_response_push_error(rp, SPF_E_INTERNAL, "Compiler output area overrun");
}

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

    void append(const char *s, size_t n) {
        size_t writable = 0;
        size_t at = out_.length + 4 + count_;
        if (count_ < static_cast<size_t>(kMaxStringElement) && at < max_len_) {
            writable = static_cast<size_t>(kMaxStringElement) - count_;
            if (max_len_ - at < writable) writable = max_len_ - at;
            if (n < writable) writable = n;
        }
        if (writable > 0 && !out_.put(at, s, writable)) overrun_ = true;
        count_ += n;
    }

    // Stores the element if it has characters; checks both limits first.
    SPF_errcode_t close(SPF_response_t *rp, const char *start, SPF_errcode_t big_err) {
        size_t count = count_;
        count_ = 0;
        if (count == 0) return SPF_E_NONE;
        if (count > static_cast<size_t>(kMaxStringElement)) {
            return SPF_response_push_error_at(rp, SPF_E_STRING_TOO_LONG, nullptr, start,
                                              "String literal too long (%d chars, %d max)",
                                              static_cast<int>(count), kMaxStringElement);
        }
        size_t size = align4(4 + count);
        if (out_.length + size > max_len_) {
            return push_too_long(rp, big_err, start, out_.length + 4 + count, max_len_);
        }
        uint8_t header[4] = {SPF_DATA_STRING, static_cast<uint8_t>(count), out_.fill, out_.fill};
        if (overrun_ || !out_.put(out_.length, header, 4) ||
            !out_.pad(out_.length + 4 + count, size - 4 - count)) {
            return push_overrun(rp);
        }
        out_.length += size;
        return SPF_E_NONE;
    }

  private:
    DataArea &out_;
    size_t max_len_;
    size_t count_ = 0;
    bool overrun_ = false;
};

bool var_only_in_modifiers(int kind) {
    return kind == SPF_VAR_C || kind == SPF_VAR_T || kind == SPF_VAR_R;
}

}  // namespace

namespace varden {

SPF_errcode_t rfc_check_macro_string(SPF_response_t *rp, const char *start, const char *end,
                                     bool is_mod, Grammar grammar) {
    for (const char *p = start; p < end;) {
        if (*p != '%') {
            if (!rfc_literal_char(*p, grammar)) {
                return SPF_response_push_error_at(rp, SPF_E_BAD_CHAR, nullptr, p,
                                                  "Invalid character in macro string");
            }
            p++;
            continue;
        }
        const char next = p + 1 < end ? p[1] : '\0';
        if (next == '%' || next == '_' || next == '-') {
            p += 2;
        } else if (next == '{') {
            const char *q = p + 2;
            SPF_data_var_t var;
            SPF_errcode_t err = SPF_c_parse_var(rp, &var, &q, &end, is_mod, grammar);
            if (err != SPF_E_NONE) return err;
            p = q;
        } else {
            // RFC 7208 7.3: a '%' not followed by '{', '%', '-' or '_'.
            char shown[2];
            return SPF_response_push_error_at(rp, SPF_E_BAD_ESCAPE, nullptr, p,
                                              "Invalid %%-escape character '%s'",
                                              one_char(next, shown));
        }
    }
    return SPF_E_NONE;
}

}  // namespace varden

SPF_errcode_t SPF_c_parse_var(SPF_response_t *rp, SPF_data_var_t *var, const char **p_p,
                              const char **endp, bool is_mod, Grammar grammar) {
    const char *p = *p_p;
    const char *end = *endp;
    const ValueSyntax &syntax = value_syntax(grammar);
    char shown[2];
    *var = SPF_data_var_t{};
    uint8_t flags = 0;
    uint8_t flags2 = 0;
    char letter = p < end ? *p : '\0';
    if (is_upper(letter)) {
        flags |= SPF_VARF_URL_ENCODE;
        letter = to_lower(letter);
    }
    int kind = p < end ? var_kind(letter) : -1;
    if (kind < 0) {
        return SPF_response_push_error_at(rp, SPF_E_BAD_VARIABLE, nullptr, p, "Unknown variable '%s'",
                                          one_char(p < end ? letter : *end, shown));
    }
    if (!is_mod && var_only_in_modifiers(kind)) {
        // RFC 7208 7.2: "c", "r" and "t" belong to explanation texts.
        return SPF_response_push_error_at(rp, SPF_E_BAD_VARIABLE, nullptr, p,
                                          "'%c' macro is only valid in %s", letter,
                                          syntax.c_r_t_home);
    }
    p++;
    const char *digits = p;
    while (p < end && is_digit(*p)) p++;
    unsigned depth = 0;
    if (p > digits) {
        // A larger depth than the syntax stores is an error, or keeps all
        // labels (no name has more labels than the largest stored depth).
        const unsigned max = static_cast<unsigned>(syntax.max_keep_labels);
        depth = read_number(digits, p, max);
        if (depth == 0) {
            return SPF_response_push_error_at(rp, SPF_E_TRUNCATION_DEPTH, nullptr, digits, "%s",
                                              syntax.zero_depth_text);
        }
        if (depth > max && syntax.too_deep_text != nullptr) {
            return SPF_response_push_error_at(rp, SPF_E_TRUNCATION_DEPTH, nullptr, digits, "%s",
                                              syntax.too_deep_text);
        }
        if (depth > max) depth = max;
    }

    if (p < end && (*p == 'r' || (syntax.reverse_any_case && *p == 'R'))) {
        flags |= SPF_VARF_REVERSE;
        p++;
    }
    if (p < end && *p == '}') {
        flags |= SPF_VARF_DOT;
        p++;
    } else {
        for (;;) {
            if (p < end && *p == '}') {
                p++;
                break;
            }
            const bool known = p < end && syntax.delimiter(*p, flags, flags2);
            if (!known) {
                return SPF_response_push_error_at(rp, SPF_E_BAD_DELIMITER, nullptr, p,
                                                  "Invalid delimiter '%s'", one_char(char_at(p, end), shown));
            }
            p++;
        }
    }

    var->kind = static_cast<uint8_t>(kind);
    var->keep_labels = static_cast<uint8_t>(depth);
    var->flags = flags;
    var->unused = flags2;
    *p_p = p;
    return SPF_E_NONE;
}

SPF_errcode_t SPF_c_compile_string(SPF_server_t *server, SPF_response_t *rp, DataArea &out,
                                   const char **startp, const char **endp, size_t max_len,
                                   SPF_errcode_t big_err, bool is_mod, Grammar grammar) {
    const char *start = *startp;
    const char *end = *endp;
    if (value_syntax(grammar).literals_checked) {
        SPF_errcode_t err = rfc_check_macro_string(rp, start, end, is_mod, grammar);
        if (err != SPF_E_NONE) return err;
    }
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

        char next = p + 1 < end ? p[1] : '\0';
        switch (next) {
        case '%': str.append("%", 1); p += 2; break;
        case '_': str.append(" ", 1); p += 2; break;
        case '-': str.append("%20", 3); p += 2; break;
        case '{': {
            SPF_errcode_t err = str.close(rp, start, big_err);
            if (err != SPF_E_NONE) return err;
            const char *q = p + 2;
            SPF_data_var_t var;
            err = SPF_c_parse_var(rp, &var, &q, &end, is_mod, grammar);
            if (err != SPF_E_NONE) return err;
            if (out.length + 4 > max_len) return push_too_long(rp, big_err, start, out.length + 4, max_len);
            if (!out.put(out.length, &var, sizeof var)) return push_overrun(rp);
            out.length += 4;
            p = q;
            break;
        }
        default:  // a lone '%' is ordinary text (never in the RFC grammar)
            str.append("%", 1);
            p += 1;
            break;
        }
    }
    return str.close(rp, start, big_err);
}

SPF_errcode_t SPF_c_parse_domainspec(SPF_server_t *server, SPF_response_t *rp, DataArea &out,
                                     const char **startp, const char **endp, size_t max_len,
                                     SPF_errcode_t big_err, int cidr_mode, bool is_mod,
                                     Grammar grammar) {
    if (debug_on(server)) {
        static const char *const words[] = {"forbidden", "optional", "only"};
        SPF_debug("Parsing domainspec starting at %s, cidr is %s", *startp,
                  cidr_mode >= 0 && cidr_mode <= 2 ? words[cidr_mode] : "ERROR!");
    }
    const char *start = *startp;
    const char *end = *endp;

    if (cidr_mode == kCidrOptional || cidr_mode == kCidrOnly) {
        SPF_data_cidr_t cidr;
        SPF_errcode_t err = SPF_c_parse_cidr(rp, &cidr, &start, &end, grammar);
        if (err != SPF_E_NONE) return err;
        if (cidr.ip4_prefix != 0 || cidr.ip6_prefix != 0) {
            if (out.length + 4 > max_len) return push_too_long(rp, big_err, start, out.length + 4, max_len);
            if (!out.put(out.length, &cidr, sizeof cidr)) return push_overrun(rp);
            out.length += 4;
        }
    }
    if (cidr_mode == kCidrOnly && start != end) {
        return SPF_response_push_error_at(rp, SPF_E_BAD_CIDR, nullptr, start,
                                          "Invalid CIDR after mechanism");
    }
    // A value given after ':' or '=' must name something (RFC 7208 12:
    // domain-spec is not optional where it follows them).
    const bool domain_spec = grammar == Grammar::kDomainSpec && cidr_mode != kCidrOnly;
    if (domain_spec && start == end) {
        return SPF_response_push_error_at(rp, SPF_E_MISSING_OPTION, nullptr, start,
                                          "Empty domain-spec");
    }
    SPF_errcode_t err = SPF_c_compile_string(server, rp, out, &start, &end, max_len, big_err,
                                             is_mod, grammar);
    if (err != SPF_E_NONE || !domain_spec) return err;
    return rfc_domain_end(rp, start, end);
}
