// vardend policy check: the SPF checks of the policy service, run by the
// library.
//
// What it does: checks the HELO identity or the MAIL FROM identity of a
// client with an RFC 7208 server (bounded by --check-timeout) and hands
// the decision the result name, the texts and the headers; asks the
// operator's exceptions (skipped HELO names, trusted forwarders) through
// the checks the milter shares (mta_checks.h).
// Owns: the request and response of each check, freed before it returns;
// the server is the caller's (the daemon makes it in RFC 7208 mode with
// the authserv-id; shared by all connections, read only).
// Trust: client, HELO and sender come from the policy request; the
// library takes them as texts.
// Limits: the server's (DNS lookups, the check's time budget).
// Errors: a client address the library refuses, or a check that ends
// without a result, gives an outcome that is not checked, with the
// library's error text.
#ifndef VARDEN_TOOLS_VARDEND_POLICY_CHECK_H
#define VARDEN_TOOLS_VARDEND_POLICY_CHECK_H

#include <varden/spf_server.h>

#include "policy_decision.h"

namespace vardend {

class LibraryChecker : public SpfChecker {
  public:
    explicit LibraryChecker(SPF_server_t *server) : server_(server) {}
    SpfOutcome check_helo(const std::string &client, const std::string &helo) override;
    SpfOutcome check_mail_from(const std::string &client, const std::string &helo,
                               const std::string &sender) override;
    bool helo_names_client(const varden_tool::DomainList &names, const std::string &client,
                           const std::string &helo) override;
    std::string trusted_forwarder(const varden_tool::DomainList &forwarders,
                                  const std::string &client) override;

  private:
    SpfOutcome run(const std::string &client, const std::string &helo, const std::string *sender);
    SPF_server_t *server_;
};

}  // namespace vardend

#endif
