// verdict: see verdict.h for the contract.
#include "verdict.h"

#include <netinet/in.h>

#include <cstring>

#include <varden/spf_request.h>
#include <varden/spf_response.h>

#include "diag/spf_handles.h"
#include "mta_checks.h"

namespace vardenmilter {
namespace {

using varden::RequestPtr;
using varden::ResponsePtr;

constexpr size_t kFoldColumn = 78;

// A header value with every control byte but the tab shown as "?": the
// library quotes what it puts there, this only makes sure no stray line
// end can start a header of the sender's choosing.
std::string header_text(const char *text) {
    std::string out = text == nullptr ? "" : text;
    for (char &c : out) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) c = '?';
    }
    return out;
}

SPF_result_t result_of(const ResponsePtr &response) {
    SPF_result_t r = response ? SPF_response_get_result(response.get()) : SPF_RESULT_INVALID;
    // Every query concludes in the RFC 7208 mode; anything else is a
    // failure of the check itself, which may pass once it is tried again.
    return r == SPF_RESULT_INVALID ? SPF_RESULT_ERROR : r;
}

void set_client(SPF_request_t *request, const Address &client) {
    if (client.family == AF_INET) {
        in_addr a;
        std::memcpy(&a, client.bytes, 4);
        SPF_request_set_client_ipv4(request, a);
    } else {
        in6_addr a;
        std::memcpy(&a, client.bytes, 16);
        SPF_request_set_client_ipv6(request, a);
    }
}

// One identity's response as the decision reads it; `by_helo` names the
// identity in the reply made up when the response has no explanation.
// The texts are cut to one line here; the reply is made fit for libmilter
// and the headers folded once the decision has chosen them.
varden_tool::MtaIdentity identity_of(const ResponsePtr &response, bool by_helo,
                                     const std::string &client) {
    varden_tool::MtaIdentity identity;
    identity.result = result_of(response);
    identity.client = client;
    if (response) {
        identity.reply = header_text(SPF_response_get_smtp_text(response.get()));
        identity.auth_results = header_text(SPF_response_get_auth_results(response.get()));
        identity.received_spf = header_text(SPF_response_get_received_value(response.get()));
    }
    if (identity.reply.empty())
        identity.reply = std::string("SPF check of the ") + (by_helo ? "HELO name" : "sender") +
                         " gave " + SPF_result_rfc7208_name(identity.result);
    return identity;
}

Verdict verdict_of(const varden_tool::MtaDecision &d, bool by_helo, Verdict v) {
    v.checked = true;
    v.action = d.action;
    v.result = d.result;
    v.by_helo = by_helo;
    v.code = d.reply;
    v.reply = reply_text(d.text, kReplyMax);
    if (!d.auth_results.empty())
        v.auth_results = fold_header(std::strlen("Authentication-Results"), d.auth_results);
    if (!d.received_spf.empty())
        v.received_spf = fold_header(std::strlen("Received-SPF"), d.received_spf);
    v.log.action = d.action;
    v.log.would = d.would;
    v.log.reply = d.reply;
    return v;
}

// The verdict of the MAIL FROM identity's response (for the null
// reverse-path the HELO's: postmaster@HELO is the same domain); also of
// a check that could not run, whose result is temperror.
Verdict conclude(const varden_tool::MtaLists &lists, const ResponsePtr &response, bool by_helo,
                 const std::string &client, Verdict v) {
    varden_tool::MtaIdentity identity = identity_of(response, by_helo, client);
    v.log.mail_from_result = SPF_result_rfc7208_name(identity.result);
    return verdict_of(varden_tool::mta_decide_mail_from(lists, identity), by_helo, v);
}

// A verdict of no check, for `reason`.
Verdict not_checked(Verdict v, const char *reason) {
    v.log.reason = reason;
    return v;
}

}  // namespace

std::string envelope_sender(std::string_view argument) {
    std::string_view s = argument;
    if (s.size() >= 2 && s.front() == '<' && s.back() == '>') s = s.substr(1, s.size() - 2);
    if (!s.empty() && s.front() == '@') {
        size_t colon = s.find(':');
        s = colon == std::string_view::npos ? std::string_view() : s.substr(colon + 1);
    }
    return std::string(s);
}

Verdict check_message(SPF_server_t *server, const Settings &settings, const Address &client,
                      const std::string &client_text, const std::string &helo,
                      const std::string &sender) {
    Verdict v;
    v.log.helo = helo;
    v.log.sender = sender;
    // The operator's exceptions first: a sender domain never checked, a
    // HELO name that names the client.
    if (varden_tool::mta_sender_skipped(settings.skip_senders, sender))
        return not_checked(v, "skip-sender");
    if (varden_tool::mta_helo_names_client(server, settings.skip_helo, client_text, helo))
        return not_checked(v, "skip-helo");
    if (helo.empty() && sender.empty()) return not_checked(v, "no-identity");
    v.log.reason = "checked";
    // The rules are made once per message, for whichever decision comes.
    const varden_tool::MtaLists lists = settings.lists();

    RequestPtr request(SPF_request_new(server));
    if (!request) return conclude(lists, ResponsePtr(), false, client_text, v);
    set_client(request.get(), client);
    if (!helo.empty() && SPF_request_set_helo(request.get(), helo.c_str()) != SPF_E_NONE)
        return conclude(lists, ResponsePtr(), true, client_text, v);

    // A trusted forwarder's client: accepted, its headers the sender's own
    // result with the forwarder named.
    std::string forwarder = varden_tool::mta_trusted_forwarder(server, settings.trusted_forwarders, client_text);
    if (!forwarder.empty()) {
        v.log.reason = "trusted-forwarder";
        v.log.forwarder = forwarder;
        SPF_response_t *raw = nullptr;
        if (sender.empty())
            SPF_request_query_helo(request.get(), &raw);
        else if (SPF_request_set_sender(request.get(), sender.c_str()) == SPF_E_NONE)
            SPF_request_query_sender(request.get(), &raw);
        ResponsePtr response(raw);
        varden_tool::MtaIdentity identity = identity_of(response, sender.empty(), client_text);
        v.log.mail_from_result = SPF_result_rfc7208_name(identity.result);
        return verdict_of(varden_tool::mta_decide_forwarded(lists, identity, forwarder),
                          sender.empty(), v);
    }

    // The HELO identity first (RFC 7208 2.3): a HELO result the decision
    // refuses or defers decides at once, and for the null reverse-path it
    // is the only identity there is (postmaster@HELO).
    if (!helo.empty()) {
        SPF_response_t *raw = nullptr;
        SPF_request_query_helo(request.get(), &raw);
        ResponsePtr response(raw);
        if (sender.empty()) return conclude(lists, response, true, client_text, v);
        varden_tool::MtaIdentity identity = identity_of(response, true, client_text);
        v.log.helo_result = SPF_result_rfc7208_name(identity.result);
        if (auto d = varden_tool::mta_decide_helo(lists, identity))
            return verdict_of(*d, true, v);
    }

    if (SPF_request_set_sender(request.get(), sender.c_str()) != SPF_E_NONE)
        return conclude(lists, ResponsePtr(), false, client_text, v);
    SPF_response_t *raw = nullptr;
    SPF_request_query_sender(request.get(), &raw);
    return conclude(lists, ResponsePtr(raw), false, client_text, v);
}

std::string fold_header(size_t name_length, std::string_view value) {
    std::string out;
    out.reserve(value.size() + value.size() / 32);
    size_t column = name_length + 2;  // "Name: "
    size_t i = 0;
    while (i < value.size()) {
        // The next word with the blanks before it.
        size_t end = i;
        while (end < value.size() && (value[end] == ' ' || value[end] == '\t')) ++end;
        while (end < value.size() && value[end] != ' ' && value[end] != '\t') ++end;
        size_t length = end - i;
        bool starts_blank = value[i] == ' ' || value[i] == '\t';
        if (starts_blank && column + length > kFoldColumn && column > 1) {
            out += '\n';
            column = 0;
        }
        out.append(value.substr(i, length));
        column += length;
        i = end;
    }
    return out;
}

std::string reply_text(std::string_view text, size_t max) {
    std::string out;
    for (char c : text) {
        if (out.size() >= max) break;
        auto u = static_cast<unsigned char>(c);
        // libmilter reads the text as a format: a lone "%" would vanish.
        if (c == '%') out += '%';
        out += c == '\t' ? ' ' : (u < 0x20 || u > 0x7e) ? '?' : c;
    }
    return out;
}

}  // namespace vardenmilter
