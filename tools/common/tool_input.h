/*
 * tool_input: reading the command-line programs' input values.
 *
 * What it does: numeric option values read the way atoi reads them, and
 * the client address of a request from its text, IPv4 or IPv6.
 * Owns: nothing.
 * Trust: option values and batch fields come from the user and may be of
 * any length and bytes.
 * Limits: numbers beyond the range of int saturate at INT_MIN or INT_MAX.
 * Errors: a text that is not an address returns non-zero; a number without
 * digits reads as 0.
 */
#ifndef VARDEN_TOOLS_TOOL_INPUT_H
#define VARDEN_TOOLS_TOOL_INPUT_H

#include <varden/spf_request.h>

namespace varden_tool {

// Optional leading white space and sign, then decimal digits; anything
// else ends the number. Out-of-range values saturate instead of being
// undefined as they are for atoi.
int parse_int(const char *text);

// Sets the request's client address: an IPv6 address when the text holds a
// ":", an IPv4 address otherwise; an IPv4-mapped IPv6 address as the IPv4
// address it maps (address_text, tool_lists.h). Returns 0, or non-zero with the request
// unchanged when the text is not an address of that family.
int set_client_address(SPF_request_t *request, const char *text);

}  // namespace varden_tool

#endif /* VARDEN_TOOLS_TOOL_INPUT_H */
