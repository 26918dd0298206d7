/*
 * spf_text_writer: the one bounded writer of text into a caller's buffer.
 *
 * What it does: appends bytes after the text written so far, keeping one
 * byte for the terminator and the text terminated after every write. Two
 * ways to write: put() is all or nothing (false, and nothing written, when
 * the bytes do not fit), for texts that must come out whole or not at all
 * (stringify, macro expansion); put_cut() and format_cut() write what
 * fits, for texts that are cut at their buffer's end (the response texts).
 * Owns: nothing; the buffer belongs to the caller and must outlive the
 * writer.
 * Trust: the bytes may come from anywhere; no write leaves the buffer.
 * Limits: none of its own; every check is written as `room < n`, so no
 * length can overflow it. A buffer of size 0 takes nothing at all.
 * Errors: put() reports with false; the cut writers never fail.
 */
#ifndef VARDEN_LIB_DIAG_SPF_TEXT_WRITER_H
#define VARDEN_LIB_DIAG_SPF_TEXT_WRITER_H

#include <stddef.h>
#include <string.h>

#include <initializer_list>

namespace varden {

class TextWriter {
  public:
    TextWriter(char *buf, size_t size) : buf_(buf), size_(buf == nullptr ? 0 : size) {
        if (size_ > 0) buf_[0] = '\0';
    }
    // The span [p, end); one that is empty or reversed takes nothing.
    static TextWriter span(char *p, char *end) {
        return TextWriter(p, p != nullptr && p < end ? static_cast<size_t>(end - p) : 0);
    }

    size_t length() const { return len_; }
    char *pos() const { return buf_ + len_; }
    size_t room() const { return size_ == 0 ? 0 : size_ - 1 - len_; }
    bool full() const { return room() == 0; }

    // All or nothing.
    bool put(const char *s, size_t n) {
        if (room() < n) return false;
        write(s, n);
        return true;
    }
    bool put(char c) { return put(&c, 1); }
    bool put(const char *s) { return put(s, strlen(s)); }
    // A number in decimal.
    bool put_uint(unsigned v) {
        char digits[12];
        size_t n = 0;
        do {
            digits[sizeof digits - 1 - n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        return put(digits + sizeof digits - n, n);
    }

    // As much as fits.
    void put_cut(const char *s, size_t n) { write(s, n < room() ? n : room()); }
    void put_cut(const char *s) { put_cut(s, strlen(s)); }
    // Copies format, putting the next of args at each "%s", cut like
    // put_cut. The formats are short literals, scanned by hand: this runs
    // for every conclusion, nested ones too, and strstr's set-up costs
    // more than the whole scan.
    void format_cut(const char *format, std::initializer_list<const char *> args) {
        auto arg = args.begin();
        const char *run = format;
        const char *p = format;
        for (; *p != '\0'; ++p) {
            if (p[0] != '%' || p[1] != 's' || arg == args.end()) continue;
            put_cut(run, static_cast<size_t>(p - run));
            put_cut(*arg++);
            run = p + 2;
            ++p;
        }
        put_cut(run, static_cast<size_t>(p - run));
    }

  private:
    void write(const char *s, size_t n) {
        if (n == 0) return;
        memcpy(buf_ + len_, s, n);
        len_ += n;
        buf_[len_] = '\0';
    }

    char *buf_;
    size_t size_;
    size_t len_ = 0;
};

}  // namespace varden

#endif /* VARDEN_LIB_DIAG_SPF_TEXT_WRITER_H */
