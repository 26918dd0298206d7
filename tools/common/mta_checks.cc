// mta_checks: see mta_checks.h for the contract.
#include "mta_checks.h"

#include <varden/spf_request.h>
#include <varden/spf_response.h>

#include "diag/spf_handles.h"
#include "tool_input.h"

namespace varden_tool {
namespace {

// The result of one check of `client` for the sender postmaster@`domain`:
// that domain's own record, or `record` when one is given.
SPF_result_t check_domain(SPF_server_t *server, const std::string &client,
                          const std::string &domain, const char *record) {
    varden::RequestPtr request(SPF_request_new(server));
    if (!request) return SPF_RESULT_INVALID;
    if (set_client_address(request.get(), client.c_str()) != 0) return SPF_RESULT_INVALID;
    const std::string sender = "postmaster@" + domain;
    if (SPF_request_set_sender(request.get(), sender.c_str()) != SPF_E_NONE) return SPF_RESULT_INVALID;
    // The return codes of both queries are ignored, so this starts as null: a query that leaves no
    // response ends as SPF_RESULT_INVALID below.
    SPF_response_t *raw = nullptr;
    if (record != nullptr)
        SPF_request_query_given_record(request.get(), &raw, record);
    else
        SPF_request_query_sender(request.get(), &raw);
    varden::ResponsePtr response(raw);
    return response ? SPF_response_get_result(response.get()) : SPF_RESULT_INVALID;
}

}  // namespace

bool mta_helo_names_client(SPF_server_t *server, const DomainList &names,
                           const std::string &client, const std::string &helo) {
    // The tests on the name run first and short-circuit, so a HELO that fails one of them costs no
    // SPF check.
    if (names.empty() || !is_domain_name(helo) || !domain_in_list(helo, names)) return false;
    return check_domain(server, client, helo, "v=spf1 a -all") == SPF_RESULT_PASS;
}

std::string mta_trusted_forwarder(SPF_server_t *server, const DomainList &forwarders,
                                  const std::string &client) {
    // Entries must not be empty, because front() is read from each. List order decides both which
    // name is returned and how many checks run before it.
    for (const std::string &domain : forwarders) {
        // A ".suffix" names no domain to ask.
        if (domain.front() == '.') continue;
        if (check_domain(server, client, domain, nullptr) == SPF_RESULT_PASS) return domain;
    }
    return "";
}

bool mta_sender_skipped(const DomainList &domains, const std::string &sender) {
    size_t at = sender.rfind('@');
    // The npos test has to come before the substr below: npos + 1 wraps to 0, and a sender without
    // "@" would be looked up whole as a domain.
    if (sender.empty() || at == std::string::npos) return false;
    return domain_in_list(sender.substr(at + 1), domains);
}

}  // namespace varden_tool
