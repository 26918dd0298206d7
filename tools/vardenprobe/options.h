/*
 * options: the command line of vardenprobe.
 *
 * What it does: reads the command word and its argument, and prints the
 * usage text.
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
};

// Command words are compared exactly; every command but "version" needs
// one argument.
ProbeCommand parse_command(int argc, char **argv);

// The record text the exp command compiles: "v=spf1 exp-text=" and the
// explanation with each space written as "%_".
std::string explanation_record(const char *explanation);

// The usage text (written to standard output with puts).
void print_usage(FILE *out);

}  // namespace vardenprobe

#endif /* VARDEN_TOOLS_VARDENPROBE_OPTIONS_H */
