/*
 * spf_response_texts: the texts of a concluded response.
 *
 * What it does: builds the SMTP comment (explanation and reason), the
 * header comment (one sentence naming the domain and the client) and the
 * complete "Received-SPF: " line from a response's result, reason and code
 * and from its request; in the RFC 7208 mode the line takes the RFC's
 * form (9.1: key-value pairs naming the receiver, the identity, the
 * mechanism that matched or the problem) and a fourth text, the
 * Authentication-Results value (RFC 8601), is built beside it.
 * Owns: nothing beyond the texts it stores into the response, which the
 * response then owns. Each builder first drops the text it replaces
 * (spf_response_owned.h: the response module frees them).
 * Trust: sender, HELO and domain texts come from SMTP clients and the
 * explanation from a stranger's DNS: any bytes, any length. Every text is
 * cut to its buffer; line breaks never reach a built text, because each is
 * one line of an SMTP reply or a message header. In both header texts a
 * value stands as it is only where the header's grammar lets it
 * (spf_header_syntax), else quoted, and the comment is escaped, so no
 * stranger's text can end a value or the comment and add keys. In the
 * RFC 7208 mode the Authentication-Results property names the sender's
 * domain alone when the local part is not US-ASCII (its readers take
 * US-ASCII only; RFC 8601's pvalue may be a domain).
 * Limits: SMTP comment kSmtpCommentMax characters (reason suffix only
 * before byte kSmtpReasonLimit); header comment the lengths of its parts +
 * kHeaderCommentSlack; Received-SPF line kReceivedHeaderBuffer - 1
 * characters, and the same for the whole "Authentication-Results: " line
 * (kAuthResultsBuffer). In the RFC mode a key (or property) is written
 * whole or left out, and the comment gets the room the keys leave, cut
 * between characters, never inside an escape.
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
#include "diag/spf_response_owned.h"
#include "diag/spf_text_writer.h"
#include "eval/spf_eval.h"
#include "eval/spf_header_syntax.h"
#include "diag/spf_mode_rules.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

namespace {

using varden::enum_raw;
using varden::kHeaderCommentSlack;
using varden::kAuthResultsBuffer;
using varden::kIpv6TextSize;
using varden::kReceivedHeaderBuffer;
using varden::kSmtpCommentBuffer;
using varden::kSmtpCommentMax;
using varden::kSmtpReasonLimit;
using varden::HeaderBytes;
using varden::HeaderValue;
using varden::TextWriter;

constexpr char kReceivedPrefix[] = "Received-SPF: ";
constexpr size_t kReceivedPrefixLength = sizeof kReceivedPrefix - 1;
// The field name the Authentication-Results value is written behind.
constexpr size_t kAuthResultsPrefixLength = sizeof "Authentication-Results: " - 1;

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

// The bytes a header line of this server shows as "?": all but printable
// ASCII with the sanitize setting, else those its mode rules name.
HeaderBytes texts_header_bytes(const SPF_server_t *spf_server) {
    if (spf_server->sanitize) return HeaderBytes::kPrintable;
    return varden::mode_rules(spf_server).header_bytes;
}

// A finished header text: the bytes the server's rules name shown as
// "?", then finished like every text.
char *texts_finish_header(SPF_server_t *spf_server, char *text) {
    varden::header_show(text, texts_header_bytes(spf_server));
    return texts_finish(spf_server, text);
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
void texts_put_key_cut(TextWriter &out, const char *key, const char *value, HeaderBytes shown) {
    if (out.full()) return;
    if (*value == '\0' || varden::header_value_plain(value, HeaderValue::kDotAtom, shown)) {
        out.format_cut(" %s=%s;", {key, value});
        return;
    }
    std::string quoted;
    varden::header_value_append(quoted, value, HeaderValue::kDotAtom, shown);
    out.format_cut(" %s=%s;", {key, quoted.c_str()});
}

// A header line whose parts are written whole or not at all, and whose
// comment takes the room they leave (RFC 7208 mode).
class HeaderLine {
  public:
    HeaderLine(size_t max, HeaderBytes shown) : max_(max), shown_(shown) {}
    // The parts that always stand (field name, result).
    void fixed(std::string_view text) { head_.append(text); }
    // " <key>=<value><end>" when it fits whole.
    void pair(const char *key, std::string_view value, HeaderValue form, const char *end) {
        std::string part = " ";
        part += key;
        part += '=';
        varden::header_value_append(part, value, form, shown_);
        part += end;
        if (head_.size() + tail_.size() + part.size() <= max_) tail_ += part;
    }
    // The line with " (<comment>)" between the fixed parts and the pairs,
    // cut to the room left; left out when not one character fits.
    std::string finish(const char *comment) const {
        std::string line = head_;
        const size_t used = head_.size() + tail_.size() + 3;  // " (" and ")"
        if (comment != nullptr && used < max_) {
            std::string escaped;
            varden::header_comment_append(escaped, comment);
            const size_t cut = varden::header_cut_length(escaped, max_ - used);
            if (cut > 0) {
                line += " (";
                line.append(escaped, 0, cut);
                line += ')';
            }
        }
        return line + tail_;
    }

  private:
    size_t max_;
    HeaderBytes shown_;
    std::string head_;
    std::string tail_;
};

// The name of the response's result in the server's mode.
const char *texts_result_name(const SPF_response_t *rp, const TextContext &ctx) {
    return varden::mode_rules(ctx.server).result_name(
            static_cast<SPF_result_t>(enum_raw(rp->result)));
}

bool texts_helo_identity(const SPF_request_t *sr) { return sr->identity == SPF_IDENTITY_HELO; }

// True when text is US-ASCII.
bool texts_ascii(const char *text) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p)
        if (*p >= 0x80) return false;
    return true;
}

// The Received-SPF line of RFC 7208 9.1, in a new text.
char *texts_rfc_received(const SPF_response_t *rp, const TextContext &ctx) {
    const SPF_request_t *sr = ctx.request;
    HeaderLine line(kReceivedHeaderBuffer - 1, texts_header_bytes(ctx.server));
    line.fixed(kReceivedPrefix);
    line.fixed(texts_result_name(rp, ctx));

    char addr[kIpv6TextSize];
    if (texts_client_address(sr, addr)) line.pair("client-ip", addr, HeaderValue::kDotAtomOnly, ";");
    // A HELO check runs with postmaster@HELO in the sender fields: that is
    // not the envelope's sender.
    if (sr->sender != nullptr && !texts_helo_identity(sr))
        line.pair("envelope-from", sr->sender, HeaderValue::kDotAtomOnly, ";");
    if (sr->helo_domain != nullptr) line.pair("helo", sr->helo_domain, HeaderValue::kDotAtomOnly, ";");
    const char *receiver = SPF_request_receiving_domain(ctx.request);
    if (receiver != nullptr && receiver[0] != '\0')
        line.pair("receiver", receiver, HeaderValue::kDotAtomOnly, ";");
    line.pair("identity", texts_helo_identity(sr) ? "helo" : "mailfrom", HeaderValue::kDotAtomOnly, ";");
    const int reason = enum_raw(rp->reason);
    if (reason == SPF_REASON_MECHANISM && rp->matched_mechanism != nullptr)
        line.pair("mechanism", rp->matched_mechanism, HeaderValue::kDotAtomOnly, ";");
    else if (reason == SPF_REASON_DEFAULT)
        line.pair("mechanism", "default", HeaderValue::kDotAtomOnly, ";");
    const int result = enum_raw(rp->result);
    const int code = enum_raw(rp->errcode);
    if ((result == SPF_RESULT_ERROR || result == SPF_RESULT_UNKNOWN) && code != SPF_E_NONE)
        line.pair("problem", SPF_errcode_text(static_cast<SPF_errcode_t>(code)),
                  HeaderValue::kDotAtomOnly, ";");

    const std::string text = line.finish(rp->header_comment);
    return strdup(text.c_str());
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

namespace varden {

char *texts_rfc_received_header(SPF_response_t *rp) {
    TextContext ctx = texts_context(rp);
    char *line = texts_rfc_received(rp, ctx);
    if (line == nullptr) return nullptr;
    return texts_finish_header(ctx.server, line);
}

// The library's Received-SPF line: the result, the header comment, then
// the client address, the sender and the HELO name as they fit.
char *texts_received_header(SPF_response_t *rp) {
    TextContext ctx = texts_context(rp);
    const size_t size = kReceivedHeaderBuffer;
    char *buf = static_cast<char *>(malloc(size));
    if (buf == nullptr) return nullptr;
    std::unique_ptr<char, decltype(&free)> owned(buf, &free);
    const SPF_result_t result = static_cast<SPF_result_t>(enum_raw(rp->result));
    const HeaderBytes shown = texts_header_bytes(ctx.server);
    TextWriter out(buf, size);
    out.put_cut(kReceivedPrefix);
    out.put_cut(SPF_result_name(result));
    // Without a header comment (memory ran out) the result stands alone.
    if (rp->header_comment != nullptr) {
        out.put_cut(" (");
        texts_put_comment_cut(out, rp->header_comment);
        out.put_cut(")");
    }

    // Each term only while the line has room, each cut to what is left.
    const SPF_request_t *sr = ctx.request;
    char addr[kIpv6TextSize];
    if (texts_client_address(sr, addr) && !out.full()) out.format_cut(" client-ip=%s;", {addr});
    if (sr->sender != nullptr) texts_put_key_cut(out, "envelope-from", sr->sender, shown);
    if (sr->helo_domain != nullptr) texts_put_key_cut(out, "helo", sr->helo_domain, shown);
    return texts_finish(ctx.server, owned.release());
}

char *texts_rfc_auth_results(SPF_response_t *rp) {
    TextContext ctx = texts_context(rp);
    const SPF_request_t *sr = ctx.request;
    const HeaderBytes shown = texts_header_bytes(ctx.server);
    HeaderLine line(kAuthResultsBuffer - 1 - kAuthResultsPrefixLength, shown);
    const char *id = SPF_server_get_authserv_id(ctx.server);
    std::string head;
    varden::header_value_append(head, id != nullptr ? id : "", HeaderValue::kToken, shown);
    head += "; spf=";
    head += texts_result_name(rp, ctx);
    line.fixed(head);
    // The property names what was checked; a HELO check names the HELO.
    if (texts_helo_identity(sr)) {
        if (sr->helo_domain != nullptr)
            line.pair("smtp.helo", sr->helo_domain, HeaderValue::kToken, "");
    } else if (sr->sender != nullptr) {
        // RFC 8601 lets a UTF-8 local part stand here, but the readers
        // mail filters use take US-ASCII only; the property may name the
        // domain alone (pvalue), and a domain is checked by its A-labels.
        const bool ascii_local = sr->sender_local_part == nullptr ||
                                 texts_ascii(sr->sender_local_part);
        line.pair("smtp.mailfrom",
                  ascii_local || sr->sender_domain == nullptr ? sr->sender : sr->sender_domain,
                  HeaderValue::kTokenOrAddress, "");
    }
    const std::string text = line.finish(rp->header_comment);
    char *value = strdup(text.c_str());
    if (value == nullptr) return nullptr;
    return texts_finish_header(ctx.server, value);
}

}  // namespace varden

extern "C" {

static SPF_errcode_t response_build_smtp_comment(SPF_response_t *spf_response) {
    TextContext ctx = texts_context(spf_response);
    varden::response_drop_text(spf_response, varden::ResponseText::kSmtpComment);
    const varden::ModeRules &rules = varden::mode_rules(ctx.server);
    if (rules.comment_is_explanation) {
        varden::response_drop_text(spf_response, varden::ResponseText::kExplanation);
    }

    // Only the results the rules explain get a comment.
    if (!rules.explained(enum_raw(spf_response->result))) return SPF_E_NONE;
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
    // The comment may be the explanation string itself, also kept as the
    // response's explanation text; else the reason follows it.
    if (rules.comment_is_explanation) {
        buf[kSmtpCommentMax] = '\0';
        spf_response->smtp_comment = texts_finish(ctx.server, buf);
        spf_response->explanation_text = strdup(spf_response->smtp_comment);
        return code;
    }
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

static SPF_errcode_t response_build_header_comment(SPF_response_t *spf_response) {
    TextContext ctx = texts_context(spf_response);
    varden::response_drop_text(spf_response, varden::ResponseText::kHeaderComment);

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
}

SPF_errcode_t SPF_response_build_header_comment(SPF_response_t *spf_response) {
    return varden::guard([&] { return response_build_header_comment(spf_response); });
}

static SPF_errcode_t response_build_received_header(SPF_response_t *spf_response) {
    TextContext ctx = texts_context(spf_response);
    varden::response_drop_text(spf_response, varden::ResponseText::kReceivedHeader);

    char *line = varden::mode_rules(ctx.server).received_header(spf_response);
    if (line == nullptr) return SPF_E_NONE;
    spf_response->received_header = line;
    spf_response->received_value = line + kReceivedPrefixLength;
    return SPF_E_NONE;
}

SPF_errcode_t SPF_response_build_received_header(SPF_response_t *spf_response) {
    return varden::guard([&] { return response_build_received_header(spf_response); });
}

static SPF_errcode_t response_build_auth_results(SPF_response_t *spf_response) {
    TextContext ctx = texts_context(spf_response);
    varden::response_drop_text(spf_response, varden::ResponseText::kAuthResults);
    spf_response->auth_results = varden::mode_rules(ctx.server).auth_results(spf_response);
    return SPF_E_NONE;
}

SPF_errcode_t SPF_response_build_auth_results(SPF_response_t *spf_response) {
    return varden::guard([&] { return response_build_auth_results(spf_response); });
}

}  // extern "C"
