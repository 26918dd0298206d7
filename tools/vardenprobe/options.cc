/*
 * options: the command line of vardenprobe.
 *
 * What it does: see options.h.
 * Owns: nothing.
 * Trust: argv texts are compared, never copied; getopt stops at the
 * command word, so the record argument is never read as an option.
 * Limits: none.
 * Errors: kUsage.
 */
#include "options.h"

#include <getopt.h>
#include <string.h>
namespace vardenprobe {

namespace {

const struct {
    const char *word;
    Command command;
} kCommands[] = {
    {"spf", Command::kSpf},
    {"domain", Command::kDomain},
    {"exp", Command::kExp},
    {"ip", Command::kIp},
};

const struct option kLongOptions[] = {
    {"rfc7208", no_argument, nullptr, 'R'},
    {nullptr, 0, nullptr, 0},
};

// The command word at argv[0] and its argument.
ProbeCommand command_of(int argc, char **argv) {
    if (argc < 1) return ProbeCommand{Command::kUsage, nullptr};
    const char *word = argv[0];
    if (strcmp(word, "version") == 0) return ProbeCommand{Command::kVersion, nullptr};
    if (argc < 2) return ProbeCommand{Command::kUsage, nullptr};
    for (const auto &c : kCommands)
        if (strcmp(word, c.word) == 0) return ProbeCommand{c.command, argv[1]};
    return ProbeCommand{Command::kUsage, nullptr};
}

}  // namespace

ProbeCommand parse_command(int argc, char **argv) {
    bool rfc7208 = false;
    optind = 0;  // a full restart of the parser, also for repeated parses
    opterr = 1;
    for (;;) {
        // "+": options end at the command word.
        int c = getopt_long_only(argc, argv, "+", kLongOptions, nullptr);
        if (c == -1) break;
        if (c != 'R') return ProbeCommand{Command::kUsage, nullptr};
        rfc7208 = true;
    }
    ProbeCommand command = command_of(argc - optind, argv + optind);
    command.rfc7208 = rfc7208;
    return command;
}

std::string explanation_record(const char *explanation) {
    std::string text = "v=spf1 exp-text=";
    for (const char *p = explanation; *p != '\0'; ++p) {
        if (*p == ' ')
            text += "%_";
        else
            text += *p;
    }
    return text;
}

void print_usage(FILE *out) {
    fputs("Usage: vardenprobe [spf \"<spf record>\" | domain <domain name>\n", out);
    fputs("\t\t\t\t| ip <ip address> | exp \"<explanation string>\"\n", out);
    fputs("\t\t\t\t| version ]\n", out);
    fputs("Option before the command: -rfc7208  compile by the grammar of RFC 7208\n", out);
}

}  // namespace vardenprobe
