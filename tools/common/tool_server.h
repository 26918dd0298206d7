/*
 * tool_server: a server made with the settings a program's options give.
 *
 * What it does: creates an SPF server with a DNS cache over the resolver
 * asked for (c-ares unless the system resolver is named) and applies the
 * settings the programs take from their options (the DNS servers, the RFC
 * 7208 mode, the time budget of a check, the authserv-id), checking the
 * result of every call, so that a program starts with the server it was
 * asked for or not at all.
 * Owns: the returned handle owns the server; the settings stay the
 * caller's.
 * Trust: the settings come from the operator and were checked by the
 * option parser; the library checks them again (a negative budget is
 * refused).
 * Limits: the budget is whole seconds whose milliseconds fit an int.
 * Errors: a null handle, with the call that failed and its code in the
 * fault; each program words its own start-up message from them.
 */
#ifndef VARDEN_TOOLS_TOOL_SERVER_H
#define VARDEN_TOOLS_TOOL_SERVER_H

#include <varden/spf_log.h>
#include <varden/spf_server.h>

#include <optional>
#include <string>

#include "tool_handles.h"

namespace varden_tool {

// The resolver under the server's DNS cache: c-ares (asynchronous, bound
// by the check's budget also over TCP) or the system resolver
// (res_query).
enum class Resolver { kAres, kLibresolv };

// "ares" or "libresolv" as an option value; false for any other word.
bool read_resolver(const char *text, Resolver *out);

// The library's DNS stack for a resolver: its cache over that resolver.
SPF_dns_type_t dns_stack(Resolver resolver);

// Adds one DNS server option value (ADDR[:PORT], or several separated by
// commas) to the list in *servers; the library checks the addresses.
void add_dns_servers(const char *text, std::string *servers);

struct ServerSettings {
    int debug = 0;
    Resolver resolver = Resolver::kAres;
    std::optional<std::string> dns_servers;    // none: those of resolv.conf
    bool rfc7208 = false;
    std::optional<int> check_timeout_seconds;  // none: the library's default
    std::optional<std::string> authserv_id;    // none: the host name
    bool fetch_ahead = true;                   // records of include/redirect targets asked ahead
};

// The library call that refused, and what it returned (SPF_E_NO_MEMORY
// when no server could be made at all).
struct ServerFault {
    const char *call = nullptr;
    SPF_errcode_t code = SPF_E_NONE;
};

// The server, or a null handle with *fault filled.
Server make_server(const ServerSettings &settings, ServerFault *fault);

}  // namespace varden_tool

#endif /* VARDEN_TOOLS_TOOL_SERVER_H */
