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

#include <cstring>

namespace varden_tool {

int set_client_address(SPF_request_t *request, const char *text) {
    if (strchr(text, ':') != nullptr) return SPF_request_parse_client_ipv6(request, text);
    return SPF_request_parse_client_ipv4(request, text);
}

}  // namespace varden_tool
