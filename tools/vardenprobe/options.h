/*
 * options: the command line of vardenprobe.
 *
 * What it does: reads the options, the command word and its argument, and
 * prints the usage text.
 * Owns: nothing; the argument points into argv.
 * Trust: the argument comes from the user and may be of any length.
 * Limits: none; arguments after the first are ignored.
 * Errors: a missing or unknown command word gives kUsage.
 */
#ifndef VARDEN_TOOLS_VARDENPROBE_OPTIONS_H
#define VARDEN_TOOLS_VARDENPROBE_OPTIONS_H

#include <stdio.h>

#include <string>

namespace vardenprobe {

enum class Command { kUsage, kVersion, kSpf, kDomain, kExp, kIp };

struct ProbeCommand {
    Command command;
    const char *argument;  // NULL for kUsage and kVersion
    bool rfc7208 = false;  // -rfc7208: compile by the grammar of RFC 7208
};

// Options come before the command word (getopt_long_only, so "--rfc7208"
// and every unique prefix of "-rfc7208" work too; parsing stops at the
// first word that is not an option, so a record such as "-all" after the
// command word is never taken for one). Command words are compared
// exactly; every command but "version" needs one argument. An unknown
// option gives kUsage (getopt names it on standard error).
ProbeCommand parse_command(int argc, char **argv);

// The record text the exp command compiles: "v=spf1 exp-text=" and the
// explanation with each space written as "%_".
std::string explanation_record(const char *explanation);

// The usage text (written to standard output with puts).
void print_usage(FILE *out);

}  // namespace vardenprobe

#endif /* VARDEN_TOOLS_VARDENPROBE_OPTIONS_H */
