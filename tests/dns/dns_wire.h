// Builds DNS messages byte by byte, for crafted-answer tests and benchmarks.
#ifndef VARDEN_TESTS_DNS_DNS_WIRE_H
#define VARDEN_TESTS_DNS_DNS_WIRE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace vt {

using Bytes = std::vector<uint8_t>;

// Builds DNS messages byte by byte.
struct Msg {
    Bytes b;
    Msg &u8(unsigned v) {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Msg &u16(unsigned v) { return u8(v >> 8).u8(v & 0xff); }
    Msg &u32(unsigned long v) { return u16((v >> 16) & 0xffff).u16(v & 0xffff); }
    Msg &raw(const Bytes &r) {
        b.insert(b.end(), r.begin(), r.end());
        return *this;
    }
    Msg &name(const std::string &dotted) {
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos) dot = dotted.size();
            u8(static_cast<unsigned>(dot - start));
            for (size_t i = start; i < dot; ++i) u8(static_cast<uint8_t>(dotted[i]));
            start = dot + 1;
        }
        return u8(0);
    }
    // Header with one question for `qname`/`qtype` and `an` answers.
    static Msg query_reply(const std::string &qname, unsigned qtype, unsigned an) {
        Msg m;
        m.u16(0x1234).u16(0x8580).u16(1).u16(an).u16(0).u16(0);
        m.name(qname).u16(qtype).u16(1);
        return m;
    }
    // One answer record owned by the question name (pointer to offset 12).
    Msg &rr(unsigned type, const Bytes &rdata, unsigned rdlen_override = 0xffffffff) {
        u16(0xc00c).u16(type).u16(1).u32(300);
        u16(rdlen_override != 0xffffffff ? rdlen_override : static_cast<unsigned>(rdata.size()));
        return raw(rdata);
    }
};

inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
inline Bytes wire_name(const std::string &dotted) { return Msg().name(dotted).b; }

}  // namespace vt

#endif
