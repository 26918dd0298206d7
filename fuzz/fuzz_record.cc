/*
 * fuzz_record: the record compiler, stringify and print on any text.
 *
 * What it does: compiles the input as a record text, once by the
 * library's own grammar and once in the RFC 7208 mode (with the debug lines
 * on for one input length in four). Whatever happened,
 * stringifies and prints what was compiled (a partial record included) and
 * looks up a modifier. When the text compiled without error and its text
 * form could be written, compiles that text again and demands the same
 * mechanisms and modifiers, element by element, padding aside: the text
 * form is meant to give back the record it came from.
 * Owns: the records, responses and buffers of one input.
 * Trust: the input is any bytes (a NUL ends the text, as for a C caller).
 * Limits: those of the compiler.
 * Errors: a broken property aborts with the texts involved.
 */
#include <varden/spf_record.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include "fuzz_support.h"
#include "record/spf_walk.h"

#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

using varden::DataView;
using varden::DataWalker;
using varden::MechView;
using varden::MechWalker;
using varden::ModView;
using varden::ModWalker;

// The compiler reads only the debug level and the mode of its server; the
// record points to it. Zeroed server objects serve, debug off.
SPF_server_t g_server{};
SPF_server_t g_debug_server{};
SPF_server_t g_rfc_server{};
SPF_server_t g_rfc_debug_server{};

// Describes the first difference between two runs of data elements, or
// returns an empty text when they are the same (padding aside).
std::string data_diff(const uint8_t *a, size_t alen, const uint8_t *b, size_t blen) {
    DataWalker wa(a, alen), wb(b, blen);
    DataView da, db;
    for (int i = 0;; i++) {
        bool ha = wa.next(da), hb = wb.next(db);
        if (!wa.ok() || !wb.ok()) return "data element runs off its block";
        if (ha != hb) return "element count differs at element " + std::to_string(i);
        if (!ha) return {};
        if (da.kind != db.kind) return "kind differs at element " + std::to_string(i);
        if (da.kind == SPF_DATA_STRING) {
            if (da.length != db.length || memcmp(da.chars, db.chars, da.length) != 0)
                return "string differs at element " + std::to_string(i) + ": '" +
                       std::string(da.chars, da.length) + "' vs '" + std::string(db.chars, db.length) + "'";
        } else if (da.b1 != db.b1 || da.b2 != db.b2 || (da.is_var() && da.b3 != db.b3)) {
            return "fields differ at element " + std::to_string(i);
        }
    }
}

// The first difference between the blocks of two records, or empty.
std::string record_diff(const SPF_record_t *a, const SPF_record_t *b) {
    if (a->version != b->version) return "version";
    if (a->mech_count != b->mech_count) return "mech_count";
    if (a->mod_count != b->mod_count) return "mod_count";
    if (a->dns_mech_count != b->dns_mech_count) return "dns_mech_count";
    MechWalker ma(a), mb(b);
    MechView va, vb;
    while (ma.next(va)) {
        if (!mb.next(vb)) return "mechanism block too short";
        std::string at = " of mechanism " + std::to_string(va.index);
        if (va.prefix != vb.prefix) return "prefix" + at;
        if (va.type != vb.type) return "type" + at;
        if (va.length != vb.length) return "length" + at;
        if (va.type == SPF_MECH_IP4 || va.type == SPF_MECH_IP6) {
            if (va.data_len != vb.data_len || memcmp(va.data, vb.data, va.data_len) != 0)
                return "address" + at;
        } else {
            std::string d = data_diff(va.data, va.data_len, vb.data, vb.data_len);
            if (!d.empty()) return d + at;
        }
    }
    if (!ma.ok() || !mb.ok()) return "mechanism block runs off its end";
    ModWalker oa(a), ob(b);
    ModView wa, wb;
    while (oa.next(wa)) {
        if (!ob.next(wb)) return "modifier block too short";
        std::string at = " of modifier " + std::to_string(wa.index);
        if (wa.name_len != wb.name_len || memcmp(wa.name, wb.name, wa.name_len) != 0) return "name" + at;
        std::string d = data_diff(wa.data, wa.data_len, wb.data, wb.data_len);
        if (!d.empty()) return d + at;
    }
    if (!oa.ok() || !ob.ok()) return "modifier block runs off its end";
    return {};
}

// Every walk over a compiled record must end exactly at its counts.
void check_walkable(const SPF_record_t *r, const char *text) {
    MechWalker mw(r);
    MechView m;
    int mechs = 0;
    while (mw.next(m)) {
        mechs++;
        if (m.type != SPF_MECH_IP4 && m.type != SPF_MECH_IP6) {
            DataWalker dw(m.data, m.data_len);
            DataView d;
            while (dw.next(d)) {}
            FUZZ_CHECK(dw.ok(), "mechanism %d data runs off: %s", m.index, text);
        }
    }
    FUZZ_CHECK(mw.ok() && mechs == r->mech_count, "mechanism block of '%s'", text);
    ModWalker ow(r);
    ModView o;
    int mods = 0;
    while (ow.next(o)) mods++;
    FUZZ_CHECK(ow.ok() && mods == r->mod_count, "modifier block of '%s'", text);
}

// One grammar: `plain` compiles, `debug` is the same mode with the debug
// lines on (every fourth input uses it, so their formatting meets hostile
// text too). The text form must compile again in the same mode.
void run(const std::string &text, SPF_server_t *plain, SPF_server_t *debug) {
    SPF_response_t *resp = SPF_response_create(nullptr);
    SPF_record_t *rec = nullptr;
    SPF_server_t *compiler = (text.size() & 3) == 3 ? debug : plain;
    SPF_errcode_t err = SPF_compile_record(compiler, resp, &rec, text.c_str());
    SPF_response_destroy(resp);
    if (rec == nullptr) return;
    check_walkable(rec, text.c_str());

    SPF_data_t *mod_data = nullptr;
    size_t mod_len = 0;
    if (SPF_record_lookup_modifier(rec, "exp", &mod_data, &mod_len) == SPF_E_NONE) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(mod_data);
        FUZZ_CHECK(p >= rec->mods && p + mod_len <= rec->mods + rec->mods_length,
                   "exp data outside the modifier block: %s", text.c_str());
    }

    // Printing must cope with whatever was compiled, debug lines included.
    rec->server = debug;
    FUZZ_CHECK(SPF_print_record(rec) == SPF_E_NONE, "print failed: %s", text.c_str());
    rec->server = plain;

    char *buf = nullptr;
    size_t buflen = 0;
    SPF_errcode_t serr = SPF_record_stringify(rec, &buf, &buflen);
    if (buf != nullptr) FUZZ_CHECK(memchr(buf, '\0', buflen) != nullptr, "stringify left no NUL");

    if (err == SPF_E_NONE && serr == SPF_E_NONE) {
        SPF_response_t *resp2 = SPF_response_create(nullptr);
        SPF_record_t *rec2 = nullptr;
        SPF_errcode_t err2 = SPF_compile_record(plain, resp2, &rec2, buf);
        SPF_response_destroy(resp2);
        FUZZ_CHECK(err2 == SPF_E_NONE && rec2 != nullptr,
                   "text form does not compile (code %d)\n  in:  %s\n  out: %s", err2, text.c_str(), buf);
        std::string diff = record_diff(rec, rec2);
        FUZZ_CHECK(diff.empty(), "round trip changed the %s\n  in:  %s\n  out: %s", diff.c_str(),
                   text.c_str(), buf);
        SPF_record_free(rec2);
    }
    free(buf);
    SPF_record_free(rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = (fuzz::quiet_logs(), g_debug_server.debug = 1, g_rfc_server.rfc7208 = 1,
                        g_rfc_debug_server.rfc7208 = 1, g_rfc_debug_server.debug = 1, true);
    (void)once;
    std::string text(reinterpret_cast<const char *>(data), size);
    run(text, &g_server, &g_debug_server);
    run(text, &g_rfc_server, &g_rfc_debug_server);
    return 0;
}
