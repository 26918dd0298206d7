/*
 * tool_client: the client address of a request from its text.
 *
 * What it does: see set_client_address in tool_input.h. Kept apart from
 * the number reader so that code which only parses options does not need
 * the request functions.
 * Owns: nothing.
 * Trust: the text comes from the user or a batch line; inet_pton decides.
 * Limits: none.
 * Errors: non-zero for a text that is not an address.
 */
#include "tool_input.h"

#include <string>

#include "tool_lists.h"

namespace varden_tool {

int set_client_address(SPF_request_t *request, const char *text) {
    // A mapped IPv6 address is checked as the IPv4 client it names.
    const std::string address = address_text(text);
    if (address.find(':') != std::string::npos) return SPF_request_parse_client_ipv6(request, address.c_str());
    return SPF_request_parse_client_ipv4(request, address.c_str());
}

}  // namespace varden_tool
