/*
 * spf_compile_append: one mechanism or modifier built in a staging area
 * and appended to the record's blocks.
 *
 * Owns: nothing between calls; the blocks belong to the record, which
 * grows them through compile_realloc.
 * Trust: names and values are record text from a stranger; each element is
 * staged in a fixed area whose limits are tested before any byte is
 * written, and a term that fails leaves the record as it was.
 * Limits: kMaxMechBlock, kMaxModBlock (kMaxMechBlockRfc and
 * kMaxModBlockRfc in the RFC 7208 mode), kMaxModNameLength, kMaxMechData,
 * kMaxModData, kCompileStagingArea.
 * Errors: each problem is pushed to the response and its code returned;
 * running out of memory pushes SPF_E_NO_MEMORY and keeps the block.
 */
#define SPF_MODULE_FILE "spf_compile.cc"  // reports name the compiler module
#include "record/spf_compile.h"

#include "diag/spf_handles.h"
#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "record/spf_compile_chars.h"

#include <string.h>
#include "record/spf_walk.h"

using namespace varden;

namespace {

// Appends one finished element to a block, growing it to a quarter more
// than needed so that appending stays amortised constant. When memory runs
// out the block keeps what it held.
SPF_errcode_t block_append(SPF_response_t *rp, unsigned char *&block, int &capacity, int &used,
                           uint8_t &count, const uint8_t *element, size_t n) {
    size_t needed = static_cast<size_t>(used) + n;
    if (needed > static_cast<size_t>(capacity)) {
        size_t want = needed + needed / 4;
        void *grown = compile_realloc(block, want);
        if (grown == nullptr) {
            return SPF_response_push_error(rp, SPF_E_NO_MEMORY, "%s", SPF_errcode_text(SPF_E_NO_MEMORY));
        }
        block = static_cast<unsigned char *>(grown);
        capacity = static_cast<int>(want);
    }
    memcpy(block + used, element, n);
    used = static_cast<int>(needed);
    count++;
    return SPF_E_NONE;
}

}  // namespace

SPF_errcode_t SPF_c_mech_add(SPF_server_t *server, SPF_record_t *record, SPF_response_t *rp,
                             const SPF_mech_spec_t *mech_spec, int prefix, const char *c,
                             const char *term_end) {
    if (debug_on(server)) SPF_debug("SPF_c_mech_add: type=%d, value=%s", mech_spec->type, c);

    // Each element writes its padding with the fill byte as it closes, so
    // the stored bytes are the same as if the area had been filled first.
    alignas(4) uint8_t staging[kCompileStagingArea];
    staging[0] = static_cast<uint8_t>(prefix);
    staging[1] = mech_spec->type;
    staging[2] = 0;
    staging[3] = 0;

    const RecordGrammar &rules = mode_rules(server).grammar;
    if (record->mechs_length + 4 > rules.max_mech_block) {
        return SPF_response_push_error(rp, SPF_E_TOO_MANY_MECHANISMS, "%s",
                                       SPF_errcode_text(SPF_E_TOO_MANY_MECHANISMS));
    }

    const Grammar grammar = rules.mechanism_values;
    SPF_errcode_t err = SPF_E_NONE;
    size_t data_len = 0;
    if (mech_spec->type == SPF_MECH_IP4 || mech_spec->type == SPF_MECH_IP6) {
        if (*c != ':') {
            err = SPF_response_push_error_at(rp, SPF_E_MISSING_OPTION, nullptr, c,
                                             "Mechanism requires a value.");
        } else if (mech_spec->type == SPF_MECH_IP4) {
            err = SPF_c_parse_ip4(rp, staging, c, term_end, grammar);
        } else {
            err = SPF_c_parse_ip6(rp, staging, c, term_end, grammar);
        }
        data_len = mech_data_len(mech_spec->type, 0);
    } else {
        DataArea out{staging + 4, sizeof staging - 4, 0, kMechFill};
        const bool required = mech_spec->value_rule == kValueRequired;
        if (*c == ':' || *c == '=') {
            const char *value = c + 1;
            if (mech_spec->value_rule == kValueForbidden) {
                err = SPF_response_push_error_at(rp, SPF_E_BAD_OPTION, nullptr, c,
                                                 "Mechanism does not permit a value.");
            } else if (required && value == term_end) {
                // "include:" names nothing, just like "include".
                err = SPF_response_push_error_at(rp, SPF_E_MISSING_OPTION, nullptr, c,
                                                 "Mechanism requires a value.");
            } else {
                err = SPF_c_parse_domainspec(server, rp, out, &value, &term_end, kMaxMechData,
                                             SPF_E_TOO_MANY_MECHANISMS, mech_spec->cidr_rule, false,
                                             grammar);
            }
        } else if (*c == '/') {
            if (required) {
                err = SPF_response_push_error_at(rp, SPF_E_MISSING_OPTION, nullptr, c,
                                                 "Mechanism requires a value.");
            } else if (mech_spec->cidr_rule == kCidrForbidden) {
                err = SPF_response_push_error_at(rp, SPF_E_BAD_CIDR, nullptr, c,
                                                 "Mechanism does not permit a CIDR.");
            } else {
                const char *value = c;
                err = SPF_c_parse_domainspec(server, rp, out, &value, &term_end, kMaxMechData,
                                             SPF_E_TOO_MANY_MECHANISMS, kCidrOnly, false, grammar);
            }
        } else if (*c == ' ' || *c == '\0') {
            if (required) {
                err = SPF_response_push_error_at(rp, SPF_E_MISSING_OPTION, nullptr, c,
                                                 "Mechanism requires a value.");
            }
        } else {
            err = SPF_response_push_error_at(rp, SPF_E_SYNTAX, nullptr, c,
                                             "Unknown character '%c' after mechanism.", *c);
        }
        data_len = out.length;
        uint16_t length = static_cast<uint16_t>(data_len);
        memcpy(staging + 2, &length, sizeof length);
    }
    if (err != SPF_E_NONE) return err;

    err = block_append(rp, record->mechs, record->mechs_capacity, record->mechs_length,
                       record->mech_count, staging, 4 + data_len);
    if (err == SPF_E_NONE && dns_term(mech_spec->type)) record->dns_mech_count++;
    return err;
}

SPF_errcode_t SPF_c_mod_add(SPF_server_t *server, SPF_record_t *record, SPF_response_t *rp,
                            const char *name, size_t name_len, const char *value,
                            const char *term_end) {
    // The mode rules give "exp=" and every other name a grammar. A
    // modifier read as a macro-string is one RFC 7208 does not define
    // (section 4.6.1), which must be ignored (section 6): its grammar is
    // checked, and it is kept while it fits the limits of the compiled
    // form, but a limit only ever gives a warning.
    const RecordGrammar &rules = mode_rules(server).grammar;
    const bool exp = name_len == 3 && equals_lower(name, "exp", 3);
    const Grammar grammar = exp ? rules.exp_value : rules.other_modifier_values;
    const bool is_mod = grammar != Grammar::kDomainSpec;
    const bool ignorable = grammar == Grammar::kMacroString;
    if (ignorable) {
        SPF_errcode_t err = rfc_check_macro_string(rp, value, term_end, is_mod, grammar);
        if (err != SPF_E_NONE) return err;
    }
    if (name_len > static_cast<size_t>(kMaxModNameLength) ||
        static_cast<size_t>(record->mods_length) + align4(4 + name_len) >
                static_cast<size_t>(rules.max_mod_block)) {
        if (ignorable) {
            SPF_response_push_warning(rp, SPF_E_TOO_MANY_MODIFIERS, "%s",
                                      SPF_errcode_text(SPF_E_TOO_MANY_MODIFIERS));
            return SPF_E_NONE;
        }
        return SPF_response_push_error(rp, SPF_E_TOO_MANY_MODIFIERS, "%s",
                                       SPF_errcode_text(SPF_E_TOO_MANY_MODIFIERS));
    }
    alignas(4) uint8_t staging[kCompileStagingArea];
    const size_t data_off = 4 + align4(name_len);
    uint16_t header[2] = {static_cast<uint16_t>(name_len), 0};
    memcpy(staging, header, sizeof header);
    memcpy(staging + 4, name, name_len);
    memset(staging + 4 + name_len, kModFill, data_off - 4 - name_len);

    DataArea out{staging + data_off, sizeof staging - data_off, 0, kModFill};
    // The grammar of an ignorable modifier has passed, so what is left to
    // fail is a limit: its report goes aside and becomes a warning.
    ResponsePtr aside(ignorable ? SPF_response_create(nullptr) : nullptr);
    if (ignorable && aside == nullptr) {
        return SPF_response_push_error(rp, SPF_E_NO_MEMORY, "%s", SPF_errcode_text(SPF_E_NO_MEMORY));
    }
    SPF_errcode_t err = SPF_c_parse_domainspec(server, ignorable ? aside.get() : rp, out, &value,
                                               &term_end, kMaxModData, SPF_E_TOO_MANY_MODIFIERS,
                                               kCidrForbidden, is_mod, grammar);
    header[1] = static_cast<uint16_t>(out.length);
    memcpy(staging, header, sizeof header);
    if (err != SPF_E_NONE && ignorable) {
        SPF_error_t *why = SPF_response_get_message(aside.get(), 0);
        SPF_response_push_warning(rp, err, "Modifier '%.*s' not kept: %s", static_cast<int>(name_len),
                                  name, why != nullptr ? SPF_error_get_text(why) : SPF_errcode_text(err));
        return SPF_E_NONE;
    }
    if (err != SPF_E_NONE) return err;
    return block_append(rp, record->mods, record->mods_capacity, record->mods_length,
                        record->mod_count, staging, data_off + out.length);
}
