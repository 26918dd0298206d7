/*
 * options: vardenmilter's settings from its command line and its
 * configuration file.
 *
 * What it does: parses the command line with the rules of
 * getopt_long_only (one or two dashes, unique prefixes of the long names,
 * the letters -p -u -f -P -c), reads the configuration file named by -c,
 * and checks every value: the socket in libmilter's form, the user and
 * group through the system databases, result lists, networks, domain
 * lists, the header choice, the reply template, the authserv-id and the
 * time budget. Every setting has a long option and a
 * configuration key of the same name; the command line wins over the file.
 * Owns: the Settings it fills; the caller owns the streams.
 * Trust: options and the file come from the operator; each value is still
 * checked before it is used, and nothing of it reaches a shell or a path
 * other than the ones it names.
 * Limits: check-timeout 0..kMaxCheckTimeoutSeconds; authserv-id at most
 * 255 bytes; a socket path at most 107 bytes; the file at most
 * varden_tool::kConfigMaxBytes.
 * Errors: one line "vardenmilter: ..." on `err` (naming file and line for
 * a bad configuration line) and the outcome says to stop with status 1;
 * -help and -version print to `out` and stop with status 0.
 */
#ifndef VARDEN_TOOLS_VARDENMILTER_OPTIONS_H
#define VARDEN_TOOLS_VARDENMILTER_OPTIONS_H

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <varden/spf_response.h>

#include "mta_decision.h"
#include "networks.h"
#include "tool_lists.h"
#include "tool_server.h"

namespace vardenmilter {

constexpr int kMaxCheckTimeoutSeconds = 3600;
constexpr int kDefaultCheckTimeoutSeconds = 10;
constexpr int kMaxMaxChecks = 4096;   // upper bound of -max-checks
constexpr int kDefaultMaxChecks = 64;  // checks at once before messages are deferred

// A set of SPF results: the lists of -reject and -defer.
using ResultSet = varden_tool::ResultSet;

// Where the milter listens, in libmilter's form.
struct SocketSpec {
    enum Kind { kNone, kUnix, kInet, kInet6 };
    Kind kind = kNone;
    std::string text;  // as given: unix:/path, inet:PORT@HOST, inet6:PORT@HOST
    std::string path;  // kUnix
    std::string host;  // kInet, kInet6 (IPv6 without brackets)
    int port = 0;
    // Parses `value`; false with *error when it is not one of the forms.
    bool parse(std::string_view value, std::string *error);
};

// The account the milter drops to once its socket is open.
struct RunAs {
    std::string name;  // for the supplementary groups
    uid_t uid = 0;
    gid_t gid = 0;
};

struct Settings {
    SocketSpec socket;
    std::optional<RunAs> user;
    bool foreground = false;
    std::string pidfile;  // empty: none
    ResultSet reject;     // refused (550) at MAIL FROM
    ResultSet defer;      // deferred (451) at MAIL FROM
    // The HELO identity's lists; none: reject and defer.
    std::optional<ResultSet> helo_reject, helo_defer;
    std::string authserv_id;  // empty: the host name
    NetworkList skip;         // clients not checked
    varden_tool::DomainList skip_helo;           // HELO names taken when they name the client
    varden_tool::DomainList trusted_forwarders;  // their clients accepted
    varden_tool::DomainList skip_senders;        // sender domains never checked
    bool dry_run = false;                        // never refuse; say what would have been
    varden_tool::MtaHeaders headers = varden_tool::MtaHeaders::kBoth;
    std::string reply_template = varden_tool::kMtaDefaultTemplate;
    int check_timeout_seconds = kDefaultCheckTimeoutSeconds;
    // SPF checks running at once; a message past it is deferred (tempfail)
    // at once, so slow domains cannot tie up every thread the MTA gives us.
    int max_checks = kDefaultMaxChecks;
    varden_tool::Resolver resolver = varden_tool::Resolver::kAres;
    std::string dns_servers;  // -dns-server values joined; empty: resolv.conf
    bool fetch_ahead = true;  // records of include and redirect targets asked ahead
    Settings();
    // The rules the decision reads.
    varden_tool::MtaLists lists() const;
};

// Parsing either yields settings to run with or an exit status.
struct ParseOutcome {
    bool run = false;
    int status = 0;
};

// Parses argv and the configuration file it names into *settings.
ParseOutcome parse_options(int argc, char **argv, Settings *settings, FILE *out, FILE *err);

// Applies one setting by its key (the long option's name). False with
// *error (without the key) when the key is unknown or the value bad.
bool apply_setting(std::string_view key, std::string_view value, Settings *settings,
                   std::string *error);

}  // namespace vardenmilter

#endif
