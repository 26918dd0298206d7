/*
 * Renders compiled SPF records as short text that tests compare as strings, and wraps the
 * library's compile, message and stringify calls. dump() walks the mechanism block and then the
 * modifier block by byte offset and passes the data of an entry to dump_data(), so one notation
 * serves mechanisms, modifiers and macros. compile() hands the raw pointers from the library to
 * smart pointers and collects the messages through messages(). stringify() takes over the
 * library's text buffer and frees it.
 */
#include "record/record_dump.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace vt {
namespace {

// Rounds up to the next multiple of 4: 5 gives 8, and 8 stays 8.
size_t up4(size_t n) { return (n + 3) & ~size_t{3}; }

// Uses memcpy because p points into a raw byte block; the value is read in the byte order of the
// host.
uint16_t read16(const unsigned char *p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

std::string hex(const unsigned char *p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

}  // namespace

std::string dump_data(const unsigned char *data, size_t len) {
    std::string out;
    size_t off = 0;
    while (off < len) {
        if (!out.empty()) out += ' ';
        if (len - off < 4) return out + "BAD(short element)";
        const unsigned char *e = data + off;
        char b[64];
        if (e[0] == SPF_DATA_STRING) {
            size_t n = e[1];
            // At least 4 bytes are left at this point, so the subtraction cannot wrap.
            if (len - off - 4 < n) return out + "BAD(string past end)";
            out += "'" + std::string(reinterpret_cast<const char *>(e + 4), n) + "'";
            // Strings are padded to 4 bytes: 'example.org' has 11 characters, so 4 + 11 = 15
            // becomes 16.
            off += up4(4 + n);
        } else if (e[0] == SPF_DATA_CIDR) {
            snprintf(b, sizeof b, "/%d,%d", e[1], e[2]);
            out += b;
            if (e[3] != 0) out += "BAD(cidr byte 3)";
            off += 4;
        } else if (e[0] <= SPF_VAR_R) {
            snprintf(b, sizeof b, "%%%d,%d,%02x", e[0], e[1], e[2]);
            out += b;
            // The second flags byte: the RFC 7208 delimiters "," and "/".
            if ((e[3] & ~(SPF_VARF2_COMMA | SPF_VARF2_SLASH)) != 0) {
                out += "BAD(var byte 3)";
            } else if (e[3] != 0) {
                snprintf(b, sizeof b, ",%02x", e[3]);
                out += b;
            }
            off += 4;
        } else {
            snprintf(b, sizeof b, "BAD(kind %d)", e[0]);
            return out + b;
        }
    }
    // The offset passes len when the padding of the last string was not counted: a 2-character
    // string in 6 bytes moves it to 8.
    if (off != len) out += " BAD(data overrun)";
    return out;
}

std::string dump(const SPF_record_t *r) {
    std::string out;
    size_t off = 0;
    const size_t mlen = static_cast<size_t>(r->mechs_length);
    for (int i = 0; i < r->mech_count; i++) {
        if (!out.empty()) out += ' ';
        if (mlen - off < 4) return out + "BAD(mech block short)";
        const unsigned char *m = r->mechs + off;
        uint16_t length = read16(m + 2);
        char b[64];
        snprintf(b, sizeof b, "%d,%d,%d", m[0], m[1], length);
        out += b;
        // The type fixes the size of an address, and the length field then holds the CIDR length:
        // an ip4 entry with 255 there still has 4 data bytes.
        size_t data = m[1] == SPF_MECH_IP4 ? 4 : m[1] == SPF_MECH_IP6 ? 16 : length;
        if (mlen - off - 4 < data) return out + "BAD(mech data past block)";
        if (m[1] == SPF_MECH_IP4 || m[1] == SPF_MECH_IP6) {
            out += "[@" + hex(m + 4, data) + "]";
        } else if (data > 0) {
            if (data % 4 != 0) out += "BAD(unaligned data)";
            out += "[" + dump_data(m + 4, data) + "]";
        }
        off += up4(4 + data);
    }
    if (off != mlen) out += " BAD(mech block length)";
    if (r->mech_count == 0 && r->mechs != nullptr) out += " BAD(mechs allocated)";

    out += " |";
    off = 0;
    const size_t dlen = static_cast<size_t>(r->mods_length);
    for (int i = 0; i < r->mod_count; i++) {
        if (dlen - off < 4) return out + " BAD(mod block short)";
        const unsigned char *m = r->mods + off;
        size_t name_len = read16(m), data_len = read16(m + 2);
        // The padded name is checked first; only then can it be subtracted to get the room left
        // for the data.
        if (dlen - off - 4 < up4(name_len) || dlen - off - 4 - up4(name_len) < data_len)
            return out + " BAD(mod past block)";
        out += " " + std::string(reinterpret_cast<const char *>(m + 4), name_len) + "=[" +
               dump_data(m + 4 + up4(name_len), data_len) + "]";
        // An empty "x=" takes 4 bytes of header, 4 of padded name and none of data, 8 in all.
        off += 4 + up4(name_len) + up4(data_len);
    }
    if (off != dlen) out += " BAD(mod block length)";
    return out;
}

std::vector<std::string> messages(SPF_response_t *rp) {
    std::vector<std::string> out;
    for (int i = 0; i < SPF_response_message_count(rp); i++) {
        SPF_error_t *e = SPF_response_get_message(rp, i);
        out.push_back(std::string(SPF_error_is_error(e) ? "E" : "W") +
                      std::to_string(SPF_error_get_code(e)) + ":" + SPF_error_get_text(e));
    }
    return out;
}

Compiled compile(const std::string &text, int debug, int rfc7208) {
    SPF_server_t server{};
    server.debug = debug;
    server.rfc7208 = rfc7208;
    Compiled c;
    c.response.reset(SPF_response_create(nullptr));
    SPF_record_t *r = nullptr;
    c.code = SPF_compile_record(&server, c.response.get(), &r, text.c_str());
    // Taken over even when the code reports an error, because a failed term can still leave a
    // record holding the other terms.
    c.record.reset(r);
    if (r != nullptr) r->server = nullptr;  // the server above dies here
    c.messages = messages(c.response.get());
    return c;
}

std::string stringify(SPF_record_t *r) {
    char *buf = nullptr;
    size_t len = 0;
    SPF_errcode_t err = SPF_record_stringify(r, &buf, &len);
    // Copied before the buffer is freed; a null buffer becomes the empty string.
    std::string out = buf == nullptr ? "" : buf;
    free(buf);
    if (err != SPF_E_NONE) return "ERR" + std::to_string(err) + ": " + out;
    return out;
}

}  // namespace vt
