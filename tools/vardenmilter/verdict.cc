// verdict: see verdict.h for the contract.
#include "verdict.h"

#include <netinet/in.h>

#include <cstring>

#include <varden/spf_request.h>
#include <varden/spf_response.h>

#include "diag/spf_handles.h"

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
varden_tool::MtaIdentity identity_of(const ResponsePtr &response, bool by_helo) {
    varden_tool::MtaIdentity identity;
    identity.result = result_of(response);
    if (response) {
        identity.reply =
            reply_text(header_text(SPF_response_get_smtp_text(response.get())), kReplyMax);
        identity.auth_results = fold_header(std::strlen("Authentication-Results"),
                                            header_text(SPF_response_get_auth_results(response.get())));
        identity.received_spf = fold_header(std::strlen("Received-SPF"),
                                            header_text(SPF_response_get_received_value(response.get())));
    }
    if (identity.reply.empty())
        identity.reply = std::string("SPF check of the ") + (by_helo ? "HELO name" : "sender") +
                         " gave " + SPF_result_rfc7208_name(identity.result);
    return identity;
}

Verdict verdict_of(const varden_tool::MtaDecision &d, const varden_tool::MtaIdentity &identity,
                   bool by_helo) {
    Verdict v;
    v.checked = true;
    v.action = d.action;
    v.result = d.result;
    v.by_helo = by_helo;
    v.code = d.reply;
    v.reply = identity.reply;
    v.auth_results = identity.auth_results;
    v.received_spf = identity.received_spf;
    return v;
}

// The verdict of the MAIL FROM identity's response (for the null
// reverse-path the HELO's: postmaster@HELO is the same domain); also of
// a check that could not run, whose result is temperror.
Verdict conclude(const Settings &settings, const ResponsePtr &response, bool by_helo) {
    varden_tool::MtaIdentity identity = identity_of(response, by_helo);
    return verdict_of(varden_tool::mta_decide_mail_from(settings.lists(), identity), identity,
                      by_helo);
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
                      const std::string &helo, const std::string &sender) {
    RequestPtr request(SPF_request_new(server));
    if (!request) return conclude(settings, ResponsePtr(), false);
    set_client(request.get(), client);
    if (!helo.empty() && SPF_request_set_helo(request.get(), helo.c_str()) != SPF_E_NONE)
        return conclude(settings, ResponsePtr(), true);

    // The HELO identity first (RFC 7208 2.3): a HELO result the decision
    // refuses or defers decides at once, and for the null reverse-path it
    // is the only identity there is (postmaster@HELO).
    if (!helo.empty()) {
        SPF_response_t *raw = nullptr;
        SPF_request_query_helo(request.get(), &raw);
        ResponsePtr response(raw);
        if (sender.empty()) return conclude(settings, response, true);
        varden_tool::MtaIdentity identity = identity_of(response, true);
        if (auto d = varden_tool::mta_decide_helo(settings.lists(), identity))
            return verdict_of(*d, identity, true);
    } else if (sender.empty()) {
        return Verdict{};
    }

    if (SPF_request_set_sender(request.get(), sender.c_str()) != SPF_E_NONE)
        return conclude(settings, ResponsePtr(), false);
    SPF_response_t *raw = nullptr;
    SPF_request_query_sender(request.get(), &raw);
    return conclude(settings, ResponsePtr(raw), false);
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
