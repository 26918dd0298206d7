/*
 * check_json: the JSON form of one vardenask check (see check_json.h).
 */
#include "check_json.h"

#include <stdlib.h>
#include <string.h>

#include <new>

namespace vardenask {

// Gives a null pointer the bare word null and an empty text a pair of quotes, so a reader of the
// JSON can tell a missing value from an empty one. The length comes from strlen, so text is read
// up to its first NUL.
std::string json_string(const char *text) {
    if (text == nullptr) return "null";
    // The quoted text is a separate allocation that must be released with free, so it is copied
    // into the string first.
    char *quoted = SPF_json_quote(text, strlen(text));
    if (quoted == nullptr) throw std::bad_alloc();
    std::string out(quoted);
    free(quoted);
    return out;
}

namespace {

// Appends one member to an object that starts as "{": a size of 1 means no member yet, so only
// later members get a comma in front. Both key and json go in unescaped, so json must already be
// valid JSON, such as a json_string result, a number or a finished array.
void field(std::string &out, const char *key, const std::string &json) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += json;
}

}  // namespace

std::string check_json(const CheckJson &c) {
    SPF_response_t *rp = c.response;
    const QueryData &d = *c.data;
    std::string out = "{";
    field(out, "identity", json_string("mailfrom"));  // vardenask checks MAIL FROM
    field(out, "client", json_string(d.ip));
    field(out, "sender", json_string(d.sender));
    field(out, "helo", json_string(d.helo));
    field(out, "rcpt_to", json_string(c.has_rcpt_to ? c.rcpt_to.c_str() : nullptr));
    field(out, "mode", json_string(SPF_server_get_rfc7208(c.server) ? "rfc7208" : "default"));
    // Without a response the result is SPF_RESULT_INVALID, the response's texts become null and
    // its message list stays empty, so the line keeps the same keys.
    const SPF_result_t result = rp != nullptr ? SPF_response_get_result(rp) : SPF_RESULT_INVALID;
    field(out, "result", json_string(SPF_result_name(result)));
    field(out, "rfc7208_result", json_string(SPF_result_rfc7208_name(result)));
    field(out, "reason",
          json_string(rp != nullptr ? SPF_reason_name(SPF_response_get_reason(rp)) : nullptr));
    // A missing response reads as code 0 with a null error, just like a response without an error.
    const int code = rp != nullptr ? SPF_response_get_errcode(rp) : 0;
    field(out, "errcode", std::to_string(code));
    field(out, "error",
          json_string(code != 0 ? SPF_errcode_text(static_cast<SPF_errcode_t>(code)) : nullptr));
    field(out, "smtp_comment", json_string(rp != nullptr ? SPF_response_get_smtp_text(rp) : nullptr));
    field(out, "header_comment",
          json_string(rp != nullptr ? SPF_response_get_header_text(rp) : nullptr));
    field(out, "received_spf",
          json_string(rp != nullptr ? SPF_response_get_received_header(rp) : nullptr));
    field(out, "authentication_results",
          json_string(rp != nullptr ? SPF_response_get_auth_results(rp) : nullptr));

    // Arrays are built whole before field adds them; with no messages this one is "[]".
    std::string messages = "[";
    const int n = rp != nullptr ? SPF_response_message_count(rp) : 0;
    for (int i = 0; i < n; ++i) {
        SPF_error_t *m = SPF_response_get_message(rp, i);
        if (i > 0) messages += ',';
        messages += "{\"kind\":";
        messages += SPF_error_is_error(m) ? "\"error\"" : "\"warning\"";
        messages += ",\"code\":" + std::to_string(SPF_error_get_code(m));
        messages += ",\"text\":" + json_string(SPF_error_get_text(m)) + "}";
    }
    field(out, "messages", messages + "]");

    std::string failures = "[";
    for (size_t i = 0; i < c.failures.size(); ++i) {
        if (i > 0) failures += ',';
        const CallFailure &f = c.failures[i];
        failures += "{\"context\":" + json_string(f.context.c_str()) +
                    ",\"code\":" + std::to_string(f.code) + ",\"text\":" +
                    json_string(SPF_errcode_text(static_cast<SPF_errcode_t>(f.code))) + "}";
    }
    field(out, "failures", failures + "]");

    std::string input = "[";
    for (size_t i = 0; i < c.input_errors.size(); ++i) {
        if (i > 0) input += ',';
        input += json_string(c.input_errors[i].c_str());
    }
    field(out, "input_errors", input + "]");

    // Each trace is JSON already and goes in as it is; json_string would turn it into a quoted
    // text. Unlike the arrays above, this key is left out when there is nothing to show.
    if (!c.traces.empty()) {
        std::string traces = "[";
        for (size_t i = 0; i < c.traces.size(); ++i) {
            if (i > 0) traces += ',';
            traces += c.traces[i];
        }
        field(out, "trace", traces + "]");
    }
    out += '}';
    return out;
}

}  // namespace vardenask
