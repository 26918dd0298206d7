/*
 * options: the command line of vardenask.
 *
 * What it does: parses the control and data options with the rules of
 * getopt_long_only and prints the usage and version texts.
 * Owns: the joined -dns-server list; every other text of the parsed
 * options points into argv.
 * Trust: option values come from the user and may be of any length.
 * Limits: none beyond the int range of numeric values (saturating); the
 * time budget is 0 to kMaxTimeoutSeconds whole seconds, the concurrency
 * 1 to kMaxConcurrency lines.
 * Errors: usage problems print their text to the error stream and end the
 * parse with status 255.
 */
#ifndef VARDEN_TOOLS_VARDENASK_OPTIONS_H
#define VARDEN_TOOLS_VARDENASK_OPTIONS_H

#include <stdio.h>

#include <string>

#include "tool_server.h"

namespace vardenask {

// The control options; texts are NULL when absent.
struct QueryOptions {
    const char *local_policy = nullptr;
    const char *explanation = nullptr;
    const char *guess = nullptr;
    const char *name = "vardenask";
    int trusted = 0;
    int max_lookups = 0;  // 0: leave the server's default
    int sanitize = 0;     // 0: leave the server's default
    int timeout_seconds = -1;  // time budget of a check; -1: the server's default
    int debug = 0;
    int rfc7208 = 0;      // non-zero: the RFC 7208 mode
    int helo_identity = 0;  // non-zero: the main check is the HELO identity's
    int trace = 0;        // non-zero: print each check's evaluation trace
    int json = 0;         // non-zero: one JSON object per check instead of the lines
    varden_tool::Resolver resolver = varden_tool::Resolver::kAres;
    std::string dns_servers;  // -dns-server values joined; empty: resolv.conf
    bool fetch_ahead = true;  // -fetch-ahead: records of include and redirect targets asked ahead
};

// The data of one check; NULL when absent. The recipient list is cut into
// items in place, so these point at writable text.
struct QueryData {
    char *ip = nullptr;
    char *sender = nullptr;
    char *helo = nullptr;
    char *rcpt_to = nullptr;
};

// The longest time budget -timeout takes (a day), so that its milliseconds
// fit an int.
constexpr int kMaxTimeoutSeconds = 86400;

// The most batch lines -concurrency keeps in flight: a thread each.
constexpr int kMaxConcurrency = 1024;

struct Options {
    QueryOptions query;
    QueryData data;
    const char *file = nullptr;  // "-" for standard input
    bool keep_comments = false;
    int concurrency = 1;  // batch lines in flight; 1: one after another
};

// What the program does after parsing.
struct ParseOutcome {
    bool run;    // false: stop at once with `status`
    int status;
};

// Parses argv into *options. Messages (usage, version, unimplemented
// options) go to err; the option parser's own diagnostics go to stderr.
ParseOutcome parse_options(int argc, char **argv, Options *options, FILE *err);

// The short and the long usage text.
void print_short_usage(FILE *err);
void print_long_usage(FILE *err);

}  // namespace vardenask

#endif /* VARDEN_TOOLS_VARDENASK_OPTIONS_H */
