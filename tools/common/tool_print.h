/*
 * tool_print: output helpers of the command-line programs.
 *
 * What it does: writes texts that may come from strangers (explanations,
 * record texts and host names from DNS, batch lines) so that they can
 * never split an output line, the four lines of one check, the message
 * lines of a response, and the version block.
 * Owns: nothing; every text stays the caller's or the response's.
 * Trust: every text written here may hold any byte. CR, LF and NUL are
 * shown as "?"; all other bytes are written as they are.
 * Limits: none; texts of any length are written whole.
 * Errors: write errors of the stream are left to the stream's error flag.
 */
#ifndef VARDEN_TOOLS_TOOL_PRINT_H
#define VARDEN_TOOLS_TOOL_PRINT_H

#include <stddef.h>
#include <stdio.h>

#include <varden/spf_response.h>

namespace varden_tool {

// Writes n bytes of text with CR, LF and NUL shown as "?".
void put_text(FILE *out, const char *text, size_t n);
// The same for a NUL-terminated text; NULL writes nothing.
void put_text(FILE *out, const char *text);
// put_text followed by a line end.
void put_line(FILE *out, const char *text);

// The four lines of a check: first_line, then the response's SMTP comment,
// header comment and Received-SPF header line; a missing text (or a
// missing response) is an empty line.
void put_check_lines(FILE *out, const char *first_line, SPF_response_t *response);

// The "Authentication-Results: " line of a check (RFC 7208 mode), made of
// the field name and the response's value; a missing value (or response)
// leaves the line empty, so a check always prints the same number of lines.
void put_auth_results_line(FILE *out, SPF_response_t *response);

// One "Error: " or "Warning: " line per message of the response, in order.
// An error message gets `unreturned` in front of its text when code is 0,
// i.e. when the call that produced the response did not return the error.
void put_message_lines(FILE *out, SPF_response_t *response, int code, const char *unreturned);

// The version block: the program's name, the test system version, and the
// library version the program was built against and runs with, then an
// empty line.
void put_version_block(FILE *out, const char *program);

}  // namespace varden_tool

#endif /* VARDEN_TOOLS_TOOL_PRINT_H */
