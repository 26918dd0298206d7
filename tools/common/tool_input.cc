/*
 * tool_input: reading the command-line programs' input values.
 *
 * What it does: see tool_input.h.
 * Owns: nothing.
 * Trust: user texts of any length; strtol never reads past the terminator.
 * Limits: int range, saturating.
 * Errors: returned, never fatal.
 */
#include "tool_input.h"

#include <climits>
#include <cstdlib>

namespace varden_tool {

int parse_int(const char *text) {
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace varden_tool
