/*
 * spf_record: creating and freeing compiled records and macros, and finding
 * a modifier by name.
 *
 * What it does: SPF_record_new, SPF_record_free, SPF_macro_free and
 * SPF_record_lookup_modifier.
 * Owns: a record owns its two blocks; freeing the record frees them. The
 * data a lookup hands out stays inside the record (not a copy).
 * Trust: the modifier name comes from the library; the record from the
 * compiler. The walk over the modifier block is bounds-checked all the same.
 * Limits: none of its own.
 * Errors: NULL required arguments are reported through the error channel;
 * a missing modifier is the ordinary result SPF_E_MODIFIER_NOT_FOUND and
 * records no message.
 */
#include <varden/spf_record.h>

#include "diag/spf_internal.h"
#include "record/spf_walk.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

extern "C" {

static SPF_record_t *record_new(SPF_server_t *spf_server) {
    auto *r = static_cast<SPF_record_t *>(calloc(1, sizeof(SPF_record_t)));
    if (r == nullptr) return nullptr;
    r->server = spf_server;
    return r;
}

SPF_record_t *SPF_record_new(SPF_server_t *spf_server, const char *) {
    return varden::guard([&] { return record_new(spf_server); });
}

static void record_free(SPF_record_t *spf_record) {
    if (spf_record == nullptr) return;
    free(spf_record->mechs);
    free(spf_record->mods);
    free(spf_record);
}

void SPF_record_free(SPF_record_t *spf_record) {
    varden::guard([&] { record_free(spf_record); });
}

void SPF_macro_free(SPF_macro_t *macro) { varden::guard([&] { free(macro); }); }

static SPF_errcode_t record_lookup_modifier(SPF_record_t *spf_record, const char *mod_name,
                                            SPF_data_t **datap, size_t *datalenp) {
    size_t n = strlen(mod_name);
    varden::ModWalker walk(spf_record);
    varden::ModView m;
    while (walk.next(m)) {
        if (m.name_len == n && strncasecmp(m.name, mod_name, n) == 0) {
            // Callers only read the data; the public signature hands out a
            // plain pointer into the block.
            *datap = reinterpret_cast<SPF_data_t *>(const_cast<uint8_t *>(m.data));
            *datalenp = m.data_len;
            return SPF_E_NONE;
        }
    }
    return SPF_E_MODIFIER_NOT_FOUND;
}

SPF_errcode_t SPF_record_lookup_modifier(SPF_record_t *spf_record, const char *mod_name,
                                         SPF_data_t **datap, size_t *datalenp) {
    SPF_ASSERT_NOTNULL(spf_record);
    SPF_ASSERT_NOTNULL(mod_name);
    SPF_ASSERT_NOTNULL(datap);
    SPF_ASSERT_NOTNULL(datalenp);
    return varden::guard(
            [&] { return record_lookup_modifier(spf_record, mod_name, datap, datalenp); });
}

}  // extern "C"
