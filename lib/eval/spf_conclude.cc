/*
 * spf_conclude: storing an outcome in a response and building its texts.
 *
 * What it does: SPF_response_conclude sets result, reason and code, then
 * rebuilds the SMTP comment, the header comment, the Received-SPF line and
 * (RFC 7208 mode) the Authentication-Results value (spf_response_texts.cc).
 * Owns: nothing; the texts belong to the response.
 * Trust: as the text builders.
 * Limits: those of the text builders.
 * Errors: returns the code it stored. NULL required arguments (the
 * response, its request, the request's server) go to the error channel.
 */
#define SPF_MODULE_FILE "spf_interpret.cc"  // part of the interpreter module
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include "diag/spf_internal.h"

extern "C" {

static SPF_errcode_t response_conclude(SPF_response_t *spf_response, SPF_result_t result,
                                       SPF_reason_t reason, SPF_errcode_t errcode) {
    spf_response->result = result;
    spf_response->reason = reason;
    spf_response->errcode = errcode;
    SPF_response_build_smtp_comment(spf_response);
    SPF_response_build_header_comment(spf_response);
    SPF_response_build_received_header(spf_response);
    SPF_response_build_auth_results(spf_response);
    return errcode;
}

SPF_errcode_t SPF_response_conclude(SPF_response_t *spf_response, SPF_result_t result,
                                    SPF_reason_t reason, SPF_errcode_t errcode) {
    SPF_ASSERT_NOTNULL(spf_response);
    if (spf_response->spf_request == nullptr) spf_report_null(SPF_FILE, __LINE__, "spf_request");
    if (spf_response->spf_request->spf_server == nullptr)
        spf_report_null(SPF_FILE, __LINE__, "spf_server");
    return varden::guard([&] { return response_conclude(spf_response, result, reason, errcode); });
}

}  // extern "C"
