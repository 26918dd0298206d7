/*
 * spf_compile_chars (private): the character classes and small text
 * readers the compiler's steps share.
 *
 * What it does: C-locale character classes read from one table, whatever
 * locale the process runs in; the character a message names; bounded
 * decimal numbers; case-blind comparison with a lower-case word.
 * Owns: nothing; the table is a constant.
 * Trust: any byte may be asked about; every reader stays inside [p, end).
 * Limits: read_number caps its value, so no run of digits overflows.
 * Errors: none.
 */
#ifndef VARDEN_LIB_RECORD_SPF_COMPILE_CHARS_H
#define VARDEN_LIB_RECORD_SPF_COMPILE_CHARS_H

#include <stddef.h>
#include <stdint.h>

namespace varden {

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

inline uint8_t char_class(char c) { return kClasses.of[static_cast<unsigned char>(c)]; }
inline bool is_digit(char c) { return char_class(c) & kClassDigit; }
inline bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_alpha(char c) { return char_class(c) & kClassAlpha; }
inline bool is_punct(char c) { return char_class(c) & kClassPunct; }
inline bool is_name_char(char c) { return char_class(c) & (kClassAlpha | kClassDigit | kClassNameExtra); }
inline char to_lower(char c) { return is_upper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }

// A character as a message shows it; the end of the text reads "\0".
inline const char *one_char(char c, char (&buf)[2]) {
    if (c == '\0') return "\\0";
    buf[0] = c;
    buf[1] = '\0';
    return buf;
}

// The character a message names at p: inside the value the character
// itself, at its end the terminator there (a space, a '/' of a CIDR
// suffix, or the end of the text).
inline char char_at(const char *p, const char *end) { return p < end ? *p : *end; }

// Decimal digits from p to end; any value above cap reads as cap + 1, so no
// run of digits can overflow.
inline unsigned read_number(const char *p, const char *end, unsigned cap) {
    unsigned v = 0;
    for (; p < end && is_digit(*p); p++) {
        if (v <= cap) v = v * 10 + static_cast<unsigned>(*p - '0');
    }
    return v > cap ? cap + 1 : v;
}

// Compares n characters without regard to ASCII case; `lower` is in
// lower case already.
inline bool equals_lower(const char *s, const char *lower, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (to_lower(s[i]) != lower[i]) return false;
    }
    return true;
}

}  // namespace varden

#endif /* VARDEN_LIB_RECORD_SPF_COMPILE_CHARS_H */
