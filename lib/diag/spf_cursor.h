/*
 * spf_cursor: the one bounds-checked reader of byte sequences.
 *
 * What it does: hands out the next n bytes of a span, steps over padding,
 * and remembers the first time a read would have run past the end.
 * Owns: nothing; the span belongs to the caller and must outlive the cursor.
 * Trust: the bytes may come from anywhere; no read leaves the span.
 * Limits: none of its own; every check is written as `size - off < n`, so
 * no length can overflow it.
 * Errors: the first failed read makes ok() false for good; later reads
 * return nullptr. Callers test ok() once at the end.
 */
#ifndef VARDEN_LIB_DIAG_SPF_CURSOR_H
#define VARDEN_LIB_DIAG_SPF_CURSOR_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace varden {

// n rounded up to the next multiple of 4.
constexpr size_t align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

class ByteCursor {
  public:
    ByteCursor() = default;
    ByteCursor(const void *base, size_t size)
        : base_(static_cast<const uint8_t *>(base)), size_(base == nullptr ? 0 : size) {}

    bool ok() const { return ok_; }
    bool at_end() const { return off_ == size_; }
    size_t offset() const { return off_; }
    size_t remaining() const { return size_ - off_; }
    const uint8_t *here() const { return base_ + off_; }

    // The next n bytes, or nullptr (and a sticky failure) when fewer remain.
    const uint8_t *take(size_t n) {
        if (!ok_ || size_ - off_ < n) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t *p = base_ + off_;
        off_ += n;
        return p;
    }

    // One byte, 0 after a failure.
    uint8_t u8() {
        const uint8_t *p = take(1);
        return p == nullptr ? 0 : *p;
    }

    // A native-order 16-bit field, 0 after a failure.
    uint16_t u16() {
        const uint8_t *p = take(2);
        if (p == nullptr) return 0;
        uint16_t v;
        memcpy(&v, p, sizeof v);
        return v;
    }

    // Steps to the next multiple of 4 from the start of the span. Padding
    // that the span does not hold is forgiven: the span simply ends there.
    void align() {
        size_t pad = align4(off_) - off_;
        off_ += pad < size_ - off_ ? pad : size_ - off_;
    }

  private:
    const uint8_t *base_ = nullptr;
    size_t size_ = 0;
    size_t off_ = 0;
    bool ok_ = true;
};

}  // namespace varden

#endif /* VARDEN_LIB_DIAG_SPF_CURSOR_H */
