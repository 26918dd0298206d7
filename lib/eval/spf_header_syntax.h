/*
 * spf_header_syntax: how stranger texts may stand in a message header.
 *
 * What it does: decides whether a value may be written as it is in a
 * Received-SPF key (a dot-atom, or an address of two dot-atoms, as
 * RFC 5322 defines them; in the RFC 7208 mode a dot-atom alone, as the
 * grammar of RFC 7208 9.1 says) or in an Authentication-Results
 * value (RFC 8601: an RFC 2045 token, or for an address the local-part@domain
 * form), and otherwise writes it as an RFC 5322 quoted-string with '"' and
 * '\' escaped; writes comment text with '(', ')' and '\' escaped. So a
 * sender, HELO name or domain can never end its value or comment early and
 * add keys of its own.
 * Owns: nothing; the output string is the caller's.
 * Trust: every value may hold any bytes. The decision is made on the bytes
 * as the finished header shows them (HeaderBytes, applied to the finished
 * line by header_show): CR and LF always become "?"; in the RFC 7208 mode
 * every other control byte but TAB too (RFC 7208 9.1: no invalid
 * characters), and every byte of 0x80 and above that is not part of a
 * well-formed UTF-8 sequence, so a UTF-8 local part stands as RFC 6532
 * lets it and stray 8-bit bytes never reach the header; with the server's
 * sanitize setting every byte outside 0x20..0x7E. Bytes 0x80 and above
 * count as atext (RFC 6532), never as token bytes.
 * Limits: none; the callers bound their lines.
 * Errors: none; a std::bad_alloc is the caller's to catch.
 */
#ifndef VARDEN_LIB_EVAL_SPF_HEADER_SYNTAX_H
#define VARDEN_LIB_EVAL_SPF_HEADER_SYNTAX_H

#include "diag/spf_mode_rules.h"

#include <stddef.h>

#include <string>
#include <string_view>

namespace varden {

// The unquoted forms a value may take.
enum class HeaderValue {
    kDotAtom,       // Received-SPF: a dot-atom, or dot-atom "@" dot-atom
    kDotAtomOnly,   // Received-SPF in the RFC 7208 mode: a dot-atom, as 9.1's grammar
                    // says (an address is quoted, as in the RFC's own examples)
    kToken,         // Authentication-Results value: an RFC 2045 token
    kTokenOrAddress // Authentication-Results pvalue: a token, or dot-atom "@" dot-atom
};

// Which bytes a finished header shows as "?": HeaderBytes, in
// diag/spf_mode_rules.h, as the mode rules name one.

// Shows the bytes of text that `shown` names as "?", in place.
void header_show(char *text, HeaderBytes shown);

// True when value may stand as it is, once the header shows its bytes.
bool header_value_plain(std::string_view value, HeaderValue form, HeaderBytes shown);

// Appends value as it is when plain, otherwise as a quoted-string.
void header_value_append(std::string &out, std::string_view value, HeaderValue form,
                         HeaderBytes shown);

// True when text holds none of the bytes a comment escapes.
bool header_comment_plain(std::string_view text);

// Appends text as comment content, '(', ')' and '\' written as quoted-pairs.
void header_comment_append(std::string &out, std::string_view text);

// The longest prefix of escaped (a text written by the two appenders) of
// at most n bytes that splits neither a quoted-pair nor a UTF-8 sequence.
size_t header_cut_length(std::string_view escaped, size_t n);

}  // namespace varden

#endif /* VARDEN_LIB_EVAL_SPF_HEADER_SYNTAX_H */
