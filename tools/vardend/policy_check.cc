// vardend policy check: see policy_check.h for the contract.
#include "policy_check.h"

#include <varden/spf_request.h>
#include <varden/spf_response.h>

#include "diag/spf_handles.h"
#include "mta_checks.h"
#include "tool_input.h"

namespace vardend {
namespace {

// A std::string must not be built from a null pointer, so a text the library does not supply
// becomes an empty field.
std::string text_or_empty(const char *text) { return text != nullptr ? text : ""; }

}  // namespace

// `sender` null: the HELO identity; empty: the null reverse-path.
SpfOutcome LibraryChecker::run(const std::string &client, const std::string &helo,
                               const std::string *sender) {
    // Starts with checked false, so both early returns below hand back an unchecked outcome that
    // carries only the error text.
    SpfOutcome o;
    varden::RequestPtr request(SPF_request_new(server_));
    if (!request) {
        o.error = SPF_errcode_text(SPF_E_NO_MEMORY);
        return o;
    }
    // From here `code` keeps the first failure: each later step runs only while it is SPF_E_NONE,
    // so a refused address skips the query and leaves `raw` null.
    int code = varden_tool::set_client_address(request.get(), client.c_str());
    if (code == SPF_E_NONE && !helo.empty()) code = SPF_request_set_helo(request.get(), helo.c_str());
    // An empty sender is left unset but still reaches SPF_request_query_sender, because the query
    // is chosen by the pointer being null, not by the text being empty.
    if (code == SPF_E_NONE && sender != nullptr && !sender->empty())
        code = SPF_request_set_sender(request.get(), sender->c_str());
    SPF_response_t *raw = nullptr;
    if (code == SPF_E_NONE)
        code = sender == nullptr ? SPF_request_query_helo(request.get(), &raw)
                                 : SPF_request_query_sender(request.get(), &raw);
    // Takes ownership before the result is looked at, so the response is freed on each return
    // path.
    varden::ResponsePtr response(raw);
    // In RFC 7208 mode a query that returns a code still concludes its
    // response (temperror, permerror): that result is the answer.
    if (!response || SPF_response_get_result(response.get()) == SPF_RESULT_INVALID) {
        o.error = SPF_errcode_text(static_cast<SPF_errcode_t>(code));
        return o;
    }
    SPF_response_t *rp = response.get();
    o.checked = true;
    // The texts are copied into the outcome's own strings, as the request and response are freed
    // on return.
    o.result = text_or_empty(SPF_result_rfc7208_name(SPF_response_get_result(rp)));
    o.smtp_comment = text_or_empty(SPF_response_get_smtp_text(rp));
    o.header_comment = text_or_empty(SPF_response_get_header_text(rp));
    o.received_spf = text_or_empty(SPF_response_get_received_header(rp));
    o.auth_results = text_or_empty(SPF_response_get_auth_results(rp));
    return o;
}

SpfOutcome LibraryChecker::check_helo(const std::string &client, const std::string &helo) {
    return run(client, helo, nullptr);
}

SpfOutcome LibraryChecker::check_mail_from(const std::string &client, const std::string &helo,
                                           const std::string &sender) {
    // The address of a reference is never null, so even an empty sender selects the MAIL FROM
    // query.
    return run(client, helo, &sender);
}

bool LibraryChecker::helo_names_client(const varden_tool::DomainList &names,
                                       const std::string &client, const std::string &helo) {
    return varden_tool::mta_helo_names_client(server_, names, client, helo);
}

std::string LibraryChecker::trusted_forwarder(const varden_tool::DomainList &forwarders,
                                              const std::string &client) {
    // PolicyDecider reads an empty string as no match and goes on to its ordinary HELO and MAIL
    // FROM checks.
    return varden_tool::mta_trusted_forwarder(server_, forwarders, client);
}

}  // namespace vardend
