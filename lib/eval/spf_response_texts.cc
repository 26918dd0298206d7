/*
 * spf_response_texts: the three texts of a concluded response.
 *
 * What it does: builds the SMTP comment (explanation and reason), the
 * header comment (one sentence naming the domain and the client) and the
 * complete "Received-SPF: " line from a response's result, reason and code
 * and from its request.
 * Owns: nothing beyond the texts it stores into the response, which the
 * response then owns. Each builder frees the text it replaces first.
 * Trust: sender, HELO and domain texts come from SMTP clients and the
 * explanation from a stranger's DNS: any bytes, any length. Every text is
 * cut to its buffer; line breaks never reach a built text, because each is
 * one line of an SMTP reply or a message header.
 * Limits: SMTP comment kSmtpCommentMax characters (reason suffix only
 * before byte kSmtpReasonLimit); header comment the lengths of its parts +
 * kHeaderCommentSlack; Received-SPF line kReceivedHeaderBuffer - 1
 * characters.
 * Errors: a text that cannot be allocated stays NULL; the SMTP comment
 * returns the explanation's code. NULL required arguments, and a
 * secondary-MX reason without recipient domain, go to the error channel.
 */
#define SPF_MODULE_FILE "spf_interpret.cc"  // the builders belong to the interpreter module
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "diag/spf_text_writer.h"
#include "eval/spf_eval.h"
#include "eval/spf_header_syntax.h"
#include "eval/spf_rfc7208.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

namespace {

using varden::enum_raw;
using varden::kHeaderCommentSlack;
using varden::kIpv6TextSize;
using varden::kReceivedHeaderBuffer;
using varden::kSmtpCommentBuffer;
using varden::kSmtpCommentMax;
using varden::kSmtpReasonLimit;
using varden::HeaderValue;
using varden::TextWriter;

constexpr char kReceivedPrefix[] = "Received-SPF: ";
constexpr size_t kReceivedPrefixLength = sizeof kReceivedPrefix - 1;

// The request and server behind a response, each required.
struct TextContext {
    SPF_request_t *request;
    SPF_server_t *server;
};

TextContext texts_context(SPF_response_t *spf_response) {
    SPF_ASSERT_NOTNULL(spf_response);
    SPF_request_t *spf_request = spf_response->spf_request;
    SPF_ASSERT_NOTNULL(spf_request);
    SPF_server_t *spf_server = spf_request->spf_server;
    SPF_ASSERT_NOTNULL(spf_server);
    return {spf_request, spf_server};
}

// The client address as text: dotted for IPv4, the standard form for
// IPv6. False for a request without address.
bool texts_client_address(const SPF_request_t *sr, char (&buf)[kIpv6TextSize]) {
    if (sr->client_family == AF_INET) {
        varden::spf_ipv4_text(sr->client_ipv4, buf);
        return true;
    }
    if (sr->client_family == AF_INET6) {
        varden::spf_ipv6_text(sr->client_ipv6, buf);
        return true;
    }
    return false;
}

// Sanitizes (when the server asks for it) and, always, turns CR and LF
// into "?": a built text is one line wherever it goes.
char *texts_finish(SPF_server_t *spf_server, char *text) {
    for (char *p = strpbrk(text, "\r\n"); p != nullptr; p = strpbrk(p + 1, "\r\n")) *p = '?';
    return SPF_sanitize_text(spf_server, text);
}

// Comment text, cut to the room left, with "(", ")" and "\\" escaped so a
// domain text cannot end the comment early.
void texts_put_comment_cut(TextWriter &out, const char *comment) {
    if (varden::header_comment_plain(comment)) {
        out.put_cut(comment);
        return;
    }
    std::string escaped;
    varden::header_comment_append(escaped, comment);
    out.put_cut(escaped.data(), escaped.size());
}

// " key=value;" while the line has room, cut to what is left; the value
// as it is when RFC 5322 lets it stand so, else quoted. An empty value
// (the batch lines without HELO name) stays empty as it always was: it
// cannot end its key early.
void texts_put_key_cut(TextWriter &out, const char *key, const char *value, bool sanitize) {
    if (out.full()) return;
    if (*value == '\0' || varden::header_value_plain(value, HeaderValue::kDotAtom, sanitize)) {
        out.format_cut(" %s=%s;", {key, value});
        return;
    }
    std::string quoted;
    varden::header_value_append(quoted, value, HeaderValue::kDotAtom, sanitize);
    out.format_cut(" %s=%s;", {key, quoted.c_str()});
}

// What the header comment names as the domain, by the response's reason.
std::string texts_domain_text(const SPF_response_t *rp, const SPF_request_t *sr) {
    switch (enum_raw(rp->reason)) {
    case SPF_REASON_LOCAL_POLICY:
        return "local policy";
    case SPF_REASON_SECONDARY_MX:
        if (sr->recipient_domain == nullptr || sr->recipient_domain[0] == '\0')
            SPF_error("RCPT TO domain is NULL");
        return sr->recipient_domain;
    default:
        if (sr->sender_domain != nullptr) return std::string("domain of ") + sr->sender_domain;
        if (sr->helo_domain != nullptr) return std::string("domain of ") + sr->helo_domain;
        return "unknown domain";
    }
}

}  // namespace

extern "C" {

static SPF_errcode_t response_build_smtp_comment(SPF_response_t *spf_response) {
    TextContext ctx = texts_context(spf_response);
    free(spf_response->smtp_comment);
    spf_response->smtp_comment = nullptr;

    const int result = enum_raw(spf_response->result);
    if (result != SPF_RESULT_FAIL && result != SPF_RESULT_SOFTFAIL && result != SPF_RESULT_NONE)
        return SPF_E_NONE;
    // RFC 7208 6.2 explains a fail only.
    if (varden::rfc7208(ctx.server) && result != SPF_RESULT_FAIL) return SPF_E_NONE;
    SPF_record_t *spf_record = spf_response->exp_record;
    SPF_ASSERT_NOTNULL(spf_record);

    size_t size = kSmtpCommentBuffer;
    char *buf = static_cast<char *>(calloc(1, size));
    if (buf == nullptr) return SPF_E_NO_MEMORY;
    SPF_errcode_t code =
        SPF_explanation_get(ctx.server, ctx.request, spf_response, spf_record, &buf, &size);
    if (buf == nullptr || size == 0 || buf[0] == '\0') {
        free(buf);
        return code;
    }
    buf[size - 1] = '\0';  // a failed expansion leaves no promise of a terminator
    if (size < kSmtpCommentBuffer) {
        char *grown = static_cast<char *>(realloc(buf, kSmtpCommentBuffer));
        if (grown == nullptr) {
            free(buf);
            return code;
        }
        buf = grown;
    }
    size_t len = strlen(buf);
    if (len <= kSmtpReasonLimit) {
        const SPF_reason_t reason = static_cast<SPF_reason_t>(enum_raw(spf_response->reason));
        TextWriter suffix(buf + len, kSmtpReasonLimit - len);
        suffix.format_cut(" : Reason: %s", {SPF_reason_name(reason)});
    }
    buf[kSmtpCommentMax] = '\0';
    spf_response->smtp_comment = texts_finish(ctx.server, buf);
    return code;
}

SPF_errcode_t SPF_response_build_smtp_comment(SPF_response_t *spf_response) {
    return varden::guard([&] { return response_build_smtp_comment(spf_response); });
}

SPF_errcode_t SPF_response_build_header_comment(SPF_response_t *spf_response) {
    TextContext ctx = texts_context(spf_response);
    free(spf_response->header_comment);
    spf_response->header_comment = nullptr;

    return varden::guard([&]() -> SPF_errcode_t {
        const SPF_request_t *sr = ctx.request;
        const std::string domain = texts_domain_text(spf_response, sr);
        const char *dom = domain.c_str();
        char addr_buf[kIpv6TextSize];
        const char *addr =
            texts_client_address(sr, addr_buf) ? addr_buf : "(unknown ip address)";
        const char *receiving = SPF_request_receiving_domain(ctx.request);
        if (receiving == nullptr) receiving = "";
        const int result = enum_raw(spf_response->result);
        const int reason = enum_raw(spf_response->reason);
        const char *errtext = SPF_errcode_text(
            static_cast<SPF_errcode_t>(enum_raw(spf_response->errcode)));

        // The sentence's own words fit in the slack, except the error text
        // of an unknown result, which is added so it is never cut.
        size_t size = strlen(receiving) + domain.size() + strlen(addr) + kHeaderCommentSlack;
        if (result == SPF_RESULT_UNKNOWN) size += strlen(errtext);
        char *buf = static_cast<char *>(malloc(size));
        if (buf == nullptr) return SPF_E_NONE;

        TextWriter out(buf, size);
        out.format_cut("%s: ", {receiving});
        switch (result) {
        case SPF_RESULT_PASS:
            if (reason == SPF_REASON_LOCALHOST) {
                out.put_cut("localhost is always allowed.");
            } else if (reason == SPF_REASON_SECONDARY_MX) {
                out.format_cut("message received from %s which is an MX secondary for %s.",
                           {addr, dom});
            } else {
                out.format_cut("%s designates %s as permitted sender", {dom, addr});
            }
            break;
        case SPF_RESULT_FAIL:
            out.format_cut("%s does not designate %s as permitted sender", {dom, addr});
            break;
        case SPF_RESULT_SOFTFAIL:
            out.format_cut("transitioning %s does not designate %s as permitted sender", {dom, addr});
            break;
        case SPF_RESULT_NEUTRAL:
        case SPF_RESULT_NONE:
            out.format_cut("%s is neither permitted nor denied by %s", {addr, dom});
            break;
        case SPF_RESULT_ERROR:
            out.format_cut("encountered temporary error during SPF processing of %s", {dom});
            break;
        case SPF_RESULT_UNKNOWN:
            out.format_cut("error in processing during lookup of %s: %s", {dom, errtext});
            break;
        default: {
            char number[16];
            snprintf(number, sizeof number, "%d", result);
            out.format_cut("error: unknown SPF result %s encountered while checking %s for %s",
                       {number, addr, dom});
            break;
        }
        }
        spf_response->header_comment = texts_finish(ctx.server, buf);
        return SPF_E_NONE;
    });
}

static SPF_errcode_t response_build_received_header(SPF_response_t *spf_response) {
    TextContext ctx = texts_context(spf_response);
    free(spf_response->received_header);
    spf_response->received_header = nullptr;
    spf_response->received_value = nullptr;

    return varden::guard([&]() -> SPF_errcode_t {
        const size_t size = kReceivedHeaderBuffer;
        char *buf = static_cast<char *>(malloc(size));
        if (buf == nullptr) return SPF_E_NONE;
        std::unique_ptr<char, decltype(&free)> owned(buf, &free);
        const SPF_result_t result = static_cast<SPF_result_t>(enum_raw(spf_response->result));
        const bool sanitize = ctx.server->sanitize != 0;
        TextWriter out(buf, size);
        out.put_cut(kReceivedPrefix);
        out.put_cut(SPF_result_name(result));
        // Without a header comment (memory ran out) the result stands alone.
        if (spf_response->header_comment != nullptr) {
            out.put_cut(" (");
            texts_put_comment_cut(out, spf_response->header_comment);
            out.put_cut(")");
        }

        // Each term only while the line has room, each cut to what is left.
        const SPF_request_t *sr = ctx.request;
        char addr[kIpv6TextSize];
        if (texts_client_address(sr, addr) && !out.full()) out.format_cut(" client-ip=%s;", {addr});
        if (sr->sender != nullptr) texts_put_key_cut(out, "envelope-from", sr->sender, sanitize);
        if (sr->helo_domain != nullptr) texts_put_key_cut(out, "helo", sr->helo_domain, sanitize);

        spf_response->received_header = texts_finish(ctx.server, owned.release());
        spf_response->received_value = spf_response->received_header + kReceivedPrefixLength;
        return SPF_E_NONE;
    });
}

SPF_errcode_t SPF_response_build_received_header(SPF_response_t *spf_response) {
    return varden::guard([&] { return response_build_received_header(spf_response); });
}

}  // extern "C"
