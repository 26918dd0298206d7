/*
 * spf_id2str: a compiled record back to record text.
 *
 * What it does: SPF_record_stringify writes the canonical spelling of a
 * record (escapes written back, default delimiters left out, the CIDR
 * suffix at the end of its value) so that compiling the text again gives
 * the same blocks; SPF_data_stringify renders the data elements of one
 * mechanism or modifier; varden::mech_stringify the text of one mechanism.
 * Owns: nothing. The output buffer belongs to the caller, who may pass NULL
 * and 0; this module enlarges it once when it is too small.
 * Trust: the record normally comes from the compiler; the blocks are still
 * walked through the bounds-checked walker and every write is tested
 * against the buffer end, one byte always kept for the terminator.
 * Limits: the buffer is sized kStringifyPerByte bytes per compiled byte
 * plus kStringifySlack (when it has less than kStringifyNeeded beyond
 * that).
 * Errors: the first problem stops with its code (SPF_E_NO_MEMORY,
 * SPF_E_INTERNAL, SPF_E_BAD_PREFIX, SPF_E_RESULT_UNKNOWN,
 * SPF_E_UNKNOWN_MECHANISM, SPF_E_BAD_CIDR, SPF_E_BAD_VARIABLE); the buffer
 * then holds the text so far. Debug lines go out only when the record's
 * server asks for them.
 */
#include "record/spf_id2str.h"

#include <varden/spf_record.h>
#include <varden/spf_server.h>

#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "diag/spf_mode_rules.h"
#include "diag/spf_text_writer.h"
#include "record/spf_compile.h"
#include "record/spf_walk.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

namespace {

using namespace varden;

const char kVarLetters[] = "lsodictpvhr";

// Delimiters in the order they are written back.
const struct {
    uint8_t bit;
    char c;
} kDelimiters[] = {
    {SPF_VARF_DOT, '.'},    {SPF_VARF_DASH, '-'}, {SPF_VARF_PLUS, '+'},
    {SPF_VARF_EQUALS, '='}, {SPF_VARF_BAR, '|'},  {SPF_VARF_UNDERSCORE, '_'},
};

constexpr uint8_t kAllDelimiters = SPF_VARF_DOT | SPF_VARF_DASH | SPF_VARF_PLUS |
                                   SPF_VARF_EQUALS | SPF_VARF_BAR | SPF_VARF_UNDERSCORE;

// Literal characters with the escapes the compiler resolved written back;
// runs without a space or '%' are copied whole.
bool put_escaped(TextWriter &out, const char *s, size_t n) {
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] != ' ' && s[i] != '%') continue;
        if (!out.put(s + run, i - run)) return false;
        bool ok;
        if (s[i] == ' ') {
            ok = out.put("%_", 2);
        } else if (n - i >= 3 && s[i + 1] == '2' && s[i + 2] == '0') {
            ok = out.put("%-", 2);
            i += 2;
        } else {
            ok = out.put("%%", 2);
        }
        if (!ok) return false;
        run = i + 1;
    }
    return out.put(s + run, n - run);
}

// An address in its standard text form: dotted decimal for IPv4 (written
// here, it is the common case), inet_ntop's form for IPv6.
bool put_address(TextWriter &out, bool v4, const uint8_t *addr) {
    if (v4) {
        return out.put_uint(addr[0]) && out.put('.') && out.put_uint(addr[1]) && out.put('.') &&
               out.put_uint(addr[2]) && out.put('.') && out.put_uint(addr[3]);
    }
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, addr, text, sizeof text) == nullptr) return false;
    return out.put(text);
}

bool put_var(TextWriter &out, const DataView &d) {
    char letter = kVarLetters[d.kind];
    if (d.flags() & SPF_VARF_URL_ENCODE) letter = static_cast<char>(letter - ('a' - 'A'));
    if (!out.put("%{", 2) || !out.put(letter)) return false;
    if (d.keep_labels() != 0 && !out.put_uint(d.keep_labels())) return false;
    if ((d.flags() & SPF_VARF_REVERSE) && !out.put('r')) return false;
    // A lone "." is the default and is left out.
    bool only_dot = (d.flags() & kAllDelimiters) == SPF_VARF_DOT && d.flags2() == 0;
    for (const auto &delim : kDelimiters) {
        if (!(d.flags() & delim.bit)) continue;
        if (delim.bit == SPF_VARF_DOT && only_dot) continue;
        if (!out.put(delim.c)) return false;
    }
    if ((d.flags2() & SPF_VARF2_COMMA) && !out.put(',')) return false;
    if ((d.flags2() & SPF_VARF2_SLASH) && !out.put('/')) return false;
    return out.put('}');
}

// A stored prefix length as it is written: SPF_CIDR_ZERO is "/0".
unsigned prefix_text(unsigned stored) { return stored == SPF_CIDR_ZERO ? 0 : stored; }

// The name and value of one mechanism, without its qualifier, from out's
// position on; end is the end of out's buffer (the value's data elements
// are written through SPF_data_stringify, which takes the span). The debug
// line shows `text`, the whole text so far. redirect_separator: what
// follows "redirect" (':' or '=', as the mode writes it).
SPF_errcode_t put_mechanism(TextWriter &out, char *end, const MechView &m, const char *text,
                            int debug, char redirect_separator) {
    if (debug) SPF_debug("Mechanism type is %d", m.type);

    bool ok = true;
    switch (m.type) {
    case SPF_MECH_A: ok = out.put("a"); break;
    case SPF_MECH_MX: ok = out.put("mx"); break;
    case SPF_MECH_PTR: ok = out.put("ptr"); break;
    case SPF_MECH_INCLUDE: ok = out.put("include"); break;
    case SPF_MECH_EXISTS: ok = out.put("exists"); break;
    case SPF_MECH_ALL: ok = out.put("all"); break;
    case SPF_MECH_REDIRECT: ok = out.put("redirect"); break;
    case SPF_MECH_IP4:
    case SPF_MECH_IP6: {
        const bool v4 = m.type == SPF_MECH_IP4;
        if (!out.put(v4 ? "ip4:" : "ip6:", 4) || !put_address(out, v4, m.data)) return SPF_E_INTERNAL;
        if (ok && m.length != 0) ok = out.put('/') && out.put_uint(prefix_text(m.length));
        break;
    }
    default: return SPF_E_UNKNOWN_MECHANISM;
    }
    if (!ok) return SPF_E_INTERNAL;
    if (debug) SPF_debug("stringify: Buffer so far is %s", text);

    if (m.type != SPF_MECH_IP4 && m.type != SPF_MECH_IP6) {
        bool only_cidr = m.data_len == 4 && m.data[0] == SPF_DATA_CIDR;
        const char sep = m.type == SPF_MECH_REDIRECT ? redirect_separator : ':';
        if (m.data_len > 0 && !only_cidr && !out.put(sep)) return SPF_E_INTERNAL;
        char *p = out.pos();
        bool cidr_ok = m.type == SPF_MECH_A || m.type == SPF_MECH_MX;
        SPF_errcode_t err = SPF_data_stringify(reinterpret_cast<const SPF_data_t *>(m.data),
                reinterpret_cast<const SPF_data_t *>(m.data + m.data_len), &p, end, 0,
                cidr_ok, debug);
        if (err != SPF_E_NONE) return err;
        out = TextWriter::span(p, end);
    }
    return SPF_E_NONE;
}

int debug_level(const SPF_record_t *r) { return r->server == nullptr ? 0 : r->server->debug; }

// How the record's mode writes redirect: RFC 7208 knows only
// "redirect=" (the library also reads "redirect:").
char redirect_separator(const SPF_record_t *r) {
    return mode_rules(r->server).grammar.redirect_separator;
}

}  // namespace

namespace varden {

char *mech_stringify(const MechView &m) {
    const size_t size = kStringifyPerByte * (sizeof(SPF_mech_t) + m.data_len) + kStringifySlack;
    char *buf = static_cast<char *>(malloc(size));
    if (buf == nullptr) return nullptr;
    TextWriter out(buf, size);
    // The mechanism that matched is never redirect, whose spelling alone
    // depends on the mode.
    if (put_mechanism(out, buf + size, m, buf, 0, ':') != SPF_E_NONE) {
        free(buf);
        return nullptr;
    }
    return buf;
}

}  // namespace varden

extern "C" {

static SPF_errcode_t data_stringify(const SPF_data_t *data, const SPF_data_t *data_end, char **p_p,
                                    char *p_end, int is_mod, int cidr_ok, int debug) {
    if (debug) SPF_debug(" string data: Building");
    if (*p_p >= p_end) return SPF_E_INTERNAL;

    const auto *from = reinterpret_cast<const uint8_t *>(data);
    const auto *to = reinterpret_cast<const uint8_t *>(data_end);
    DataWalker walk(from, to > from ? static_cast<size_t>(to - from) : 0);
    TextWriter out = TextWriter::span(*p_p, p_end);
    const char *text_start = *p_p;

    DataView d;
    DataView cidr;
    bool have_cidr = false;
    bool first = true;
    while (walk.next(d)) {
        if (first && d.kind == SPF_DATA_CIDR) {
            first = false;
            if (debug) SPF_debug(" string data: Found a CIDR at %p", static_cast<const void *>(d.elem));
            if (!cidr_ok) return SPF_E_INTERNAL;
            cidr = d;
            have_cidr = true;
            continue;
        }
        first = false;
        if (debug) {
            SPF_debug(" string data: Handling data type %d at %p", d.kind,
                      static_cast<const void *>(d.elem));
        }
        if (d.kind == SPF_DATA_STRING) {
            int n = static_cast<int>(d.length);
            if (debug) SPF_debug(" string data: String is [%d] '%*.*s'", n, n, n, d.chars);
            if (!put_escaped(out, d.chars, d.length)) return SPF_E_INTERNAL;
        } else if (d.kind == SPF_DATA_CIDR) {
            return SPF_E_BAD_CIDR;
        } else if (d.is_var()) {
            if (!put_var(out, d)) return SPF_E_INTERNAL;
        } else {
            return SPF_E_BAD_VARIABLE;
        }
        *p_p = out.pos();
    }
    if (!walk.ok()) return SPF_E_INTERNAL;

    // A literal that itself ends like a CIDR suffix would be read as one
    // when the text is compiled again, and one ending in "/" would turn a
    // lone "/n" into "//n", an IPv6 length; spelling out both lengths (32
    // and 128 being "whole address") keeps the literal a literal.
    const bool ends_in_slash = out.pos() > text_start && out.pos()[-1] == '/';
    bool explicit_cidr = cidr_ok && !is_mod &&
                         (cidr_suffix_digits(text_start, out.pos()) != nullptr ||
                          (have_cidr && cidr.ip6_prefix() == 0 && ends_in_slash));
    if (have_cidr || explicit_cidr) {
        int ip4 = have_cidr ? cidr.ip4_prefix() : 0;
        int ip6 = have_cidr ? cidr.ip6_prefix() : 0;
        if (explicit_cidr) {
            if (ip4 == 0) ip4 = kMaxIp4Prefix;
            if (ip6 == 0) ip6 = kMaxIp6Prefix;
        }
        if (ip4 != 0 && !(out.put('/') && out.put_uint(prefix_text(static_cast<unsigned>(ip4)))))
            return SPF_E_INTERNAL;
        if (ip6 != 0 && !(out.put("//", 2) && out.put_uint(prefix_text(static_cast<unsigned>(ip6)))))
            return SPF_E_INTERNAL;
    }
    *p_p = out.pos();
    return SPF_E_NONE;
}

SPF_errcode_t SPF_data_stringify(const SPF_data_t *data, const SPF_data_t *data_end, char **p_p,
                                 char *p_end, int is_mod, int cidr_ok, int debug) {
    return varden::guard(
            [&] { return data_stringify(data, data_end, p_p, p_end, is_mod, cidr_ok, debug); });
}

static SPF_errcode_t record_stringify(SPF_record_t *spf_record, char **bufp, size_t *buflenp) {
    const int debug = debug_level(spf_record);
    size_t compiled = static_cast<size_t>(spf_record->mechs_length < 0 ? 0 : spf_record->mechs_length) +
                      static_cast<size_t>(spf_record->mods_length < 0 ? 0 : spf_record->mods_length);
    if (*bufp == nullptr || *buflenp < kStringifyPerByte * compiled + kStringifyNeeded) {
        size_t want = kStringifyPerByte * compiled + kStringifySlack;
        void *grown = realloc(*bufp, want);
        if (grown == nullptr) return SPF_E_NO_MEMORY;
        *bufp = static_cast<char *>(grown);
        *buflenp = want;
    }
    memset(*bufp, 0, *buflenp);
    if (debug) SPF_debug("stringify: Buffer length is %d\n", static_cast<int>(*buflenp));

    char *const end = *bufp + *buflenp;
    TextWriter out = TextWriter::span(*bufp, end);
    if (!out.put("v=spf", 5) || !out.put_uint(spf_record->version)) return SPF_E_INTERNAL;

    MechWalker mechs(spf_record);
    MechView m;
    while (mechs.next(m)) {
        if (debug) {
            SPF_debug("stringify: Handling item  %d/%d at %p", m.index, spf_record->mech_count,
                      static_cast<const void *>(m.mech));
        }
        if (!out.put(' ')) return SPF_E_INTERNAL;
        switch (m.prefix) {
        case SPF_RESULT_PASS: break;
        case SPF_RESULT_NEUTRAL: if (!out.put('?')) return SPF_E_INTERNAL; break;
        case SPF_RESULT_FAIL: if (!out.put('-')) return SPF_E_INTERNAL; break;
        case SPF_RESULT_SOFTFAIL: if (!out.put('~')) return SPF_E_INTERNAL; break;
        case SPF_RESULT_UNKNOWN: return SPF_E_RESULT_UNKNOWN;
        default: return SPF_E_BAD_PREFIX;
        }
        SPF_errcode_t err =
                put_mechanism(out, end, m, *bufp, debug, redirect_separator(spf_record));
        if (err != SPF_E_NONE) return err;
    }
    if (!mechs.ok()) return SPF_E_INTERNAL;

    ModWalker mods(spf_record);
    ModView mod;
    while (mods.next(mod)) {
        if (!out.put(' ') || !out.put(mod.name, mod.name_len) || !out.put('=')) return SPF_E_INTERNAL;
        char *p = out.pos();
        SPF_errcode_t err = SPF_data_stringify(reinterpret_cast<const SPF_data_t *>(mod.data),
                reinterpret_cast<const SPF_data_t *>(mod.data + mod.data_len), &p, end, 1, 1, debug);
        if (err != SPF_E_NONE) return err;
        out = TextWriter::span(p, end);
    }
    if (!mods.ok()) return SPF_E_INTERNAL;

    *out.pos() = '\0';
    return SPF_E_NONE;
}

SPF_errcode_t SPF_record_stringify(SPF_record_t *spf_record, char **bufp, size_t *buflenp) {
    SPF_ASSERT_NOTNULL(spf_record);
    SPF_ASSERT_NOTNULL(bufp);
    SPF_ASSERT_NOTNULL(buflenp);
    return varden::guard([&] { return record_stringify(spf_record, bufp, buflenp); });
}

}  // extern "C"
