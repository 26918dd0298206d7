// vardend check: see check.h for the contract.
#include "check.h"

#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_trace.h>

#include <stdlib.h>

#include "diag/spf_handles.h"
#include "tool_input.h"

namespace vardend {
namespace {

using varden::RequestPtr;
using varden::ResponsePtr;

// The reply text, with its result for the caller who asks.
std::string finish(const ReplyFields &reply, const char **result,
                   const TraceText &trace = TraceText()) {
    // The caller gets "unknown" for a missing ip, a missing sender and a failed check alike, and
    // also when a successful check has no result name.
    if (result != nullptr) *result = reply.kind == ReplyKind::kSucceeded && reply.result ? reply.result : "unknown";
    return format_reply(reply, trace);
}

}  // namespace

// The reply fields borrow their texts from the query and the response, so every path formats the
// reply through finish() before the locals that own those texts are destroyed.
std::string answer_query(SPF_server_t *server, const Query &query, const char **result) {
    ReplyFields reply;
    if (!query.ip) {
        reply.kind = ReplyKind::kNoIp;
        return finish(reply, result);
    }
    if (!query.sender) {
        reply.kind = ReplyKind::kNoSender;
        return finish(reply, result);
    }
    // Set before anything can fail, so that failure replies carry the ip and the sender too.
    reply.ip = query.ip->c_str();
    reply.sender = query.sender->c_str();

    RequestPtr request(SPF_request_new(server));
    if (!request) {
        reply.kind = ReplyKind::kFailed;
        reply.error = SPF_errcode_text(SPF_E_NO_MEMORY);
        return finish(reply, result);
    }
    // The first non-zero code skips the remaining setters and the query itself, and is the one the
    // failure reply reports.
    int code = varden_tool::set_client_address(request.get(), query.ip->c_str());
    if (code == 0 && query.helo) code = SPF_request_set_helo(request.get(), query.helo->c_str());
    if (code == 0) code = SPF_request_set_sender(request.get(), query.sender->c_str());
    // Asking for a trace over a datagram is no error: the check runs untraced and the reply
    // carries the reason.
    if (query.trace && query.datagram) reply.trace_refused = kTraceRefusedReason;
    if (code == 0 && query.trace && !query.datagram) code = SPF_request_set_trace(request.get(), 1);
    SPF_response_t *raw = nullptr;
    if (code == 0) code = SPF_request_query_sender(request.get(), &raw);
    // Takes ownership whatever the code, since a query that returns an error may still have filled
    // in a response.
    ResponsePtr response(raw);
    TraceText trace_text;
    if (response && SPF_response_get_trace(response.get()) != nullptr) {
        SPF_trace_t *trace = SPF_response_get_trace(response.get());
        // The trace belongs to the response, so this function may be called only while the
        // response lives. A null text becomes an empty string.
        trace_text = [trace](size_t room) {
            std::string json;
            if (char *text = SPF_trace_json_within(trace, room)) {
                json = text;
                free(text);
            }
            return json;
        };
    }

    // In the RFC 7208 mode a query that returns a code has still
    // concluded its response (none, temperror, permerror): that is the
    // answer.
    const bool rfc = SPF_server_get_rfc7208(server) != 0;
    // With a non-zero code and a temperror result, this mode answers kSucceeded with that result;
    // outside it the same code gives kFailed.
    const bool concluded =
        rfc && response && SPF_response_get_result(response.get()) != SPF_RESULT_INVALID;
    if (code != 0 && !concluded) {
        reply.kind = ReplyKind::kFailed;
        reply.error = SPF_errcode_text(static_cast<SPF_errcode_t>(code));
        return finish(reply, result, trace_text);
    }
    reply.kind = ReplyKind::kSucceeded;
    const SPF_result_t outcome = SPF_response_get_result(response.get());
    reply.result = rfc ? SPF_result_rfc7208_name(outcome) : SPF_result_name(outcome);
    reply.reason = SPF_reason_name(SPF_response_get_reason(response.get()));
    reply.smtp_comment = SPF_response_get_smtp_text(response.get());
    reply.header_comment = SPF_response_get_header_text(response.get());
    // Filled on success too, so an answer concluded despite an error code still shows the
    // response's own error.
    reply.error = SPF_errcode_text(SPF_response_get_errcode(response.get()));
    if (SPF_server_get_rfc7208(server)) {
        reply.header_lines = true;
        reply.received_spf = SPF_response_get_received_value(response.get());
        reply.authentication_results = SPF_response_get_auth_results(response.get());
    }
    return finish(reply, result, trace_text);
}

}  // namespace vardend
