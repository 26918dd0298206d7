/*
 * check_json: the JSON form of one vardenask check (-json).
 *
 * What it does: builds one line of JSON per check: the identity and the
 * client, the result under both names, the reason, the three texts, the
 * headers, the failed calls and the response's messages, and the traces
 * of the check's queries when they were asked for.
 * Owns: the text it builds.
 * Trust: every text may hold any bytes (senders, explanations from DNS):
 * each goes through the library's JSON quoting, so the line stays one
 * valid line of JSON.
 * Limits: none of its own; the texts are as long as the response's.
 * Errors: running out of memory throws std::bad_alloc.
 */
#ifndef VARDEN_TOOLS_VARDENASK_CHECK_JSON_H
#define VARDEN_TOOLS_VARDENASK_CHECK_JSON_H

#include <varden/varden.h>

#include <string>
#include <vector>

#include "options.h"

namespace vardenask {

// One call that returned a code the check goes on after.
struct CallFailure {
    std::string context;
    int code;
};

struct CheckJson {
    const QueryData *data = nullptr;
    SPF_server_t *server = nullptr;
    SPF_response_t *response = nullptr;  // the merged response; may be NULL
    // The recipient list as given: the check cuts data->rcpt_to in place.
    bool has_rcpt_to = false;
    std::string rcpt_to;
    std::vector<std::string> input_errors;   // "Invalid IP address." and the like
    std::vector<CallFailure> failures;
    std::vector<std::string> traces;         // JSON of each query's trace
};

// The JSON object of the check, without the line end.
std::string check_json(const CheckJson &check);

// The JSON string of text (quotes included); "null" for NULL.
std::string json_string(const char *text);

}  // namespace vardenask

#endif /* VARDEN_TOOLS_VARDENASK_CHECK_JSON_H */
