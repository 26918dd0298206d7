/*
 * fuzz_support: what every fuzz target shares.
 *
 * What it does: a check macro that aborts with a message (so libFuzzer and
 * the replay test both report the input), quiet hooks for the warning,
 * information and debug channels (the error channel keeps its default,
 * aborting hook: nothing a stranger sends may reach it), a small reader
 * that splits a fuzz input into the pieces a target decodes, and the
 * feeding of a byte stream in pieces of varying size, as a peer's writes
 * arrive.
 * Owns: nothing.
 * Trust: the input bytes are hostile; the reader never reads past them.
 * Limits: none of its own.
 * Errors: FUZZ_CHECK aborts.
 */
#ifndef VARDEN_FUZZ_FUZZ_SUPPORT_H
#define VARDEN_FUZZ_FUZZ_SUPPORT_H

#include <varden/spf_log.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#define FUZZ_CHECK(cond, ...)                                               \
    do {                                                                    \
        if (!(cond)) {                                                      \
            fprintf(stderr, "%s:%d: property broken: %s\n  ", __FILE__,     \
                    __LINE__, #cond);                                       \
            fprintf(stderr, __VA_ARGS__);                                   \
            fputc('\n', stderr);                                            \
            abort();                                                        \
        }                                                                   \
    } while (0)

namespace fuzz {

inline void quiet_hook(const char *, int, const char *) {}

// Silences the chatty channels once; reports are formatted all the same,
// so their formatting is fuzzed too.
inline void quiet_logs() {
    SPF_warning_handler = quiet_hook;
    SPF_info_handler = quiet_hook;
    SPF_debug_handler = quiet_hook;
}

// Reads a fuzz input front to back; past the end every read gives zeros
// or empty texts, so a decoder never needs to test for the end itself.
class Reader {
  public:
    Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool at_end() const { return off_ >= size_; }
    uint8_t byte() { return at_end() ? 0 : data_[off_++]; }
    // Text up to (not including) the next `stop` byte, or to the end.
    std::string until(uint8_t stop) {
        std::string s;
        while (!at_end()) {
            uint8_t c = data_[off_++];
            if (c == stop) break;
            s.push_back(static_cast<char>(c));
        }
        return s;
    }
    // Everything left.
    std::string rest() {
        std::string s(reinterpret_cast<const char *>(data_) + (at_end() ? size_ : off_),
                      at_end() ? 0 : size_ - off_);
        off_ = size_;
        return s;
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t off_ = 0;
};

// Hands `input` to feed(piece) in pieces of 1 to 64 bytes, their sizes
// drawn from `seed`, so a stream parser meets every cut a peer's writes
// could make; the pieces together are the whole input.
template <class Feed>
void feed_in_pieces(std::string_view input, unsigned seed, Feed feed) {
    size_t pos = 0;
    while (pos < input.size()) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 64;
        feed(input.substr(pos, n));
        pos += n < input.size() - pos ? n : input.size() - pos;
    }
}

}  // namespace fuzz

#endif /* VARDEN_FUZZ_FUZZ_SUPPORT_H */
