/*
 * options: the command line of vardenprobe.
 *
 * What it does: see options.h.
 * Owns: nothing.
 * Trust: argv texts are compared, never copied.
 * Limits: none.
 * Errors: kUsage.
 */
#include "options.h"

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

}  // namespace

ProbeCommand parse_command(int argc, char **argv) {
    if (argc < 2) return ProbeCommand{Command::kUsage, nullptr};
    const char *word = argv[1];
    if (strcmp(word, "version") == 0) return ProbeCommand{Command::kVersion, nullptr};
    if (argc < 3) return ProbeCommand{Command::kUsage, nullptr};
    for (const auto &c : kCommands)
        if (strcmp(word, c.word) == 0) return ProbeCommand{c.command, argv[2]};
    return ProbeCommand{Command::kUsage, nullptr};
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
}

}  // namespace vardenprobe
