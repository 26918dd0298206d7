/*
 * tool_server: a server made with the settings a program's options give.
 *
 * What it does: creates an SPF server with a DNS cache and applies the
 * settings the long-running programs take from their options (the RFC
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

#include <optional>
#include <string>

#include "tool_handles.h"

namespace varden_tool {

struct ServerSettings {
    int debug = 0;
    bool rfc7208 = false;
    std::optional<int> check_timeout_seconds;  // none: the library's default
    std::optional<std::string> authserv_id;    // none: the host name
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
