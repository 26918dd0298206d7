/*
 * authres_match: which Authentication-Results header fields claim to come
 * from us.
 *
 * What it does: reads the authserv-id at the start of an
 * Authentication-Results value (RFC 8601 2.2: [CFWS] authserv-id, where
 * authserv-id is a token or a quoted-string) and compares it with ours,
 * ignoring ASCII letter case, so that a forged field is found however its
 * sender spells, quotes or comments the identifier.
 * Owns: nothing.
 * Trust: header names and values come from the sender of the message and
 * may hold any bytes, folded lines and unbalanced comments or quotes.
 * Limits: one pass over the value; comment nesting is counted, never
 * recursed into; no copy of the value is made.
 * Errors: none; a value without an identifier claims nothing.
 */
#ifndef VARDEN_TOOLS_VARDENMILTER_AUTHRES_MATCH_H
#define VARDEN_TOOLS_VARDENMILTER_AUTHRES_MATCH_H

#include <string_view>

namespace vardenmilter {

// Whether a header field name is "Authentication-Results" (any case).
bool is_auth_results_field(std::string_view name);

// Whether the Authentication-Results value `value` names `authserv_id` as
// the service that added it. A quoted identifier counts with its quoting
// undone; one whose closing quote is missing counts as far as it goes.
bool claims_authserv_id(std::string_view value, std::string_view authserv_id);

}  // namespace vardenmilter

#endif
