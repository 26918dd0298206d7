/*
 * mta_checks: the checks an MTA front end makes before (or instead of)
 * the SPF decision of a message: whether a HELO name on the operator's
 * skip list names the client, whether a trusted forwarder's record passes
 * the client, and whether the sender's domain is one never checked.
 *
 * What it does: asks the library, on the front end's RFC 7208 server:
 * a HELO name is taken when its A or AAAA records hold the client's
 * address (the record "v=spf1 a -all" evaluated for that name); a
 * forwarder passes when its domain's own SPF record gives pass for the
 * client (a MAIL FROM check of postmaster@forwarder).
 * Owns: the request and response of each check, freed before it returns;
 * the server is the caller's (shared, read only).
 * Trust: client, HELO and sender come from the SMTP client. A HELO name
 * is looked up only when it is on the operator's list and is a plain host
 * name, so no text of the client's becomes part of a record.
 * Limits: the server's (DNS lookups, the check's time budget); one check
 * per forwarder, in the list's order, until one passes.
 * Errors: a check that cannot run or ends in another result counts as
 * "no" (the message is then checked as usual).
 * Threads: none of its own; callable from any thread (each call makes its
 * own request on a server that is only read).
 */
#ifndef VARDEN_TOOLS_MTA_CHECKS_H
#define VARDEN_TOOLS_MTA_CHECKS_H

#include <string>

#include <varden/spf_server.h>

#include "tool_lists.h"

namespace varden_tool {

// Whether `helo` is in `names` and its A/AAAA records hold `client` (an
// address text).
bool mta_helo_names_client(SPF_server_t *server, const DomainList &names,
                           const std::string &client, const std::string &helo);

// The first domain of `forwarders` whose record passes `client`; empty
// when none does.
std::string mta_trusted_forwarder(SPF_server_t *server, const DomainList &forwarders,
                                  const std::string &client);

// Whether the domain of `sender` (after its last "@") is in `domains`;
// false for the null sender.
bool mta_sender_skipped(const DomainList &domains, const std::string &sender);

}  // namespace varden_tool

#endif
