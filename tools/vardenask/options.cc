/*
 * options: the command line of vardenask.
 *
 * What it does: getopt_long_only over the option table below; the usage
 * and version texts.
 * Owns: nothing; parsed texts point into argv.
 * Trust: option values of any length and bytes are stored as pointers or
 * read as saturating numbers; nothing is copied into fixed buffers.
 * Limits: int range of numeric values.
 * Errors: every stop case prints its text and returns status 255.
 */
#include "options.h"

#include <getopt.h>
#include <string.h>

#include "tool_config.h"
#include "tool_input.h"
#include "tool_lists.h"
#include "tool_print.h"

namespace vardenask {

namespace {

constexpr int kUsageStatus = 255;
// The long-only options without a letter.
constexpr int kHelp = 0x100;
constexpr int kTimeout = 0x101;
constexpr int kRfc7208 = 0x102;
constexpr int kTrace = 0x103;
constexpr int kJson = 0x104;
constexpr int kIdentity = 0x105;
constexpr int kResolver = 0x106;
constexpr int kDnsServer = 0x107;
constexpr int kConcurrency = 0x108;
constexpr int kFetchAhead = 0x109;

const struct option kLongOptions[] = {
    {"file", required_argument, nullptr, 'f'},
    {"ip", required_argument, nullptr, 'i'},
    {"sender", required_argument, nullptr, 's'},
    {"helo", required_argument, nullptr, 'h'},
    {"rcpt-to", required_argument, nullptr, 'r'},
    {"debug", optional_argument, nullptr, 'd'},
    {"local", required_argument, nullptr, 'l'},
    {"trusted", required_argument, nullptr, 't'},
    // "t" alone stays the shortest name of -trusted (as in -t=1) now that
    // "timeout" shares its first letter: an exact name wins over prefixes.
    {"t", required_argument, nullptr, 't'},
    {"timeout", required_argument, nullptr, kTimeout},
    // "tr" was the shortest unique prefix of trusted before trace came; as
    // an exact name it stays trusted (-tr=1, -tr 1).
    {"tr", required_argument, nullptr, 't'},
    {"trace", no_argument, nullptr, kTrace},
    {"json", no_argument, nullptr, kJson},
    {"guess", required_argument, nullptr, 'g'},
    {"default-explanation", required_argument, nullptr, 'e'},
    {"max-lookup", required_argument, nullptr, 'm'},
    {"sanitize", required_argument, nullptr, 'c'},
    {"name", required_argument, nullptr, 'n'},
    {"override", required_argument, nullptr, 'a'},
    {"fallback", required_argument, nullptr, 'z'},
    {"keep-comments", no_argument, nullptr, 'k'},
    {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, kHelp},
    {"rfc7208", no_argument, nullptr, kRfc7208},
    {"resolver", required_argument, nullptr, kResolver},
    {"dns-server", required_argument, nullptr, kDnsServer},
    {"fetch-ahead", required_argument, nullptr, kFetchAhead},
    // "r" was the unique prefix of rcpt-to before rfc7208 came; as an exact
    // name it stays rcpt-to (-r=..., --r ...).
    {"r", required_argument, nullptr, 'r'},
    {"identity", required_argument, nullptr, kIdentity},
    // "i" was the unique prefix of ip before identity came; as an exact
    // name it stays ip (-i=..., --i ...).
    {"i", required_argument, nullptr, 'i'},
    {"concurrency", required_argument, nullptr, kConcurrency},
    // "c" now begins a long name, so -c=1 and --c 1 are read as the name
    // "c"; as an exact name it stays the letter's option, sanitize (-c=1
    // took the value "=1" before, which reads as 0).
    {"c", required_argument, nullptr, 'c'},
    {nullptr, 0, nullptr, 0},
};

// The letters; -d and -t take their value only when it is attached.
constexpr const char *kShortOptions = "f:i:s:h:r:d::l:t::g:e:m:c:n:a:z:kv";

void print_unimplemented(FILE *err, int letter) {
    for (const struct option *o = kLongOptions; o->name != nullptr; ++o) {
        if (o->val == letter) {
            fprintf(err, "Unimplemented option: -%s or -%c\n", o->name, letter);
            return;
        }
    }
    fprintf(err, "Unimplemented option: -%c\n", letter);
}

ParseOutcome stop() { return ParseOutcome{false, kUsageStatus}; }

}  // namespace

void print_short_usage(FILE *err) {
    fputs("Usage:\n"
          "\n"
          "vardenask [control options | data options] ...\n"
          "\n"
          "Use the -help option for more information\n",
          err);
}

void print_long_usage(FILE *err) {
    fputs("Usage:\n"
          "\n"
          "vardenask [control options | data options] ...\n"
          "\n"
          "Valid data options are:\n"
          "\t-file <filename>\t\t   read spf data from a file.  Use '-'\n"
          "\t\t\t\t\t\t\t   to read from stdin.\n"
          "\n"
          "\t-ip <IP address>\t\t   The IP address that is sending email\n"
          "\t-sender <email address>\tThe email address used as the\n"
          "\t\t\t\t\t\t\t   envelope-from.  If no username (local\n"
          "\t\t\t\t\t\t\t   part) is given, 'postmaster' will be\n"
          "\t\t\t\t\t\t\t   assumed.\n"
          "\t-helo <domain name>\t\tThe domain name given on the SMTP HELO\n"
          "\t\t\t\t\t\t\t   command.  This is only needed if the\n"
          "\t\t\t\t\t\t\t   -sender option is not given.\n"
          "\t-rcpt-to <email addresses> A comma separated lists of email addresses\n"
          "\t\t\t\t\t\t\t   that will have email from their secondary\n"
          "\t\t\t\t\t\t\t   MXes automatically allowed.\n"
          "\n"
          "The data options are required.  The -file option conflicts with all\n"
          "the other data options.  The -helo and -rcpt-to are optional.\n"
          "\n"
          "\n"
          "Valid control options are:\n"
          "\t-debug [debug level]\t   debug level.\n"
          "\t-local <SPF mechanisms>\tLocal policy for whitelisting.\n"
          "\t-trusted <0|1>\t\t\t Should " VARDEN_WHITELIST_DOMAIN " be checked?\n"
          "\t-guess <SPF mechanisms>\tDefault checks if no SPF record is found.\n"
          "\t-default-explanation <str> Default explanation string to use.\n"
          "\t-max-lookup <number>\t   Maximum number of DNS lookups to allow\n"
          "\t-timeout <seconds>\t\tTime budget of one check (0: none)\n"
          "\t-sanitize <0|1>\t\t\tClean up invalid characters in output?\n"
          "\t-resolver <ares|libresolv> The resolver to ask (default ares)\n"
          "\t-dns-server <addr[:port]>  A DNS server to ask instead of those\n"
          "\t\t\t\t\t\t\t   of /etc/resolv.conf (repeatable; ares only)\n"
          "\t-fetch-ahead <yes|no>\t  Ask the records of includes and redirects\n"
          "\t\t\t\t\t\t\t   ahead, all at once (default yes)\n"
          "\t-trace\t\t\t\t\t Print why each check ended as it did\n"
          "\t-json\t\t\t\t\t  One JSON object per check instead of the lines\n"
          "\t-name <domain name>\t\tThe name of the system doing the SPF\n"
          "\t\t\t\t\t\t\t   checking\n"
          "\t-override <...>\t\t\tOverride SPF records for domains\n"
          "\t-fallback <...>\t\t\tFallback SPF records for domains\n"
          "\n"
          "\t-keep-comments\t\t\t Print comments found when reading\n"
          "\t\t\t\t\t\t\t   from a file.\n"
          "\t-version\t\t\t\t   Print version of vardenask.\n"
          "\t-help\t\t\t\t\t  Print out these options.\n"
          "\n"
          "Examples:\n"
          "\n"
          "vardenask -ip=192.0.2.10 -sender=user@example.com -helo=mail.example.com\n"
          "vardenask -f test_data\n"
          "echo \"127.0.0.1 user@example.com mail.example.com\" | vardenask -f -\n"
          "\n"
          "Further options:\n"
          "\t-rfc7208\t\t\t\t Check by RFC 7208: every check ends in one of\n"
          "\t\t\t\t\t\t\t   its results (temperror, permerror, ...)\n"
          "\t-identity <helo|mailfrom>  Which identity the main check is for\n"
          "\t\t\t\t\t\t\t   (default mailfrom)\n"
          "\t-concurrency <number>\t   With -file: lines checked at once (1 to\n"
          "\t\t\t\t\t\t\t   1024, default 1); output in input order\n",
          err);
}

ParseOutcome parse_options(int argc, char **argv, Options *options, FILE *err) {
    *options = Options{};
    QueryOptions &q = options->query;
    QueryData &d = options->data;
    optind = 0;  // a full restart of the parser, also for repeated parses
    opterr = 1;
    for (;;) {
        int c = getopt_long_only(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (c == -1) break;
        switch (c) {
        case 'f': options->file = optarg; break;
        case 'i': d.ip = optarg; break;
        case 's': d.sender = optarg; break;
        case 'h': d.helo = optarg; break;
        case 'r': d.rcpt_to = optarg; break;
        case 'd': q.debug = optarg != nullptr ? varden_tool::parse_int(optarg) : 1; break;
        case 'l': q.local_policy = optarg; break;
        case 't': q.trusted = optarg != nullptr ? varden_tool::parse_int(optarg) : 1; break;
        case 'g': q.guess = optarg; break;
        case 'e': q.explanation = optarg; break;
        case 'm': q.max_lookups = varden_tool::parse_int(optarg); break;
        case 'c': q.sanitize = varden_tool::parse_int(optarg); break;
        case kTimeout: {
            // Digits only, so that a typing slip is refused rather than
            // read as 0 (no budget at all).
            auto seconds = varden_tool::read_count(optarg, 0, kMaxTimeoutSeconds);
            if (!seconds) {
                fprintf(err, "Invalid time-out %s: give whole seconds from 0 (no limit) to %d\n", optarg,
                        kMaxTimeoutSeconds);
                return stop();
            }
            q.timeout_seconds = *seconds;
            break;
        }
        case 'n': q.name = optarg; break;
        case kResolver:
            if (!varden_tool::read_resolver(optarg, &q.resolver)) {
                fprintf(err, "Invalid resolver %s: give ares or libresolv\n", optarg);
                return stop();
            }
            break;
        case kDnsServer: varden_tool::add_dns_servers(optarg, &q.dns_servers); break;
        case kFetchAhead:
            if (!varden_tool::read_switch(optarg, &q.fetch_ahead)) {
                fprintf(err, "Invalid fetch-ahead %s: give yes or no\n", optarg);
                return stop();
            }
            break;
        case 'a':
        case 'z': print_unimplemented(err, c); break;
        case 'k': options->keep_comments = true; break;
        case kRfc7208: q.rfc7208 = 1; break;
        case kIdentity:
            // RFC 7208 2.3, 2.4: which identity the main check is for.
            if (strcmp(optarg, "helo") == 0) {
                q.helo_identity = 1;
            } else if (strcmp(optarg, "mailfrom") == 0) {
                q.helo_identity = 0;
            } else {
                fprintf(err, "Invalid identity %s: give helo or mailfrom\n", optarg);
                return stop();
            }
            break;
        case kConcurrency: {
            auto lines = varden_tool::read_count(optarg, 1, kMaxConcurrency);
            if (!lines) {
                fprintf(err, "Invalid concurrency %s: give a number of lines from 1 to %d\n", optarg,
                        kMaxConcurrency);
                return stop();
            }
            options->concurrency = *lines;
            break;
        }
        case kTrace: q.trace = 1; break;
        case kJson: q.json = 1; break;
        case 'v':
            varden_tool::put_version_block(err, "vardenask");
            print_short_usage(err);
            return stop();
        case kHelp:
        case '?':
            print_long_usage(err);
            return stop();
        default:
            fprintf(err, "Error: getopt returned character code 0%o ??\n", static_cast<unsigned>(c));
            return stop();
        }
    }
    if (optind < argc) {
        print_long_usage(err);
        return stop();
    }
    if (!q.dns_servers.empty() && q.resolver != varden_tool::Resolver::kAres) {
        fputs("-dns-server needs -resolver=ares: the system resolver reads /etc/resolv.conf\n", err);
        return stop();
    }
    return ParseOutcome{true, 0};
}

}  // namespace vardenask
