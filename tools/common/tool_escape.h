/*
 * tool_escape: the one escaping rule of the programs' log lines.
 *
 * What it does: makes any text fit a log line: every control byte (below
 * 0x20 and 0x7f), every 8-bit byte (0x80 and up) and the backslash are
 * written as \xNN (two lower-case hex digits), so a line is one line of
 * printable ASCII whatever a stranger sent, and the original bytes can be
 * had back (log_unescape). A value of a key=value field has its blanks,
 * double quotes and equals signs escaped the same way, so fields split at
 * blanks and a value never looks like a key. log_fields builds such a line
 * and read_log_fields takes it apart again (for tests and log readers).
 * Owns: the texts it returns.
 * Trust: the input is any bytes, from anyone.
 * Limits: none of its own; an escaped text is at most four times as long.
 * Errors: log_unescape and read_log_fields return false for text that no
 * escaping made.
 */
#ifndef VARDEN_TOOLS_TOOL_ESCAPE_H
#define VARDEN_TOOLS_TOOL_ESCAPE_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varden_tool {

// Control and 8-bit bytes and "\" as \xNN; everything else as it is.
std::string log_escape(std::string_view text);

// log_escape, and also " ", "\"" and "=" as \xNN: one field's value.
std::string log_field_value(std::string_view text);

// The bytes an escaped text stands for; false for a "\" not followed by
// "x" and two hex digits, or a byte that escaping never leaves.
bool log_unescape(std::string_view text, std::string *bytes);

using LogField = std::pair<std::string, std::string>;

// "key=value key=value ..." with each value escaped (keys are the
// program's own words and go as they are).
std::string log_fields(const std::vector<LogField> &fields);

// The fields of such a text (after any words before the first "key=",
// such as a program's prefix), values unescaped; false when a word after
// the first field is no key=value or a value is badly escaped.
bool read_log_fields(std::string_view line, std::vector<LogField> *fields);

}  // namespace varden_tool

#endif
