/*
 * spf_print: a compiled record as lines for people (the test tool).
 *
 * What it does: SPF_print_record writes a record's header figures and its
 * text; SPF_print_sizeof the sizes of the element headers.
 * Owns: the temporary text buffer of one call, freed before it returns.
 * Trust: the record comes from the compiler; stringify does the walking.
 * Limits: none of its own (lines are cut by the reporting buffer).
 * Errors: every line goes through the information channel; a failed
 * stringify becomes a line, and SPF_print_record still returns 0.
 */
#include <varden/spf_record.h>

#include "diag/spf_internal.h"

#include <stdlib.h>

extern "C" {

static SPF_errcode_t print_record(SPF_record_t *spf_record) {
    if (spf_record == nullptr) {
        SPF_info("%s", "SPF header: <null record>");
        SPF_info("%s", "Unknown");
        return SPF_E_NONE;
    }
    SPF_info("SPF header:  version: %d  mech %d/%d  mod %d/%d  len=%d", spf_record->version,
             spf_record->mech_count, spf_record->mechs_length, spf_record->mod_count,
             spf_record->mods_length,
             static_cast<int>(sizeof(SPF_record_t)) + spf_record->mechs_length +
                     spf_record->mods_length);

    char *buf = nullptr;
    size_t buflen = 0;
    SPF_errcode_t err = SPF_record_stringify(spf_record, &buf, &buflen);
    if (err == SPF_E_RESULT_UNKNOWN) {
        SPF_info("%s", "Unknown");
    } else if (err != SPF_E_NONE) {
        SPF_info("SPF_record_stringify error: %s (%d)", SPF_errcode_text(err), err);
    } else {
        SPF_info("SPF record:  %s", buf);
    }
    free(buf);
    return SPF_E_NONE;
}

SPF_errcode_t SPF_print_record(SPF_record_t *spf_record) {
    return varden::guard([&] { return print_record(spf_record); });
}

static void print_sizeof(void) {
    SPF_info("sizeof(SPF_mech_t)=%u", static_cast<unsigned>(sizeof(SPF_mech_t)));
    SPF_info("sizeof(SPF_data_t)=%u", static_cast<unsigned>(sizeof(SPF_data_t)));
    SPF_info("sizeof(SPF_mod_t)=%u", static_cast<unsigned>(sizeof(SPF_mod_t)));
}

void SPF_print_sizeof(void) {
    varden::guard([&] { print_sizeof(); });
}

}  // extern "C"
