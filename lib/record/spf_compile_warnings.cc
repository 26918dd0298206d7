/*
 * spf_compile_warnings: the warning pass over a finished record.
 *
 * What it does: warns about mechanisms after "all" or "redirect", and
 * about values that look like an address or lack a plausible top-level
 * label (in the RFC 7208 mode only about mechanisms after "all", the
 * grammar deciding the rest). Never changes the record.
 * Owns: nothing. Trust: the record is read through the bounds-checked
 * walkers. Limits: none of its own.
 * Errors: warnings go to the response; the result is always SPF_E_NONE.
 */
#define SPF_MODULE_FILE "spf_compile.cc"  // reports name the compiler module
#include "record/spf_compile.h"

#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "record/spf_compile_chars.h"

#include <string.h>
#include "record/spf_walk.h"

using namespace varden;

SPF_errcode_t SPF_c_check_record(SPF_server_t *server, SPF_response_t *rp, SPF_record_t *record) {
    // The mode rules say whether redirect ends the record and whether
    // values are guessed at (where the grammar holds every domain-spec to
    // a valid end, a guess would only second-guess it).
    const RecordGrammar &rules = mode_rules(server).grammar;
    const bool redirect_ends = rules.redirect_ends_record;
    MechWalker walk(record);
    MechView m;
    while (walk.next(m)) {
        if ((m.type == SPF_MECH_ALL || (redirect_ends && m.type == SPF_MECH_REDIRECT)) &&
            m.index != record->mech_count - 1) {
            SPF_response_push_warning(rp, SPF_E_AFTER_ALL,
                    "Mechanisms found after the \"all:\" mechanism will be ignored.");
        }
        if (!rules.guesses_host_names || m.type == SPF_MECH_IP4 || m.type == SPF_MECH_IP6 ||
            m.data_len == 0)
            continue;

        // Does the data describe a host name with a plausible top-level
        // label? Variables that stand for addresses or local parts give
        // neither; those that stand for domains give both.
        DataWalker data(m.data, m.data_len);
        DataView d;
        bool first = true;
        bool any = false;
        bool has_name = false;
        bool tld_ok = false;
        while (data.next(d)) {
            if (first && d.kind == SPF_DATA_CIDR) {
                first = false;
                continue;
            }
            first = false;
            any = true;
            if (d.kind == SPF_DATA_CIDR) {
                SPF_error("Multiple CIDR parameters found");
            } else if (d.kind == SPF_VAR_L || d.kind == SPF_VAR_I || d.kind == SPF_VAR_C) {
                tld_ok = false;
            } else if (d.is_var()) {
                has_name = true;
                tld_ok = true;
            } else if (d.kind == SPF_DATA_STRING) {
                tld_ok = false;
                for (size_t i = 0; i < d.length; i++) {
                    char ch = d.chars[i];
                    if (!is_digit(ch) && ch != '.' && ch != ':') has_name = true;
                    if (ch == '.') {
                        tld_ok = true;
                    } else if (!is_alpha(ch)) {
                        tld_ok = false;
                    }
                }
            }
        }
        if (!any) continue;
        if (!has_name) {
            SPF_response_push_warning(rp, SPF_E_HOST_IS_IP, "Invalid hostname (an IP address?)");
        } else if (!tld_ok) {
            SPF_response_push_warning(rp, SPF_E_BAD_TLD, "Hostname has a missing or invalid TLD");
        }
    }
    return SPF_E_NONE;
}
