/*
 * spf_get_exp: the explanation of a failing check, and the expansion of a
 * record's modifier.
 *
 * What it does: finds the explanation text for a record and a request: the
 * record's "exp-text" modifier, else the TXT record named by its "exp"
 * modifier, else the server's default explanation, else a fixed sentence;
 * expands the one found.
 * Owns: the compiled TXT text and the DNS answer, both released before
 * return. The output buffer belongs to the caller (growable, as for macro
 * expansion).
 * Trust: the "exp" domain and its TXT text belong to the failing domain's
 * owner, a stranger; the text is compiled like any macro string and
 * expanded with the usual bounds.
 * Limits: those of macro expansion and of the macro compiler; only the
 * first TXT record is used. The server's mode rules choose the way: in
 * the RFC 7208 mode (6.2) only a fail is explained, and only by an "exp"
 * domain with exactly one TXT record of visible ASCII; "exp-text" is not
 * read.
 * Errors: a source that fails leads to the next one, some with a warning
 * in the response; the code returned is that of the expansion that made
 * the text. In the RFC 7208 mode no warning is added and a failure never
 * reaches the caller: the default text stands in. NULL required arguments
 * go to the error channel.
 */
#include "eval/spf_eval.h"

#include <varden/spf_dns.h>
#include <varden/spf_record.h>
#include <varden/spf_server.h>

#include "diag/spf_internal.h"
#include "diag/spf_mode_rules.h"
#include "eval/spf_trace.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

namespace {

constexpr char kFixedExplanation[] = "SPF failure: no explanation available";

using varden::MacroPtr;
using varden::ResponsePtr;
using varden::RrPtr;

// The explanation named by an "exp" domain, when that domain gives one.
// Returns true with *code set when it produced the text.
bool exp_from_dns(SPF_server_t *server, SPF_request_t *request, SPF_response_t *response,
                  const char *domain, char **bufp, size_t *buflenp, SPF_errcode_t *code) {
    RrPtr rr(
        SPF_dns_lookup(server->resolver, domain, SPF_DNS_RR_TXT, 1));
    switch (rr->herrno) {
        case SPF_DNS_HOST_NOT_FOUND:
        case SPF_DNS_TRY_AGAIN:
        case SPF_DNS_NO_DATA:
            return false;
        case SPF_DNS_NETDB_SUCCESS:
            break;
        default:
            SPF_warning("unknown DNS lookup error code");
            return false;
    }
    if (rr->count <= 0 || rr->items[0] == nullptr) {
        SPF_response_push_warning(response, SPF_E_NO_RECORD,
                                  "No TXT records returned from DNS lookup");
        return false;
    }
    SPF_macro_t *compiled = nullptr;
    SPF_errcode_t err = SPF_compile_macro(server, response, &compiled,
                                          static_cast<const char *>(rr->items[0]));
    MacroPtr macro(compiled);
    if (err != SPF_E_NONE || macro == nullptr) return false;
    *code = SPF_data_expand(server, request, response,
                            reinterpret_cast<const SPF_data_t *>(macro->data), macro->length,
                            bufp, buflenp);
    return true;
}

// RFC 7208 6.2: the one TXT record the "exp" domain names, taken as an
// explain-string (visible US-ASCII and blanks) and expanded. False, with
// nothing added to the response, whenever any step fails: the check then
// gives the default explanation.
bool rfc_exp_from_dns(SPF_server_t *server, SPF_request_t *request, SPF_response_t *response,
                      SPF_record_t *record, char **bufp, size_t *buflenp) {
    if (SPF_record_expand_modifier(server, request, response, record, "exp", bufp, buflenp) !=
        SPF_E_NONE)
        return false;
    varden::rfc_truncate_domain(*bufp);
    if (!varden::rfc_dns_name_fits(*bufp)) return false;
    std::string query;
    RrPtr rr(SPF_dns_lookup(server->resolver, varden::rfc_query_name(*bufp, query),
                            SPF_DNS_RR_TXT, 1));
    if (rr->herrno != SPF_DNS_NETDB_SUCCESS || rr->count != 1 || rr->items[0] == nullptr)
        return false;
    const char *text = static_cast<const char *>(rr->items[0]);
    // A NUL inside the data is a byte outside the explain-string too.
    if (SPF_dns_rr_text_length(rr.get(), 0) != strlen(text)) return false;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < ' ' || *p > '~') return false;
    }
    // The compiler's complaints about a stranger's text are no concern of
    // the check.
    ResponsePtr scratch(SPF_response_create(request));
    if (scratch == nullptr) return false;
    SPF_macro_t *compiled = nullptr;
    SPF_errcode_t err = SPF_compile_macro(server, scratch.get(), &compiled, text);
    MacroPtr macro(compiled);
    if (err != SPF_E_NONE || macro == nullptr) return false;
    return SPF_data_expand(server, request, response,
                           reinterpret_cast<const SPF_data_t *>(macro->data), macro->length,
                           bufp, buflenp) == SPF_E_NONE;
}

// The fixed sentence.
SPF_errcode_t fixed_explanation(char **bufp, size_t *buflenp) {
    if (*bufp == nullptr || *buflenp < sizeof kFixedExplanation) {
        char *grown = static_cast<char *>(realloc(*bufp, sizeof kFixedExplanation));
        if (grown == nullptr) return SPF_E_NO_MEMORY;
        *bufp = grown;
        *buflenp = sizeof kFixedExplanation;
    }
    memcpy(*bufp, kFixedExplanation, sizeof kFixedExplanation);
    return SPF_E_NONE;
}

// The server's default explanation, else the fixed sentence.
SPF_errcode_t default_explanation(SPF_server_t *server, SPF_request_t *request,
                                  SPF_response_t *response, char **bufp, size_t *buflenp) {
    if (server->explanation != nullptr) {
        return SPF_data_expand(server, request, response,
                               reinterpret_cast<const SPF_data_t *>(server->explanation->data),
                               server->explanation->length, bufp, buflenp);
    }
    return fixed_explanation(bufp, buflenp);
}

}  // namespace

namespace varden {

// RFC 7208 6.2: only a fail is explained by the domain ("exp-text" is an
// unknown modifier there, so ignored); a failure to get or expand the
// text gives the default explanation, never an error.
SPF_errcode_t rfc_explanation_get(SPF_server_t *server, SPF_request_t *request,
                                  SPF_response_t *response, SPF_record_t *record, char **bufp,
                                  size_t *buflenp) {
    if (request->current_domain != nullptr &&
        varden::enum_raw(response->result) == SPF_RESULT_FAIL &&
        rfc_exp_from_dns(server, request, response, record, bufp, buflenp))
        return SPF_E_NONE;
    if (default_explanation(server, request, response, bufp, buflenp) == SPF_E_NONE)
        return SPF_E_NONE;
    // Even the default could not be expanded: the fixed sentence.
    return fixed_explanation(bufp, buflenp);
}

SPF_errcode_t explanation_get(SPF_server_t *server, SPF_request_t *request,
                              SPF_response_t *response, SPF_record_t *record, char **bufp,
                              size_t *buflenp) {
    if (request->current_domain == nullptr) {
        return SPF_response_push_warning(response, SPF_E_NOT_CONFIGURED,
                                         "Could not identify current domain for explanation");
    }

    if (SPF_record_expand_modifier(server, request, response, record, "exp-text", bufp,
                                   buflenp) == SPF_E_NONE)
        return SPF_E_NONE;

    if (SPF_record_expand_modifier(server, request, response, record, "exp", bufp, buflenp) ==
        SPF_E_NONE) {
        if ((*bufp)[0] == '\0') {
            SPF_response_push_warning(response, SPF_E_NO_RECORD, "Explanation is blank!");
        } else {
            // The domain is read by the lookup before the buffer is rewritten.
            SPF_errcode_t code = SPF_E_NONE;
            if (exp_from_dns(server, request, response, *bufp, bufp, buflenp, &code))
                return code;
        }
    }

    return default_explanation(server, request, response, bufp, buflenp);
}

}  // namespace varden

extern "C" {

SPF_errcode_t SPF_explanation_get(SPF_server_t *spf_server, SPF_request_t *spf_request,
                                  SPF_response_t *spf_response, SPF_record_t *spf_record,
                                  char **bufp, size_t *buflenp) {
    SPF_ASSERT_NOTNULL(spf_server);
    SPF_ASSERT_NOTNULL(spf_request);
    SPF_ASSERT_NOTNULL(spf_response);
    SPF_ASSERT_NOTNULL(spf_record);
    SPF_ASSERT_NOTNULL(bufp);
    SPF_ASSERT_NOTNULL(buflenp);
    return varden::guard([&] {
        varden::TraceExplanation traced;
        SPF_errcode_t code = varden::mode_rules(spf_server).explanation(
                spf_server, spf_request, spf_response, spf_record, bufp, buflenp);
        return traced.end(code == SPF_E_NONE ? *bufp : nullptr, code);
    });
}

static SPF_errcode_t record_expand_modifier(SPF_server_t *spf_server, SPF_request_t *spf_request,
                                            SPF_response_t *spf_response, SPF_record_t *spf_record,
                                            const char *mod_name, char **bufp, size_t *buflenp) {
    SPF_data_t *data = nullptr;
    size_t data_len = 0;
    SPF_errcode_t err = SPF_record_lookup_modifier(spf_record, mod_name, &data, &data_len);
    if (err != SPF_E_NONE) return err;
    return SPF_data_expand(spf_server, spf_request, spf_response, data, data_len, bufp, buflenp);
}

SPF_errcode_t SPF_record_expand_modifier(SPF_server_t *spf_server, SPF_request_t *spf_request,
                                         SPF_response_t *spf_response, SPF_record_t *spf_record,
                                         const char *mod_name, char **bufp, size_t *buflenp) {
    SPF_ASSERT_NOTNULL(spf_record);
    SPF_ASSERT_NOTNULL(mod_name);
    SPF_ASSERT_NOTNULL(bufp);
    SPF_ASSERT_NOTNULL(buflenp);
    return varden::guard(
            [&] { return record_expand_modifier(spf_server, spf_request, spf_response, spf_record, mod_name, bufp, buflenp); });
}

}  // extern "C"
