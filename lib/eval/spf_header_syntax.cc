/*
 * spf_header_syntax: how stranger texts may stand in a message header.
 *
 * What it does: see spf_header_syntax.h.
 * Owns: nothing.
 * Trust: values and comment texts of any bytes; every byte is classified
 * by an explicit table of the C locale's ASCII ranges, never by the
 * process locale.
 * Limits: none.
 * Errors: none.
 */
#include "eval/spf_header_syntax.h"

#include <string.h>

namespace varden {
namespace {

// The length of the well-formed UTF-8 sequence (RFC 3629 4: no overlong
// form, no surrogate, nothing above U+10FFFF) of 2 to 4 bytes that starts
// p (n bytes left); 0 when none starts there.
size_t utf8_sequence(const unsigned char *p, size_t n) {
    const unsigned char c = p[0];
    size_t len;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) low = 0xa0;
        if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (n < len || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < len; ++i)
        if ((p[i] & 0xc0) != 0x80) return 0;
    return len;
}

// The byte of US-ASCII as the finished header shows it (see the contract).
unsigned char shown_ascii(unsigned char c, HeaderBytes rule) {
    switch (rule) {
    case HeaderBytes::kLineBreaks: return c == '\r' || c == '\n' ? '?' : c;
    case HeaderBytes::kControlsAndStrayBytes:
        return (c < 0x20 && c != '\t') || c == 0x7f ? '?' : c;
    case HeaderBytes::kPrintable: return c < 0x20 || c > 0x7e ? '?' : c;
    }
    return c;
}

// Shows the n bytes at p as the finished header does, in place: each byte
// the rule names becomes one "?", so the length stays.
void show_bytes(unsigned char *p, size_t n, HeaderBytes rule) {
    for (size_t i = 0; i < n;) {
        if (p[i] < 0x80 || rule == HeaderBytes::kPrintable) {
            p[i] = shown_ascii(p[i], rule);
            ++i;
            continue;
        }
        if (rule != HeaderBytes::kControlsAndStrayBytes) {
            ++i;
            continue;
        }
        const size_t len = utf8_sequence(p + i, n - i);
        if (len == 0) {
            p[i++] = '?';
        } else {
            i += len;
        }
    }
}

// A copy of s as the finished header shows it.
std::string shown_copy(std::string_view s, HeaderBytes rule) {
    std::string out(s);
    show_bytes(reinterpret_cast<unsigned char *>(&out[0]), out.size(), rule);
    return out;
}

bool is_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 5322 atext, widened by RFC 6532 to the bytes of UTF-8 sequences.
bool is_atext(unsigned char c) {
    return is_alnum(c) || c >= 0x80 || (c != '\0' && strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

// RFC 2045 token: printable US-ASCII except the tspecials.
bool is_token_byte(unsigned char c) {
    return c > 0x20 && c < 0x7f && strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// RFC 5322 dot-atom-text: atoms of atext joined by single dots (of a
// text as the header shows it, as are the forms below).
bool is_dot_atom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    unsigned char prev = 0;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '.') {
            if (prev == '.') return false;
        } else if (!is_atext(c)) {
            return false;
        }
        prev = c;
    }
    return true;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char ch : s)
        if (!is_token_byte(static_cast<unsigned char>(ch))) return false;
    return true;
}

// local "@" domain, both dot-atoms ("@" is no atext, so there is one).
bool is_dot_atom_address(std::string_view s) {
    size_t at = s.find('@');
    if (at == std::string_view::npos) return false;
    return is_dot_atom(s.substr(0, at)) && is_dot_atom(s.substr(at + 1));
}

// Appends s with each byte of `special` preceded by a backslash.
void append_escaped(std::string &out, std::string_view s, const char *special) {
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\0' || strchr(special, s[i]) == nullptr) continue;
        out.append(s, run, i - run);
        out.push_back('\\');
        run = i;
    }
    out.append(s, run, std::string_view::npos);
}

}  // namespace

void header_show(char *text, HeaderBytes shown) {
    show_bytes(reinterpret_cast<unsigned char *>(text), strlen(text), shown);
}

bool header_value_plain(std::string_view value, HeaderValue form, HeaderBytes shown) {
    const std::string v = shown_copy(value, shown);
    switch (form) {
    case HeaderValue::kDotAtom:
        return is_dot_atom(v) || is_dot_atom_address(v);
    case HeaderValue::kDotAtomOnly:
        return is_dot_atom(v);
    case HeaderValue::kToken:
        return is_token(v);
    case HeaderValue::kTokenOrAddress:
        return is_token(v) || is_dot_atom_address(v);
    }
    return false;
}

void header_value_append(std::string &out, std::string_view value, HeaderValue form,
                         HeaderBytes shown) {
    if (header_value_plain(value, form, shown)) {
        out.append(value);
        return;
    }
    out.push_back('"');
    append_escaped(out, value, "\"\\");
    out.push_back('"');
}

bool header_comment_plain(std::string_view text) {
    return text.find_first_of("()\\") == std::string_view::npos;
}

void header_comment_append(std::string &out, std::string_view text) {
    append_escaped(out, text, "()\\");
}

size_t header_cut_length(std::string_view escaped, size_t n) {
    if (escaped.size() <= n) return escaped.size();
    size_t cut = 0;
    for (size_t i = 0; i < escaped.size();) {
        size_t unit = escaped[i] == '\\' && i + 1 < escaped.size() ? 2 : 1;
        if (i + unit > n) break;
        i += unit;
        cut = i;
    }
    // Back off over UTF-8 continuation bytes to the start of their sequence.
    size_t keep = cut;
    while (keep > 0 && (static_cast<unsigned char>(escaped[keep]) & 0xc0) == 0x80) --keep;
    return keep;
}

}  // namespace varden
