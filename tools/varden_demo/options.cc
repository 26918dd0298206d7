/*
 * options: the command line of varden_demo.
 *
 * What it does: see options.h.
 * Owns: nothing.
 * Trust: values are kept as pointers into argv or read as saturating
 * numbers.
 * Limits: int range of the debug level.
 * Errors: usage text and status 255.
 */
#include "options.h"

#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

#include "tool_input.h"

namespace varden_demo {

namespace {

constexpr int kUsageStatus = 255;

// "-rfc7208" (or "--rfc7208") as a whole argument, where it is not the
// value of a letter that takes the next argument. It is taken out before
// getopt runs, so every letter form parses exactly as without it.
bool take_rfc7208(int argc, char **argv, std::vector<char *> &rest) {
    bool found = false;
    rest.assign(argv, argv + argc);
    for (size_t i = 1; i < rest.size(); ++i) {
        const char *a = rest[i];
        if (strcmp(a, "--") == 0) break;
        if (strcmp(a, "-rfc7208") == 0 || strcmp(a, "--rfc7208") == 0) {
            found = true;
            rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
            --i;
            continue;
        }
        // -i, -s, -h or -r alone takes the next argument as its value.
        if (a[0] == '-' && a[1] != '\0' && a[2] == '\0' && strchr("ishr", a[1]) != nullptr) ++i;
    }
    rest.push_back(nullptr);
    return found;
}

}  // namespace

void print_usage(FILE *err) {
    fputs("Usage:\n"
          "\n"
          "varden_demo [options]\n"
          "\n"
          "Valid data options are:\n"
          "\t-i <IP address>\t\t\tThe IP address that is sending email\n"
          "\t-s <email address>\t\t The email address used as the\n"
          "\t\t\t\t\t\t\t   envelope-from.  If no username (local\n"
          "\t\t\t\t\t\t\t   part) is given, 'postmaster' will be\n"
          "\t\t\t\t\t\t\t   assumed.\n"
          "\t-r <email address>\t\t [optional] The email address used as\n"
          "\t\t\t\t\t\t\t   the envelope-to email address, for\n"
          "\t\t\t\t\t\t\t   secondary-MX checking.\n"
          "\t-h <domain name>\t\t   The domain name given on the SMTP HELO\n"
          "\t\t\t\t\t\t\t   command.  This is only needed if the\n"
          "\t\t\t\t\t\t\t   -sender option is not given.\n"
          "\t-d [debug level]\t\t   debug level.\n"
          "\t-rfc7208\t\t\t   Check by RFC 7208.\n",
          err);
}

ParseOutcome parse_options(int argc, char **argv, DemoOptions *options, FILE *err) {
    *options = DemoOptions{};
    std::vector<char *> rest;
    options->rfc7208 = take_rfc7208(argc, argv, rest) ? 1 : 0;
    argc = static_cast<int>(rest.size()) - 1;
    argv = rest.data();
    optind = 0;  // a full restart of the parser, also for repeated parses
    opterr = 1;
    for (;;) {
        int c = getopt(argc, argv, "i:s:h:r:d::");
        if (c == -1) break;
        switch (c) {
        case 'i': options->ip = optarg; break;
        case 's': options->sender = optarg; break;
        case 'h': options->helo = optarg; break;
        case 'r': options->rcpt_to = optarg; break;
        case 'd': options->debug = optarg != nullptr ? varden_tool::parse_int(optarg) : 1; break;
        case '?':
            print_usage(err);
            return ParseOutcome{false, kUsageStatus};
        default:
            fprintf(err, "Error: getopt returned character code 0%o ??\n", static_cast<unsigned>(c));
            break;
        }
    }
    if (optind < argc || options->ip == nullptr ||
        (options->sender == nullptr && options->helo == nullptr)) {
        print_usage(err);
        return ParseOutcome{false, kUsageStatus};
    }
    return ParseOutcome{true, 0};
}

}  // namespace varden_demo
