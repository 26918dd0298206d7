/*
 * spf_compile: from "v=spf1" record text and explanation text to the
 * compiled form.
 *
 * What it does: the version check and the term loop (prefixes, names,
 * modifiers, mechanisms); SPF_compile_macro compiles a stand-alone
 * explanation text. The steps live beside it: values, literal text and
 * macro variables in spf_compile_values.cc, CIDR suffixes in
 * spf_compile_cidr.cc, address literals in spf_compile_ip.cc, appending
 * elements to the blocks in spf_compile_append.cc, the warning pass over
 * the finished record in spf_compile_warnings.cc, and the character
 * classes in spf_compile_chars.h.
 * Two grammars, as the server's mode rules choose (RecordGrammar in
 * diag/spf_mode_rules): the library's own record language, and the ABNF of
 * RFC 7208 section 12 (version tag in any case, "redirect=" only, exp and
 * redirect once each, dotted modifier names, and in the steps: domain-spec
 * ends, CIDR 0, escapes, delimiters, visible characters only). The
 * compiled form is the same; what only the RFC grammar admits is stored
 * as SPF_CIDR_ZERO and the SPF_VARF2_* bits.
 * Owns: nothing between calls. The record it returns and the macro it
 * makes belong to the caller; messages go into the caller's response.
 * Trust: every text is from a stranger (DNS, a command line, a daemon
 * request): any length, any bytes. Each element is built in a fixed staging
 * area whose limits are tested before a byte is written, so no input can
 * overrun it; a term that fails leaves the record as it was.
 * Limits: kMaxMechData and kMaxModData (data bytes of one element),
 * kMaxMechBlock and kMaxModBlock (when a block takes no further element),
 * kMaxModNameLength, kMaxStringElement, kMaxKeepLabels, kMaxIp4Prefix,
 * kMaxIp6Prefix, kMaxIp4Text, kMaxIp6Text, kCompileStagingArea.
 * Errors: problems never stop the compilation; each is pushed to the
 * response (error or warning) and the term is left out. The result is the
 * code of the first error in the response. Running out of memory pushes
 * SPF_E_NO_MEMORY and keeps the record consistent. NULL required arguments
 * go to the error channel.
 */
#include "record/spf_compile.h"

#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "record/spf_compile_chars.h"

#include <stdlib.h>
#include <string.h>

const SPF_mech_spec_t SPF_mech_specs[10] = {
    {0, varden::kValueForbidden, varden::kCidrForbidden},
    {SPF_MECH_A, varden::kValueOptional, varden::kCidrOptional},
    {SPF_MECH_MX, varden::kValueOptional, varden::kCidrOptional},
    {SPF_MECH_PTR, varden::kValueOptional, varden::kCidrForbidden},
    {SPF_MECH_INCLUDE, varden::kValueRequired, varden::kCidrForbidden},
    {SPF_MECH_IP4, varden::kValueRequired, varden::kCidrOptional},
    {SPF_MECH_IP6, varden::kValueRequired, varden::kCidrOptional},
    {SPF_MECH_EXISTS, varden::kValueRequired, varden::kCidrForbidden},
    {SPF_MECH_ALL, varden::kValueForbidden, varden::kCidrForbidden},
    {SPF_MECH_REDIRECT, varden::kValueRequired, varden::kCidrForbidden},
};

namespace varden {
void *(*compile_realloc)(void *ptr, size_t size) = realloc;
}

namespace {

using namespace varden;

// Mechanism type of a name (case ignored, exact length), 0 for none.
int mech_type_of(const char *name, size_t len) {
    static const struct {
        const char *word;
        int type;
    } by_length[9][3] = {
        {},
        {{"a", SPF_MECH_A}},
        {{"mx", SPF_MECH_MX}},
        {{"ptr", SPF_MECH_PTR}, {"ip4", SPF_MECH_IP4}, {"ip6", SPF_MECH_IP6}},
        {},
        {},
        {{"exists", SPF_MECH_EXISTS}},
        {{"include", SPF_MECH_INCLUDE}},
        {{"redirect", SPF_MECH_REDIRECT}},
    };
    if (len == 3 && equals_lower(name, "all", 3)) return SPF_MECH_ALL;
    if (len >= 9) return 0;
    for (const auto &n : by_length[len]) {
        if (n.word != nullptr && equals_lower(name, n.word, len)) return n.type;
    }
    return 0;
}

// The modifiers RFC 7208 defines; each may appear once (section 6).
enum KnownModifier { kModRedirect, kModExp, kModOther };

KnownModifier known_modifier(const char *name, size_t len) {
    if (len == 8 && equals_lower(name, "redirect", 8)) return kModRedirect;
    if (len == 3 && equals_lower(name, "exp", 3)) return kModExp;
    return kModOther;
}

// The term loop and everything after it; the arguments are checked.
SPF_errcode_t compile_record(SPF_server_t *server, SPF_response_t *rp, SPF_record_t **recordp,
                             const char *text) {
    if (debug_on(server)) SPF_debug("Compiling record %s", text);
    *recordp = nullptr;
    const RecordGrammar &grammar = mode_rules(server).grammar;
    if (!grammar.version_tag(text)) {
        return SPF_response_push_error_at(rp, SPF_E_NO_RECORD, nullptr, text,
                                          "Could not find a valid SPF record");
    }
    if (text[6] != '\0' && text[6] != ' ') {
        return SPF_response_push_error_at(rp, SPF_E_NO_RECORD, nullptr, text + 6,
                                          "Could not find a valid SPF record");
    }

    SPF_record_t *record = SPF_record_new(server, text);
    if (record == nullptr) return SPF_response_push_error(rp, SPF_E_NO_MEMORY, "%s", SPF_errcode_text(SPF_E_NO_MEMORY));
    record->version = 1;
    *recordp = record;

    const char *p = text + 6;
    int seen[kModOther] = {};
    for (;;) {
        while (*p == ' ') p++;
        if (*p == '\0') break;

        int prefix = SPF_RESULT_UNKNOWN;
        switch (*p) {
        case '+': prefix = SPF_RESULT_PASS; break;
        case '-': prefix = SPF_RESULT_FAIL; break;
        case '~': prefix = SPF_RESULT_SOFTFAIL; break;
        case '?': prefix = SPF_RESULT_NEUTRAL; break;
        default: break;
        }
        if (prefix != SPF_RESULT_UNKNOWN) {
            p++;
        } else {
            while (is_punct(*p)) {
                SPF_response_push_error_at(rp, SPF_E_BAD_PREFIX, nullptr, p, "Invalid prefix '%c'", *p);
                p++;
            }
        }

        const char *term_end = p + strcspn(p, " ");
        if (!is_alpha(*p)) {
            SPF_response_push_error_at(rp, SPF_E_BAD_CHAR, nullptr, p,
                                       "Invalid character at start of mechanism");
            p = term_end;
            continue;
        }
        const char *name = p;
        while (is_name_char(*p) || (grammar.dotted_modifier_names && *p == '.')) p++;
        size_t name_len = static_cast<size_t>(p - name);
        if (debug_on(server)) SPF_debug("Name starts at  %s", name);

        const char *c = p;
        if (*c == '=') {
            if (prefix != SPF_RESULT_UNKNOWN) {
                SPF_response_push_error_at(rp, SPF_E_MODIFIER_PREFIX, nullptr, name,
                                           "Modifiers may not have prefixes");
            }
            const KnownModifier known = known_modifier(name, name_len);
            if (grammar.known_modifiers_once && known != kModOther && ++seen[known] > 1) {
                SPF_response_push_error_at(rp, SPF_E_DUPLICATE_MODIFIER, nullptr, name,
                                           "Modifier '%.*s' given more than once",
                                           static_cast<int>(name_len), name);
                p = term_end;
                continue;
            }
            if (known == kModRedirect) {
                prefix = SPF_RESULT_PASS;  // redirect= is a mechanism without a prefix
            } else {
                SPF_c_mod_add(server, record, rp, name, name_len, c + 1, term_end);
                p = term_end;
                continue;
            }
        } else if (*c != ':' && *c != '/' && *c != ' ' && *c != '\0') {
            // Reported here, and the mechanism still goes on to be read, so
            // the character is also named after the mechanism it follows.
            SPF_response_push_error_at(rp, SPF_E_BAD_CHAR, nullptr, c,
                                       "Invalid character in middle of mechanism");
        }
        if (prefix == SPF_RESULT_UNKNOWN) prefix = SPF_RESULT_PASS;

        int type = mech_type_of(name, name_len);
        // Redirect may be only the modifier "redirect=".
        if (!grammar.redirect_mechanism && type == SPF_MECH_REDIRECT && *c != '=') type = 0;
        if (type == 0) {
            SPF_response_push_error_at(rp, SPF_E_UNKNOWN_MECHANISM, nullptr, name,
                                       "Unknown mechanism found");
        } else {
            if (debug_on(server)) SPF_debug("Adding mechanism type %d", type);
            SPF_c_mech_add(server, record, rp, &SPF_mech_specs[type], prefix, c, term_end);
        }
        p = term_end;
    }

    SPF_c_check_record(server, rp, record);

    if (SPF_response_error_count(rp) == 0) return SPF_E_NONE;
    int n = SPF_response_message_count(rp);
    for (int i = 0; i < n; i++) {
        SPF_error_t *e = SPF_response_get_message(rp, i);
        if (SPF_error_is_error(e)) return SPF_error_get_code(e);
    }
    return SPF_response_push_error(rp, SPF_E_INTERNAL, "Response has errors but can't find one!");
}

SPF_errcode_t compile_macro(SPF_server_t *server, SPF_response_t *rp, SPF_macro_t **macrop,
                            const char *text) {
    uint8_t area[data_area_size(kMaxModData)] = {};
    DataArea out{area, sizeof area, 0, 0};
    const char *start = text;
    const char *end = text + strlen(text);
    const Grammar grammar = mode_rules(server).grammar.explanation;
    SPF_errcode_t err = SPF_c_compile_string(server, rp, out, &start, &end, kMaxModData,
                                             SPF_E_TOO_MANY_MODIFIERS, true, grammar);
    if (err != SPF_E_NONE) return err;
    auto *macro = static_cast<SPF_macro_t *>(compile_realloc(nullptr, sizeof(SPF_macro_t) + out.length));
    if (macro == nullptr) {
        return SPF_response_push_error(rp, SPF_E_NO_MEMORY, "%s", SPF_errcode_text(SPF_E_NO_MEMORY));
    }
    macro->length = static_cast<uint32_t>(out.length);
    if (out.length > 0) memcpy(macro->data, area, out.length);
    *macrop = macro;
    return SPF_E_NONE;
}

}  // namespace

extern "C" {

SPF_errcode_t SPF_compile_record(SPF_server_t *spf_server, SPF_response_t *spf_response,
                                 SPF_record_t **spf_recordp, const char *record) {
    SPF_ASSERT_NOTNULL(spf_server);
    SPF_ASSERT_NOTNULL(spf_recordp);
    SPF_ASSERT_NOTNULL(record);
    SPF_ASSERT_NOTNULL(spf_response);
    return varden::guard(
            [&] { return compile_record(spf_server, spf_response, spf_recordp, record); });
}

SPF_errcode_t SPF_compile_macro(SPF_server_t *spf_server, SPF_response_t *spf_response,
                                SPF_macro_t **spf_macrop, const char *text) {
    SPF_ASSERT_NOTNULL(spf_response);
    SPF_ASSERT_NOTNULL(spf_macrop);
    SPF_ASSERT_NOTNULL(text);
    return varden::guard([&] { return compile_macro(spf_server, spf_response, spf_macrop, text); });
}

}  // extern "C"
