/*
 * spf_compile: from "v=spf1" record text and explanation text to the
 * compiled form.
 *
 * What it does: the version check, the term loop (prefixes, names,
 * modifiers, mechanisms), values and CIDR suffixes, literal text, escapes
 * and macro variables, address literals, appending elements to the blocks,
 * and the warning pass over the finished record. SPF_compile_macro compiles
 * a stand-alone explanation text.
 * Owns: nothing between calls. The record it returns and the macro it
 * makes belong to the caller; messages go into the caller's response.
 * Trust: every text is from a stranger (DNS, a command line, a daemon
 * request): any length, any bytes. Each element is built in a fixed staging
 * area whose limits are tested before a byte is written, so no input can
 * overrun it; a term that fails leaves the record as it was.
 * Limits: kMaxMechData and kMaxModData (data bytes of one element),
 * kMaxMechBlock and kMaxModBlock (when a block takes no further element),
 * kMaxModNameLength, kMaxStringElement, kMaxKeepLabels, kMaxIp4Prefix,
 * kMaxIp6Prefix, kMaxIp4Text, kMaxIp6Text, kCompileStagingArea.
 * Errors: problems never stop the compilation; each is pushed to the
 * response (error or warning) and the term is left out. The result is the
 * code of the first error in the response. Running out of memory pushes
 * SPF_E_NO_MEMORY and keeps the record consistent. NULL required arguments
 * go to the error channel.
 */
#include "record/spf_compile.h"

#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "record/spf_walk.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

const SPF_mech_spec_t SPF_mech_specs[10] = {
    {0, 0, varden::kValueForbidden, varden::kCidrForbidden},
    {SPF_MECH_A, 1, varden::kValueOptional, varden::kCidrOptional},
    {SPF_MECH_MX, 1, varden::kValueOptional, varden::kCidrOptional},
    {SPF_MECH_PTR, 1, varden::kValueOptional, varden::kCidrForbidden},
    {SPF_MECH_INCLUDE, 1, varden::kValueRequired, varden::kCidrForbidden},
    {SPF_MECH_IP4, 0, varden::kValueRequired, varden::kCidrOptional},
    {SPF_MECH_IP6, 0, varden::kValueRequired, varden::kCidrOptional},
    {SPF_MECH_EXISTS, 1, varden::kValueRequired, varden::kCidrForbidden},
    {SPF_MECH_ALL, 0, varden::kValueForbidden, varden::kCidrForbidden},
    {SPF_MECH_REDIRECT, 1, varden::kValueRequired, varden::kCidrForbidden},
};

namespace varden {
void *(*compile_realloc)(void *ptr, size_t size) = realloc;
}

namespace {

using namespace varden;

bool debug_on(const SPF_server_t *s) { return s != nullptr && s->debug != 0; }

// Character classes of the C locale, whatever locale the process runs in,
// read from one table.
enum : uint8_t { kClassAlpha = 1, kClassDigit = 2, kClassNameExtra = 4, kClassPunct = 8 };

struct CharClasses {
    uint8_t of[256];
    constexpr CharClasses() : of() {
        for (int c = 0x21; c <= 0x7e; c++) of[c] = kClassPunct;
        for (int c = '0'; c <= '9'; c++) of[c] = kClassDigit;
        for (int c = 'a'; c <= 'z'; c++) of[c] = kClassAlpha;
        for (int c = 'A'; c <= 'Z'; c++) of[c] = kClassAlpha;
        of[static_cast<unsigned char>('_')] |= kClassNameExtra;
        of[static_cast<unsigned char>('-')] |= kClassNameExtra;
    }
};
constexpr CharClasses kClasses;

uint8_t char_class(char c) { return kClasses.of[static_cast<unsigned char>(c)]; }
bool is_digit(char c) { return char_class(c) & kClassDigit; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_alpha(char c) { return char_class(c) & kClassAlpha; }
bool is_punct(char c) { return char_class(c) & kClassPunct; }
bool is_name_char(char c) { return char_class(c) & (kClassAlpha | kClassDigit | kClassNameExtra); }
char to_lower(char c) { return is_upper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }

// A character as a message shows it; the end of the text reads "\0".
const char *one_char(char c, char (&buf)[2]) {
    if (c == '\0') return "\\0";
    buf[0] = c;
    buf[1] = '\0';
    return buf;
}

// The character a message names at p: inside the value the character
// itself, at its end the terminator there (a space, a '/' of a CIDR
// suffix, or the end of the text).
char char_at(const char *p, const char *end) { return p < end ? *p : *end; }

// Decimal digits from p to end; any value above cap reads as cap + 1, so no
// run of digits can overflow.
unsigned read_number(const char *p, const char *end, unsigned cap) {
    unsigned v = 0;
    for (; p < end && is_digit(*p); p++) {
        if (v <= cap) v = v * 10 + static_cast<unsigned>(*p - '0');
    }
    return v > cap ? cap + 1 : v;
}

// A CIDR length from the digits after `slash` up to end: 1 to the family's
// maximum, the maximum itself stored as 0 ("whole address").
SPF_errcode_t cidr_length(SPF_response_t *rp, const char *slash, const char *end, bool v4,
                          unsigned *stored) {
    const unsigned max = v4 ? kMaxIp4Prefix : kMaxIp6Prefix;
    unsigned v = read_number(slash + 1, end, max);
    if (v > max) {
        return SPF_response_push_error_at(rp, SPF_E_BAD_CIDR, nullptr, slash,
                v4 ? "Invalid IPv4 CIDR netmask (>32)" : "Invalid IPv6 CIDR netmask (>128)");
    }
    if (v == 0) {
        return SPF_response_push_error_at(rp, SPF_E_BAD_CIDR, nullptr, slash,
                v4 ? "Invalid IPv4 CIDR netmask (=0)" : "Invalid IPv6 CIDR netmask (=0)");
    }
    *stored = v == max ? 0 : v;
    return SPF_E_NONE;
}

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

// Compares n characters without regard to ASCII case; `lower` is in
// lower case already.
bool equals_lower(const char *s, const char *lower, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (to_lower(s[i]) != lower[i]) return false;
    }
    return true;
}

// Mechanism type of a name (case ignored, exact length), 0 for none.
int mech_type_of(const char *name, size_t len) {
    static const struct {
        const char *word;
        int type;
    } by_length[9][3] = {
        {},
        {{"a", SPF_MECH_A}},
        {{"mx", SPF_MECH_MX}},
        {{"ptr", SPF_MECH_PTR}, {"ip4", SPF_MECH_IP4}, {"ip6", SPF_MECH_IP6}},
        {},
        {},
        {{"exists", SPF_MECH_EXISTS}},
        {{"include", SPF_MECH_INCLUDE}},
        {{"redirect", SPF_MECH_REDIRECT}},
    };
    if (len == 3 && equals_lower(name, "all", 3)) return SPF_MECH_ALL;
    if (len >= 9) return 0;
    for (const auto &n : by_length[len]) {
        if (n.word != nullptr && equals_lower(name, n.word, len)) return n.type;
    }
    return 0;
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

// Appends one finished element to a block, growing it to a quarter more
// than needed so that appending stays amortised constant. When memory runs
// out the block keeps what it held.
SPF_errcode_t block_append(SPF_response_t *rp, unsigned char *&block, int &capacity, int &used,
                           uint8_t &count, const uint8_t *element, size_t n) {
    size_t needed = static_cast<size_t>(used) + n;
    if (needed > static_cast<size_t>(capacity)) {
        size_t want = needed + needed / 4;
        void *grown = compile_realloc(block, want);
        if (grown == nullptr) {
            return SPF_response_push_error(rp, SPF_E_NO_MEMORY, "%s", SPF_errcode_text(SPF_E_NO_MEMORY));
        }
        block = static_cast<unsigned char *>(grown);
        capacity = static_cast<int>(want);
    }
    memcpy(block + used, element, n);
    used = static_cast<int>(needed);
    count++;
    return SPF_E_NONE;
}

// Both address literals: optional "/len" suffix, then the address text.
SPF_errcode_t parse_ip(SPF_response_t *rp, uint8_t *header, const char *colon,
                       const char *term_end, int family) {
    const bool v4 = family == AF_INET;
    const size_t max_text = v4 ? kMaxIp4Text : kMaxIp6Text;
    const char *lit = colon + 1;
    const char *end = term_end;

    unsigned prefix = 0;
    if (const char *digits = cidr_suffix_digits(lit, end)) {
        SPF_errcode_t err = cidr_length(rp, digits - 1, end, v4, &prefix);
        if (err != SPF_E_NONE) return err;
        end = digits - 1;
    }

    const SPF_errcode_t bad = v4 ? SPF_E_BAD_IP4 : SPF_E_BAD_IP6;
    size_t n = static_cast<size_t>(end - lit);
    char text[kMaxIp6Text + 1];
    if (n > max_text) return SPF_response_push_error_at(rp, bad, nullptr, lit, "%s", SPF_errcode_text(bad));
    memcpy(text, lit, n);
    text[n] = '\0';
    if (inet_pton(family, text, header + 4) != 1) {
        return SPF_response_push_error_at(rp, bad, nullptr, lit, "%s", SPF_errcode_text(bad));
    }
    uint16_t length = static_cast<uint16_t>(prefix);
    memcpy(header + 2, &length, sizeof length);
    return SPF_E_NONE;
}

bool var_only_in_modifiers(int kind) {
    return kind == SPF_VAR_C || kind == SPF_VAR_T || kind == SPF_VAR_R;
}

// The term loop and everything after it; the arguments are checked.
SPF_errcode_t compile_record(SPF_server_t *server, SPF_response_t *rp, SPF_record_t **recordp,
                             const char *text) {
    if (debug_on(server)) SPF_debug("Compiling record %s", text);
    *recordp = nullptr;

    if (strncmp(text, "v=spf1", 6) != 0) {
        return SPF_response_push_error_at(rp, SPF_E_NO_RECORD, nullptr, text,
                                          "Could not find a valid SPF record");
    }
    if (text[6] != '\0' && text[6] != ' ') {
        return SPF_response_push_error_at(rp, SPF_E_NO_RECORD, nullptr, text + 6,
                                          "Could not find a valid SPF record");
    }

    SPF_record_t *record = SPF_record_new(server, text);
    if (record == nullptr) return SPF_response_push_error(rp, SPF_E_NO_MEMORY, "%s", SPF_errcode_text(SPF_E_NO_MEMORY));
    record->version = 1;
    *recordp = record;

    const char *p = text + 6;
    for (;;) {
        while (*p == ' ') p++;
        if (*p == '\0') break;

        int prefix = SPF_RESULT_UNKNOWN;
        switch (*p) {
        case '+': prefix = SPF_RESULT_PASS; break;
        case '-': prefix = SPF_RESULT_FAIL; break;
        case '~': prefix = SPF_RESULT_SOFTFAIL; break;
        case '?': prefix = SPF_RESULT_NEUTRAL; break;
        default: break;
        }
        if (prefix != SPF_RESULT_UNKNOWN) {
            p++;
        } else {
            while (is_punct(*p)) {
                SPF_response_push_error_at(rp, SPF_E_BAD_PREFIX, nullptr, p, "Invalid prefix '%c'", *p);
                p++;
            }
        }

        const char *term_end = p + strcspn(p, " ");
        if (!is_alpha(*p)) {
            SPF_response_push_error_at(rp, SPF_E_BAD_CHAR, nullptr, p,
                                       "Invalid character at start of mechanism");
            p = term_end;
            continue;
        }
        const char *name = p;
        while (is_name_char(*p)) p++;
        size_t name_len = static_cast<size_t>(p - name);
        if (debug_on(server)) SPF_debug("Name starts at  %s", name);

        const char *c = p;
        if (*c == '=') {
            if (prefix != SPF_RESULT_UNKNOWN) {
                SPF_response_push_error_at(rp, SPF_E_MODIFIER_PREFIX, nullptr, name,
                                           "Modifiers may not have prefixes");
            }
            if (name_len == 8 && equals_lower(name, "redirect", 8)) {
                prefix = SPF_RESULT_PASS;  // redirect= is a mechanism without a prefix
            } else {
                SPF_c_mod_add(server, record, rp, name, name_len, c + 1, term_end);
                p = term_end;
                continue;
            }
        } else if (*c != ':' && *c != '/' && *c != ' ' && *c != '\0') {
            // Reported here, and the mechanism still goes on to be read, so
            // the character is also named after the mechanism it follows.
            SPF_response_push_error_at(rp, SPF_E_BAD_CHAR, nullptr, c,
                                       "Invalid character in middle of mechanism");
        }
        if (prefix == SPF_RESULT_UNKNOWN) prefix = SPF_RESULT_PASS;

        int type = mech_type_of(name, name_len);
        if (type == 0) {
            SPF_response_push_error_at(rp, SPF_E_UNKNOWN_MECHANISM, nullptr, name,
                                       "Unknown mechanism found");
        } else {
            if (debug_on(server)) SPF_debug("Adding mechanism type %d", type);
            SPF_c_mech_add(server, record, rp, &SPF_mech_specs[type], prefix, c, term_end);
        }
        p = term_end;
    }

    SPF_c_check_record(server, rp, record);

    if (SPF_response_error_count(rp) == 0) return SPF_E_NONE;
    int n = SPF_response_message_count(rp);
    for (int i = 0; i < n; i++) {
        SPF_error_t *e = SPF_response_get_message(rp, i);
        if (SPF_error_is_error(e)) return SPF_error_get_code(e);
    }
    return SPF_response_push_error(rp, SPF_E_INTERNAL, "Response has errors but can't find one!");
}

SPF_errcode_t compile_macro(SPF_server_t *server, SPF_response_t *rp, SPF_macro_t **macrop,
                            const char *text) {
    uint8_t area[data_area_size(kMaxModData)] = {};
    DataArea out{area, sizeof area, 0, 0};
    const char *start = text;
    const char *end = text + strlen(text);
    SPF_errcode_t err = SPF_c_compile_string(server, rp, out, &start, &end, kMaxModData,
                                             SPF_E_TOO_MANY_MODIFIERS, true);
    if (err != SPF_E_NONE) return err;
    auto *macro = static_cast<SPF_macro_t *>(compile_realloc(nullptr, sizeof(SPF_macro_t) + out.length));
    if (macro == nullptr) {
        return SPF_response_push_error(rp, SPF_E_NO_MEMORY, "%s", SPF_errcode_text(SPF_E_NO_MEMORY));
    }
    macro->length = static_cast<uint32_t>(out.length);
    if (out.length > 0) memcpy(macro->data, area, out.length);
    *macrop = macro;
    return SPF_E_NONE;
}

}  // namespace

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
    unsigned depth = 0;
    if (p > digits) {
        depth = read_number(digits, p, kMaxKeepLabels);
        if (depth == 0 || depth > static_cast<unsigned>(kMaxKeepLabels)) {
            return SPF_response_push_error_at(rp, SPF_E_TRUNCATION_DEPTH, nullptr, digits,
                                              "Subdomain truncation depth too large");
        }
    }

    if (p < end && *p == 'r') {
        flags |= SPF_VARF_REVERSE;
        p++;
    }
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
            err = SPF_c_parse_var(rp, &var, &q, &end, is_mod);
            if (err != SPF_E_NONE) return err;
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

SPF_errcode_t SPF_c_parse_cidr(SPF_response_t *rp, SPF_data_cidr_t *cidr, const char **startp,
                               const char **endp) {
    const char *start = *startp;
    const char *end = *endp;
    *cidr = SPF_data_cidr_t{};
    cidr->kind = SPF_DATA_CIDR;

    const char *digits = cidr_suffix_digits(start, end);
    if (digits == nullptr) return SPF_E_NONE;
    const char *slash = digits - 1;
    unsigned v = 0;

    if (slash > start && slash[-1] == '/') {
        SPF_errcode_t err = cidr_length(rp, slash, end, false, &v);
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

    SPF_errcode_t err = cidr_length(rp, slash, end, true, &v);
    if (err != SPF_E_NONE) return err;
    cidr->ip4_prefix = static_cast<uint8_t>(v);
    *endp = slash;
    return SPF_E_NONE;
}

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
    return SPF_c_compile_string(server, rp, out, &start, &end, max_len, big_err, is_mod);
}

SPF_errcode_t SPF_c_parse_ip4(SPF_response_t *rp, uint8_t *header, const char *colon,
                              const char *term_end) {
    return parse_ip(rp, header, colon, term_end, AF_INET);
}

SPF_errcode_t SPF_c_parse_ip6(SPF_response_t *rp, uint8_t *header, const char *colon,
                              const char *term_end) {
    return parse_ip(rp, header, colon, term_end, AF_INET6);
}

SPF_errcode_t SPF_c_mech_add(SPF_server_t *server, SPF_record_t *record, SPF_response_t *rp,
                             const SPF_mech_spec_t *mech_spec, int prefix, const char *c,
                             const char *term_end) {
    if (debug_on(server)) SPF_debug("SPF_c_mech_add: type=%d, value=%s", mech_spec->type, c);

    // Each element writes its padding with the fill byte as it closes, so
    // the stored bytes are the same as if the area had been filled first.
    alignas(4) uint8_t staging[kCompileStagingArea];
    staging[0] = static_cast<uint8_t>(prefix);
    staging[1] = mech_spec->type;
    staging[2] = 0;
    staging[3] = 0;

    if (record->mechs_length + 4 > kMaxMechBlock) {
        return SPF_response_push_error(rp, SPF_E_TOO_MANY_MECHANISMS, "%s",
                                       SPF_errcode_text(SPF_E_TOO_MANY_MECHANISMS));
    }

    SPF_errcode_t err = SPF_E_NONE;
    size_t data_len = 0;
    if (mech_spec->type == SPF_MECH_IP4 || mech_spec->type == SPF_MECH_IP6) {
        if (*c != ':') {
            err = SPF_response_push_error_at(rp, SPF_E_MISSING_OPTION, nullptr, c,
                                             "Mechanism requires a value.");
        } else if (mech_spec->type == SPF_MECH_IP4) {
            err = SPF_c_parse_ip4(rp, staging, c, term_end);
        } else {
            err = SPF_c_parse_ip6(rp, staging, c, term_end);
        }
        data_len = mech_data_len(mech_spec->type, 0);
    } else {
        DataArea out{staging + 4, sizeof staging - 4, 0, kMechFill};
        const bool required = mech_spec->value_rule == kValueRequired;
        if (*c == ':' || *c == '=') {
            const char *value = c + 1;
            if (mech_spec->value_rule == kValueForbidden) {
                err = SPF_response_push_error_at(rp, SPF_E_BAD_OPTION, nullptr, c,
                                                 "Mechanism does not permit a value.");
            } else if (required && value == term_end) {
                // "include:" names nothing, just like "include".
                err = SPF_response_push_error_at(rp, SPF_E_MISSING_OPTION, nullptr, c,
                                                 "Mechanism requires a value.");
            } else {
                err = SPF_c_parse_domainspec(server, rp, out, &value, &term_end, kMaxMechData,
                                             SPF_E_TOO_MANY_MECHANISMS, mech_spec->cidr_rule, false);
            }
        } else if (*c == '/') {
            if (required) {
                err = SPF_response_push_error_at(rp, SPF_E_MISSING_OPTION, nullptr, c,
                                                 "Mechanism requires a value.");
            } else if (mech_spec->cidr_rule == kCidrForbidden) {
                err = SPF_response_push_error_at(rp, SPF_E_BAD_CIDR, nullptr, c,
                                                 "Mechanism does not permit a CIDR.");
            } else {
                const char *value = c;
                err = SPF_c_parse_domainspec(server, rp, out, &value, &term_end, kMaxMechData,
                                             SPF_E_TOO_MANY_MECHANISMS, kCidrOnly, false);
            }
        } else if (*c == ' ' || *c == '\0') {
            if (required) {
                err = SPF_response_push_error_at(rp, SPF_E_MISSING_OPTION, nullptr, c,
                                                 "Mechanism requires a value.");
            }
        } else {
            err = SPF_response_push_error_at(rp, SPF_E_SYNTAX, nullptr, c,
                                             "Unknown character '%c' after mechanism.", *c);
        }
        data_len = out.length;
        uint16_t length = static_cast<uint16_t>(data_len);
        memcpy(staging + 2, &length, sizeof length);
    }
    if (err != SPF_E_NONE) return err;

    err = block_append(rp, record->mechs, record->mechs_capacity, record->mechs_length,
                       record->mech_count, staging, 4 + data_len);
    if (err == SPF_E_NONE && mech_spec->is_dns) record->dns_mech_count++;
    return err;
}

SPF_errcode_t SPF_c_mod_add(SPF_server_t *server, SPF_record_t *record, SPF_response_t *rp,
                            const char *name, size_t name_len, const char *value,
                            const char *term_end) {
    if (name_len > static_cast<size_t>(kMaxModNameLength) ||
        static_cast<size_t>(record->mods_length) + align4(4 + name_len) >
                static_cast<size_t>(kMaxModBlock)) {
        return SPF_response_push_error(rp, SPF_E_TOO_MANY_MODIFIERS, "%s",
                                       SPF_errcode_text(SPF_E_TOO_MANY_MODIFIERS));
    }

    alignas(4) uint8_t staging[kCompileStagingArea];
    const size_t data_off = 4 + align4(name_len);
    uint16_t header[2] = {static_cast<uint16_t>(name_len), 0};
    memcpy(staging, header, sizeof header);
    memcpy(staging + 4, name, name_len);
    memset(staging + 4 + name_len, kModFill, data_off - 4 - name_len);

    DataArea out{staging + data_off, sizeof staging - data_off, 0, kModFill};
    SPF_errcode_t err = SPF_c_parse_domainspec(server, rp, out, &value, &term_end, kMaxModData,
                                               SPF_E_TOO_MANY_MODIFIERS, kCidrForbidden, true);
    header[1] = static_cast<uint16_t>(out.length);
    memcpy(staging, header, sizeof header);
    if (err != SPF_E_NONE) return err;

    return block_append(rp, record->mods, record->mods_capacity, record->mods_length,
                        record->mod_count, staging, data_off + out.length);
}

SPF_errcode_t SPF_c_check_record(SPF_server_t *, SPF_response_t *rp, SPF_record_t *record) {
    MechWalker walk(record);
    MechView m;
    while (walk.next(m)) {
        if ((m.type == SPF_MECH_ALL || m.type == SPF_MECH_REDIRECT) &&
            m.index != record->mech_count - 1) {
            SPF_response_push_warning(rp, SPF_E_AFTER_ALL,
                    "Mechanisms found after the \"all:\" mechanism will be ignored.");
        }
        if (m.type == SPF_MECH_IP4 || m.type == SPF_MECH_IP6 || m.data_len == 0) continue;

        // Does the data describe a host name with a plausible top-level
        // label? Variables that stand for addresses or local parts give
        // neither; those that stand for domains give both.
        DataWalker data(m.data, m.data_len);
        DataView d;
        bool first = true;
        bool any = false;
        bool has_name = false;
        bool tld_ok = false;
        while (data.next(d)) {
            if (first && d.kind == SPF_DATA_CIDR) {
                first = false;
                continue;
            }
            first = false;
            any = true;
            if (d.kind == SPF_DATA_CIDR) {
                SPF_error("Multiple CIDR parameters found");
            } else if (d.kind == SPF_VAR_L || d.kind == SPF_VAR_I || d.kind == SPF_VAR_C) {
                tld_ok = false;
            } else if (d.is_var()) {
                has_name = true;
                tld_ok = true;
            } else if (d.kind == SPF_DATA_STRING) {
                tld_ok = false;
                for (size_t i = 0; i < d.length; i++) {
                    char ch = d.chars[i];
                    if (!is_digit(ch) && ch != '.' && ch != ':') has_name = true;
                    if (ch == '.') {
                        tld_ok = true;
                    } else if (!is_alpha(ch)) {
                        tld_ok = false;
                    }
                }
            }
        }
        if (!any) continue;
        if (!has_name) {
            SPF_response_push_warning(rp, SPF_E_HOST_IS_IP, "Invalid hostname (an IP address?)");
        } else if (!tld_ok) {
            SPF_response_push_warning(rp, SPF_E_BAD_TLD, "Hostname has a missing or invalid TLD");
        }
    }
    return SPF_E_NONE;
}

extern "C" {

SPF_errcode_t SPF_compile_record(SPF_server_t *spf_server, SPF_response_t *spf_response,
                                 SPF_record_t **spf_recordp, const char *record) {
    SPF_ASSERT_NOTNULL(spf_server);
    SPF_ASSERT_NOTNULL(spf_recordp);
    SPF_ASSERT_NOTNULL(record);
    SPF_ASSERT_NOTNULL(spf_response);
    return varden::guard([&] { return compile_record(spf_server, spf_response, spf_recordp, record); });
}

SPF_errcode_t SPF_compile_macro(SPF_server_t *spf_server, SPF_response_t *spf_response,
                                SPF_macro_t **spf_macrop, const char *text) {
    SPF_ASSERT_NOTNULL(spf_response);
    SPF_ASSERT_NOTNULL(spf_macrop);
    SPF_ASSERT_NOTNULL(text);
    return varden::guard([&] { return compile_macro(spf_server, spf_response, spf_macrop, text); });
}

}  // extern "C"
