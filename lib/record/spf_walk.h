/*
 * spf_walk: the one walk over the blocks of a compiled record.
 *
 * What it does: steps through the mechanism block, the modifier block and
 * the data elements of one mechanism, modifier or macro, handing out a view
 * of each element. The compiler's checks, stringify, the record helpers and
 * the interpreter all use it, so they share one idea of "the next element".
 * Owns: nothing; views point into the record, which must outlive them.
 * Trust: the blocks normally come from the compiler, but every step goes
 * through ByteCursor, so a damaged record (wrong counts, lengths past the
 * block) ends the walk with ok() false instead of a read out of bounds.
 * Limits: element counts come from the record (8-bit), sizes from the
 * headers; nothing is allocated.
 * Errors: next() returns false at the end or at the first element that does
 * not fit; ok() tells the two apart.
 */
#ifndef VARDEN_LIB_RECORD_SPF_WALK_H
#define VARDEN_LIB_RECORD_SPF_WALK_H

#include <varden/spf_record.h>

#include "diag/spf_cursor.h"

#include <stddef.h>
#include <stdint.h>

namespace varden {

// Bytes of data that follow a mechanism header: the address for ip4/ip6
// (whose `length` is the CIDR prefix), `length` for every other type.
constexpr size_t mech_data_len(uint8_t type, uint16_t length) {
    return type == SPF_MECH_IP4 ? 4 : type == SPF_MECH_IP6 ? 16 : length;
}

// One mechanism element.
struct MechView {
    const SPF_mech_t *mech = nullptr;  // header inside the block
    uint8_t prefix = 0;
    uint8_t type = 0;
    uint16_t length = 0;               // the header's field as stored
    const uint8_t *data = nullptr;     // right after the header
    size_t data_len = 0;
    int index = 0;
};

// One modifier element.
struct ModView {
    const SPF_mod_t *mod = nullptr;
    const char *name = nullptr;        // not NUL-terminated
    size_t name_len = 0;
    const uint8_t *data = nullptr;
    size_t data_len = 0;
    int index = 0;
};

// One data element.
struct DataView {
    const SPF_data_t *elem = nullptr;
    uint8_t kind = 0;
    uint8_t b1 = 0;                    // keep_labels / ip4_prefix / length
    uint8_t b2 = 0;                    // flags / ip6_prefix
    uint8_t b3 = 0;                    // variables: SPF_VARF2_* bits
    const char *chars = nullptr;       // string elements: the characters
    size_t length = 0;                 // string elements: their count

    bool is_var() const { return kind <= SPF_VAR_R; }
    uint8_t keep_labels() const { return b1; }
    uint8_t flags() const { return b2; }
    uint8_t flags2() const { return b3; }
    uint8_t ip4_prefix() const { return b1; }
    uint8_t ip6_prefix() const { return b2; }
};

// What the two block walkers share: a cursor over the used bytes of one
// block and the number of elements the record says it holds.
class BlockWalker {
  public:
    // False when the block ended before the record's count of elements.
    bool ok() const { return cur_.ok(); }

  protected:
    BlockWalker(const unsigned char *block, int length, int count)
        : cur_(block, length < 0 ? 0 : static_cast<size_t>(length)), count_(count) {}
    bool more() const { return index_ < count_ && cur_.ok(); }

    ByteCursor cur_;
    int count_;
    int index_ = 0;
};

// Walks the mech_count mechanisms of a record.
class MechWalker : public BlockWalker {
  public:
    explicit MechWalker(const SPF_record_t *r) : BlockWalker(r->mechs, r->mechs_length, r->mech_count) {}

    bool next(MechView &m) {
        if (!more()) return false;
        const uint8_t *start = cur_.here();
        uint8_t prefix = cur_.u8();
        uint8_t type = cur_.u8();
        uint16_t length = cur_.u16();
        size_t len = mech_data_len(type, length);
        const uint8_t *data = cur_.take(len);
        if (!cur_.ok()) return false;
        cur_.align();
        m.mech = reinterpret_cast<const SPF_mech_t *>(start);
        m.prefix = prefix;
        m.type = type;
        m.length = length;
        m.data = data;
        m.data_len = len;
        m.index = index_++;
        return true;
    }
};

// Walks the mod_count modifiers of a record.
class ModWalker : public BlockWalker {
  public:
    explicit ModWalker(const SPF_record_t *r) : BlockWalker(r->mods, r->mods_length, r->mod_count) {}

    bool next(ModView &m) {
        if (!more()) return false;
        const uint8_t *start = cur_.here();
        uint16_t name_len = cur_.u16();
        uint16_t data_len = cur_.u16();
        const uint8_t *name = cur_.take(name_len);
        cur_.align();
        const uint8_t *data = cur_.take(data_len);
        if (!cur_.ok()) return false;
        cur_.align();
        m.mod = reinterpret_cast<const SPF_mod_t *>(start);
        m.name = reinterpret_cast<const char *>(name);
        m.name_len = name_len;
        m.data = data;
        m.data_len = data_len;
        m.index = index_++;
        return true;
    }
};

// Walks the data elements of one mechanism, modifier or macro.
class DataWalker {
  public:
    DataWalker(const void *data, size_t len) : cur_(data, len) {}

    bool next(DataView &d) {
        if (cur_.at_end() || !cur_.ok()) return false;
        const uint8_t *start = cur_.here();
        const uint8_t *h = cur_.take(4);
        if (h == nullptr) return false;
        d.elem = reinterpret_cast<const SPF_data_t *>(start);
        d.kind = h[0];
        d.b1 = h[1];
        d.b2 = h[2];
        d.b3 = h[3];
        d.chars = nullptr;
        d.length = 0;
        if (d.kind == SPF_DATA_STRING) {
            d.length = h[1];
            d.chars = reinterpret_cast<const char *>(cur_.take(d.length));
            if (!cur_.ok()) return false;
        }
        cur_.align();
        return true;
    }
    bool ok() const { return cur_.ok(); }
    // Where the next element would start.
    const uint8_t *here() const { return cur_.here(); }

  private:
    ByteCursor cur_;
};

// The CIDR element that leads the data of an a/mx mechanism, if any.
inline bool mech_leading_cidr(const MechView &m, DataView &cidr) {
    if (m.type == SPF_MECH_IP4 || m.type == SPF_MECH_IP6) return false;
    DataWalker w(m.data, m.data_len);
    return w.next(cidr) && cidr.kind == SPF_DATA_CIDR;
}

}  // namespace varden

#endif /* VARDEN_LIB_RECORD_SPF_WALK_H */
