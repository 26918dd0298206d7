/*
 * json_check: a strict reader of JSON text, for fuzz properties.
 *
 * What it does: tells whether a text is exactly one JSON value (objects,
 * arrays, strings, numbers, true, false, null) with nothing after it, and
 * whether it is pure printable ASCII as the trace's JSON must be.
 * Owns: nothing.
 * Trust: the text is what the library wrote from hostile input.
 * Limits: nesting deeper than kJsonMaxDepth is refused.
 * Errors: false, never a crash.
 */
#ifndef VARDEN_FUZZ_JSON_CHECK_H
#define VARDEN_FUZZ_JSON_CHECK_H

#include <string.h>

namespace fuzz {

constexpr int kJsonMaxDepth = 200;

class JsonCheck {
  public:
    explicit JsonCheck(const char *text) : p_(text) {}

    // One value, then the end of the text.
    bool whole() {
        if (!value(0)) return false;
        return *p_ == '\0';
    }

  private:
    bool value(int depth) {
        if (depth > kJsonMaxDepth) return false;
        switch (*p_) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': return string();
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return number();
        }
    }
    bool word(const char *w) {
        const size_t n = strlen(w);
        if (strncmp(p_, w, n) != 0) return false;
        p_ += n;
        return true;
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    static bool hex(char c) {
        return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    bool number() {
        if (*p_ == '-') ++p_;
        if (!digit(*p_)) return false;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (digit(*p_)) ++p_;
        }
        if (*p_ == '.') {
            ++p_;
            if (!digit(*p_)) return false;
            while (digit(*p_)) ++p_;
        }
        return true;
    }
    bool string() {
        ++p_;  // the opening quote
        for (;;) {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20 || c > 0x7e) return false;  // also the end of the text
            if (c == '\\') {
                ++p_;
                if (*p_ == 'u') {
                    for (int i = 1; i <= 4; ++i)
                        if (!hex(p_[i])) return false;
                    p_ += 5;
                    continue;
                }
                if (*p_ == '\0' || strchr("\"\\/bfnrt", *p_) == nullptr) return false;
            }
            ++p_;
        }
    }
    bool object(int depth) {
        ++p_;
        if (*p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            if (*p_ != '"' || !string() || *p_ != ':') return false;
            ++p_;
            if (!value(depth + 1)) return false;
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
        }
    }
    bool array(int depth) {
        ++p_;
        if (*p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            if (!value(depth + 1)) return false;
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
        }
    }

    const char *p_;
};

// True when text is one JSON value and nothing else.
inline bool json_valid(const char *text) { return text != nullptr && JsonCheck(text).whole(); }

// True when every byte is printable ASCII or, with lines, LF.
inline bool plain_ascii(const char *text, bool lines) {
    for (const char *p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\n' && lines) continue;
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

}  // namespace fuzz

#endif /* VARDEN_FUZZ_JSON_CHECK_H */
