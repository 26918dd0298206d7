/*
 * options: the command line of varden_demo.
 *
 * What it does: parses the single-letter options with getopt and the
 * option string "i:s:h:r:d::", and prints the usage text. The argument
 * -rfc7208 (also --rfc7208), taken out before getopt runs, selects the
 * RFC 7208 mode.
 * Owns: nothing; the parsed texts point into argv.
 * Trust: option values come from the user and may be of any length.
 * Limits: the -d value saturates at the int range.
 * Errors: every usage problem prints the usage text to the error stream
 * and ends the parse with status 255.
 */
#ifndef VARDEN_TOOLS_VARDEN_DEMO_OPTIONS_H
#define VARDEN_TOOLS_VARDEN_DEMO_OPTIONS_H

#include <stdio.h>

namespace varden_demo {

struct DemoOptions {
    const char *ip = nullptr;
    const char *sender = nullptr;
    const char *helo = nullptr;
    const char *rcpt_to = nullptr;
    int debug = 0;
    int rfc7208 = 0;  // -rfc7208: the RFC 7208 mode
};

struct ParseOutcome {
    bool run;    // false: stop at once with `status`
    int status;
};

// Parses argv into *options; the option parser's own diagnostics go to
// stderr, the usage text and other messages to err.
ParseOutcome parse_options(int argc, char **argv, DemoOptions *options, FILE *err);

void print_usage(FILE *err);

}  // namespace varden_demo

#endif /* VARDEN_TOOLS_VARDEN_DEMO_OPTIONS_H */
