/*
 * demo: the one check of varden_demo.
 *
 * What it does: see demo.h.
 * Owns: server, request, main and secondary response (owning handles, so
 * every exit frees what was made; the declaration order gives the release
 * order response, request, server).
 * Trust: user values and DNS texts; see demo.h.
 * Limits: none.
 * Errors: 255 for refused inputs or a server that cannot be made.
 */
#include "demo.h"

#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include "tool_handles.h"
#include "tool_input.h"
#include "tool_print.h"

namespace varden_demo {

namespace {

constexpr int kFailureStatus = 255;
// The library's debug output is on whatever -d says: the demo shows the
// lookups it makes.
constexpr int kLibraryDebug = 1;

// The result's name as the server's mode spells it.
const char *result_name(SPF_server_t *server, SPF_result_t result) {
    return SPF_server_get_rfc7208(server) ? SPF_result_rfc7208_name(result) : SPF_result_name(result);
}

// The result details of -d: result, error code and every message.
void print_details(FILE *out, SPF_server_t *server, SPF_response_t *response) {
    SPF_result_t result = SPF_response_get_result(response);
    SPF_errcode_t code = SPF_response_get_errcode(response);
    fprintf(out, "result = %s (%d)\n", result_name(server, result), static_cast<int>(result));
    fprintf(out, "err = %s (%d)\n", SPF_errcode_text(code), static_cast<int>(code));
    int count = SPF_response_message_count(response);
    for (int i = 0; i < count; ++i) {
        SPF_error_t *message = SPF_response_get_message(response, i);
        fprintf(out, "%s_msg = (%d) ", SPF_error_is_error(message) ? "err" : "warn",
                static_cast<int>(SPF_error_get_code(message)));
        varden_tool::put_line(out, SPF_error_get_text(message));
    }
}

}  // namespace

int run_demo(const DemoOptions &options, FILE *out, FILE *err) {
    varden_tool::Server server(SPF_server_new(SPF_DNS_CACHE, kLibraryDebug));
    if (!server) {
        fputs("SPF_create_config failed.\n", err);
        return kFailureStatus;
    }
    if (options.rfc7208 != 0) SPF_server_set_rfc7208(server.get(), 1);
    varden_tool::Request request(SPF_request_new(server.get()));
    if (!request) {
        fputs("SPF_request_new failed.\n", err);
        return kFailureStatus;
    }
    if (varden_tool::set_client_address(request.get(), options.ip) != 0) {
        fputs("Invalid IP address.\n", out);
        return kFailureStatus;
    }
    if (options.helo != nullptr && SPF_request_set_helo(request.get(), options.helo) != 0) {
        fputs("Invalid HELO domain.\n", out);
        return kFailureStatus;
    }
    if (options.sender != nullptr && SPF_request_set_sender(request.get(), options.sender) != 0) {
        fputs("Invalid envelope from address.\n", out);
        return kFailureStatus;
    }

    SPF_response_t *first = nullptr;
    SPF_request_query_sender(request.get(), &first);
    varden_tool::Response main(first);
    if (!main) return kFailureStatus;

    if (options.rcpt_to != nullptr && SPF_response_get_result(main.get()) != SPF_RESULT_PASS) {
        SPF_response_t *secondary = nullptr;
        SPF_request_query_secondary_mx(request.get(), &secondary, options.rcpt_to);
        // As the query tool does: the recipient check may turn the outcome
        // (a neutral or failing sender with a passing secondary MX passes).
        if (secondary != nullptr) main.reset(SPF_response_merge(main.release(), secondary));
    }

    if (options.debug > 0) print_details(out, server.get(), main.get());
    varden_tool::put_check_lines(out, result_name(server.get(), SPF_response_get_result(main.get())),
                                 main.get());
    if (options.rfc7208 != 0) varden_tool::put_auth_results_line(out, main.get());
    return SPF_response_get_result(main.get());
}

}  // namespace varden_demo
