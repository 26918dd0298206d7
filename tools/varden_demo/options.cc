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

#include <unistd.h>

#include "tool_input.h"

namespace varden_demo {

namespace {

constexpr int kUsageStatus = 255;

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
          "\t-d [debug level]\t\t   debug level.\n",
          err);
}

ParseOutcome parse_options(int argc, char **argv, DemoOptions *options, FILE *err) {
    *options = DemoOptions{};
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
