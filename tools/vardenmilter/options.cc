// options: see options.h for the contract.
#include "options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <sys/un.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "tool_config.h"
#include "tool_lists.h"
#include "tool_print.h"

namespace vardenmilter {
namespace {

// Turns the command line and an optional configuration file into one checked Settings object.
// parse_options scans argv first and only stores the option values, then applies the file's lines,
// then the stored values, so that the command line has the last word. Both passes go through
// apply_setting, which picks the check for a key and writes the matching field. Rules that span
// several settings, such as a missing socket or a result both refused and deferred, are tested
// only after both passes. A failure ends parsing with one message and a stop status, and settings
// applied before it stay in the object.
constexpr int kStopStatus = 1;
// Shares the value of the short letter, so -c and -config arrive in parse_options as the same
// code.
constexpr int kConfig = 'c';
// Codes from 0x100 up lie above every character value, so they cannot collide with a short letter
// or with the ':' and '?' that getopt returns for errors.
constexpr int kHelp = 0x100;
constexpr int kVersion = 0x101;
// The settings without a letter of their own.
constexpr int kReject = 0x110, kDefer = 0x111, kAuthservId = 0x112, kSkip = 0x113,
              kCheckTimeout = 0x114, kHeloReject = 0x115, kHeloDefer = 0x116, kSkipHelo = 0x117,
              kTrustedForwarders = 0x118, kSkipSenders = 0x119, kDryRun = 0x11a, kHeader = 0x11b,
              kReplyText = 0x11c, kMaxChecks = 0x11d, kResolver = 0x11e, kDnsServer = 0x11f,
              kFetchAhead = 0x120;

// One table serves three readers: getopt matches names against it, key_of turns a code back into a
// name, and is_setting_key decides which keys a file may hold. A new setting needs a row with a
// code of its own here and a branch in apply_setting. Rows with a letter must also agree with
// kShortOptions. The all-null last row ends the scans.
const option kLongOptions[] = {
    {"socket", required_argument, nullptr, 'p'},
    {"user", required_argument, nullptr, 'u'},
    {"foreground", no_argument, nullptr, 'f'},
    {"pidfile", required_argument, nullptr, 'P'},
    {"config", required_argument, nullptr, kConfig},
    {"reject", required_argument, nullptr, kReject},
    {"defer", required_argument, nullptr, kDefer},
    {"authserv-id", required_argument, nullptr, kAuthservId},
    {"skip", required_argument, nullptr, kSkip},
    {"check-timeout", required_argument, nullptr, kCheckTimeout},
    {"max-checks", required_argument, nullptr, kMaxChecks},
    {"helo-reject", required_argument, nullptr, kHeloReject},
    {"helo-defer", required_argument, nullptr, kHeloDefer},
    {"skip-helo", required_argument, nullptr, kSkipHelo},
    {"trusted-forwarders", required_argument, nullptr, kTrustedForwarders},
    {"skip-senders", required_argument, nullptr, kSkipSenders},
    {"dry-run", no_argument, nullptr, kDryRun},
    {"header", required_argument, nullptr, kHeader},
    {"reply-text", required_argument, nullptr, kReplyText},
    {"resolver", required_argument, nullptr, kResolver},
    {"dns-server", required_argument, nullptr, kDnsServer},
    {"fetch-ahead", required_argument, nullptr, kFetchAhead},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// Leading ':' so that a missing value is told apart from an unknown option.
constexpr const char kShortOptions[] = ":p:u:fP:c:";

// The defaults and limits in this text are typed by hand: 10 seconds, 64 checks, 4096 at most, the
// loopback networks. Changing a constant in options.h or networks.h, or a default in Settings,
// means changing it here too.
void print_usage(FILE *out) {
    // fputs rather than a printf call, because the text holds literal percent signs such as
    // %{explanation}.
    std::fputs(
        "Usage: vardenmilter -p SOCKET [options]\n"
        "\n"
        "SPF checks for any milter MTA (Postfix smtpd_milters, sendmail INPUT_MAIL_FILTER).\n"
        "\n"
        "  -p, -socket=SOCKET       listen on unix:PATH, inet:PORT@ADDRESS or inet6:PORT@ADDRESS\n"
        "  -u, -user=USER[:GROUP]   run as USER (and GROUP) once the socket is open\n"
        "  -f, -foreground          stay in the foreground and log to standard error\n"
        "  -P, -pidfile=FILE        write the process id to FILE\n"
        "  -c, -config=FILE         read key = value settings from FILE first\n"
        "  -reject=RESULTS          refuse these results with 550 (default fail)\n"
        "  -defer=RESULTS           defer these results with 451 (default none)\n"
        "  -helo-reject=RESULTS     refuse these HELO results (default: as -reject)\n"
        "  -helo-defer=RESULTS      defer these HELO results (default: as -defer)\n"
        "  -authserv-id=NAME        name in Authentication-Results (default the host name)\n"
        "  -skip=NETWORKS           clients not checked (default 127.0.0.0/8, ::1/128)\n"
        "  -skip-helo=NAMES         HELO names whose A/AAAA records hold the client: not checked\n"
        "  -trusted-forwarders=DOMAINS  clients these domains' records pass: accepted\n"
        "  -skip-senders=DOMAINS    sender domains not checked\n"
        "  -dry-run                 decide and add headers, but never refuse\n"
        "  -header=WHICH            received-spf, authentication-results, both (default), none\n"
        "  -reply-text=TEMPLATE     text of a refusal (default %{explanation}; also %{result},\n"
        "                           %{client})\n"
        "  -check-timeout=SECONDS   time budget of one SPF check (default 10, 0 none)\n"
        "  -max-checks=N            SPF checks at once, 1 to 4096 (default 64); past it a\n"
        "                           message is deferred at once\n"
        "  -resolver=WHICH          ares (default) or libresolv, the system resolver\n"
        "  -dns-server=ADDR[:PORT]  DNS servers to ask (repeat or separate by commas;\n"
        "                           default those of /etc/resolv.conf; not with libresolv)\n"
        "  -fetch-ahead=yes|no      ask the records of includes and redirects ahead, all at\n"
        "                           once (default yes)\n"
        "  -help, -version\n"
        "\n"
        "RESULTS: pass fail softfail neutral none temperror permerror, separated by\n"
        "commas; empty for none of them. NAMES, DOMAINS: domain names separated by\n"
        "commas; .example.org stands for every name below example.org.\n"
        "Replies: fail 550 5.7.23, permerror or temperror 550 5.7.24 or 451 4.7.24,\n"
        "other results 550 5.7.1 or 451 4.7.1.\n",
        out);
}

// Makes operator text fit for a one-line message: each control byte becomes '?', so a value of a,
// newline, b shows as 'a?b'. Bytes from 0x80 up pass unchanged, and a quote inside the text is not
// escaped.
std::string quoted(std::string_view text) {
    std::string q = "'";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        q += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    return q + "'";
}

// Values arrive as string_view, which may hold a NUL, but many end up in C interfaces that stop at
// the first one. Without this test such a value would be checked or used as a shorter text than
// the one given.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Decimal digits only, within [0, max].
bool read_decimal(std::string_view text, long max, long *value) {
    return varden_tool::read_decimal(text, 10, max, value);
}

// A name to look up; digits and dots alone are a mistyped address.
bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    // Catches a slip such as 192.0.2, which inet_pton refuses but which would otherwise pass as a
    // name made of allowed characters.
    if (host.find_first_not_of("0123456789.") == std::string_view::npos) return false;
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.'))
            return false;
    return true;
}

// Looks up the user, and the group if one is given, in the system databases and fills *run_as only
// when both are found. Without a group the user's primary group from the database is kept.
bool parse_user(std::string_view value, RunAs *run_as, std::string *error) {
    std::string text(value);
    std::string user = text, group_name;
    // Splits at the first colon: www:mail gives user www and group mail, while a second colon
    // stays in the group name.
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        user = text.substr(0, colon);
        group_name = text.substr(colon + 1);
    }
    // The test on colon tells "www", which is fine without a group, from "www:", whose empty group
    // is refused.
    if (user.empty() || has_nul(text) || (colon != std::string::npos && group_name.empty())) {
        *error = "give USER or USER:GROUP, not " + quoted(value);
        return false;
    }
    long number = 0;
    // Text that reads as a number up to 0x7fffffff is taken as a uid, anything else as a name. A
    // number must still belong to a known account, since the name and primary group come from its
    // entry.
    const passwd *pw = read_decimal(user, 0x7fffffffL, &number)
                           ? getpwuid(static_cast<uid_t>(number))
                           : getpwnam(user.c_str());
    if (pw == nullptr) {
        *error = "unknown user " + quoted(user);
        return false;
    }
    // Copies the fields at once, because getpwuid and getpwnam return a pointer to static storage
    // that a later lookup may overwrite.
    RunAs r{pw->pw_name, pw->pw_uid, pw->pw_gid};
    if (!group_name.empty()) {
        const struct group *gr = read_decimal(group_name, 0x7fffffffL, &number)
                                     ? getgrgid(static_cast<gid_t>(number))
                                     : getgrnam(group_name.c_str());
        if (gr == nullptr) {
            *error = "unknown group " + quoted(group_name);
            return false;
        }
        // Only the gid changes; the name stays the user's, as it is what the supplementary groups
        // are looked up by.
        r.gid = gr->gr_gid;
    }
    *run_as = r;
    return true;
}

// An authserv-id goes into the header as an RFC 2045 token: no blanks,
// controls or the specials that would end it.
bool is_token(std::string_view id) {
    if (id.empty() || id.size() > 255) return false;
    for (char c : id) {
        auto u = static_cast<unsigned char>(c);
        // The range test comes first and also catches NUL, which strchr would otherwise find as
        // the end of its list. So mail.example.org passes, while a/b, a space or a byte above 126
        // does not.
        if (u <= 0x20 || u >= 0x7f || std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr) return false;
    }
    return true;
}

// Finds the long name for a code from getopt, so that -p and -socket both lead to the key
// "socket". It returns null for a code without a row; parse_options relies on every letter in
// kShortOptions having one.
const char *key_of(int c) {
    for (const option *o = kLongOptions; o->name != nullptr; ++o)
        if (o->val == c) return o->name;
    return nullptr;
}

// The keys a configuration file may set: the long options that carry a
// setting (not config, help or version).
bool is_setting_key(std::string_view key) {
    // Leaving out config keeps a file from naming another file, and help and version are actions
    // that carry no value to store.
    const option *o = varden_tool::find_long_option(kLongOptions, key);
    return o != nullptr && o->val != kConfig && o->val != kHelp && o->val != kVersion;
}

ParseOutcome stop(int status) { return ParseOutcome{false, status}; }

// Replaces *set with the result names of `text`, separated by commas
// and/or blanks (any letter case); empty text is the empty set. On error
// the set is unchanged and *error says why.
bool parse_results(std::string_view text, ResultSet *set, std::string *error) {
    std::vector<SPF_result_t> results;
    std::string bad;
    if (!varden_tool::read_result_list(text, ", \t", &results, &bad)) {
        *error = "unknown result " + quoted(bad) +
                 " (give pass, fail, softfail, neutral, none, temperror or permerror)";
        return false;
    }
    ResultSet parsed;
    for (SPF_result_t r : results) parsed.add(r);
    *set = parsed;
    return true;
}

}  // namespace

// Reads the scheme before the first colon, then a path or a PORT@ADDRESS pair after it. Host names
// are checked for form only; nothing is resolved here.
bool SocketSpec::parse(std::string_view value, std::string *error) {
    const std::string forms = " (give unix:PATH, inet:PORT@ADDRESS or inet6:PORT@ADDRESS)";
    // Everything is built in a local copy that replaces *this only at the end, so a refused value
    // leaves the earlier socket as it was.
    SocketSpec s;
    s.text = std::string(value);
    if (has_nul(value)) {
        *error = "the socket holds a NUL byte";
        return false;
    }
    size_t colon = value.find(':');
    // Without a colon the scheme is empty, matches no branch and ends in the "not in a known form"
    // message. For inet6:8891@[::1] the first colon gives scheme inet6 and rest 8891@[::1], so the
    // colons of the address do no harm.
    std::string_view scheme = colon == std::string_view::npos ? "" : value.substr(0, colon);
    std::string_view rest = colon == std::string_view::npos ? "" : value.substr(colon + 1);
    if (scheme == "unix" || scheme == "local") {
        // sun_path must also hold the closing NUL, so a path as long as the array is already too
        // long; with an array of 108 bytes the longest path is 107.
        if (rest.empty() || rest.size() >= sizeof(sockaddr_un{}.sun_path)) {
            *error = "path " + quoted(rest) + " is empty or longer than " +
                     std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes";
            return false;
        }
        s.kind = kUnix;
        s.path = std::string(rest);
    } else if (scheme == "inet" || scheme == "inet6") {
        size_t at = rest.find('@');
        if (at == std::string_view::npos) {
            *error = quoted(value) + " names no address: write " + std::string(scheme) +
                     ":" + std::string(rest) + (scheme == "inet" ? "@127.0.0.1" : "@[::1]");
            return false;
        }
        long number = 0;
        // read_decimal accepts 0, so port 0 needs its own test.
        if (!read_decimal(rest.substr(0, at), 65535, &number) || number == 0) {
            *error = quoted(value) + " has a bad port (give 1 to 65535)";
            return false;
        }
        std::string name(rest.substr(at + 1));
        bool bracketed = name.size() >= 2 && name.front() == '[' && name.back() == ']';
        // Brackets are removed before inet_pton, which does not accept them. The text field still
        // holds the value as it was given, brackets included.
        if (bracketed) name = name.substr(1, name.size() - 2);
        in6_addr a6;
        in_addr a4;
        bool literal = scheme == "inet" ? !bracketed && inet_pton(AF_INET, name.c_str(), &a4) == 1
                                        : inet_pton(AF_INET6, name.c_str(), &a6) == 1;
        // What is no literal may still be a host name, but never inside brackets:
        // inet6:25@[localhost] is refused and inet6:25@localhost is taken.
        if (!literal && (bracketed || !is_host_name(name))) {
            *error = quoted(value) + " has a bad address" + forms;
            return false;
        }
        s.kind = scheme == "inet" ? kInet : kInet6;
        s.host = name;
        s.port = static_cast<int>(number);
    } else {
        *error = quoted(value) + " is not in a known form" + forms;
        return false;
    }
    *this = std::move(s);
    return true;
}

// Gathers the fields that the decision needs. The first four initializers go by position, so their
// order must match the members of MtaLists.
varden_tool::MtaLists Settings::lists() const {
    varden_tool::MtaLists l{reject, defer, helo_reject, helo_defer};
    l.dry_run = dry_run;
    l.headers = headers;
    l.reply_template = reply_template;
    return l;
}

// Sets the defaults that a plain member initializer does not give: fail is refused and loopback
// clients are skipped. The error is dropped because the text is a constant of the program, not
// input.
Settings::Settings() {
    reject.add(SPF_RESULT_FAIL);
    std::string ignored;
    skip.parse(kLoopbackNetworks, &ignored);
}

// Picks the branch by the exact key and leaves the key out of *error, because parse_options puts
// the option name, or the file, line and key, in front of it.
bool apply_setting(std::string_view key, std::string_view value, Settings *settings,
                   std::string *error) {
    if (key == "socket") return settings->socket.parse(value, error);
    if (key == "user") {
        // Parsed into a local first, so the optional user stays unset, or keeps its earlier value,
        // when the lookup fails.
        RunAs r;
        if (!parse_user(value, &r, error)) return false;
        settings->user = r;
        return true;
    }
    if (key == "foreground" || key == "dry-run" || key == "fetch-ahead") {
        bool *on = key == "foreground" ? &settings->foreground
                   : key == "dry-run"  ? &settings->dry_run
                                       : &settings->fetch_ahead;
        if (varden_tool::read_switch(value, on)) return true;
        *error = "give yes or no, not " + quoted(value);
        return false;
    }
    if (key == "pidfile") {
        // An empty name is refused because an empty pidfile field already means that none is
        // written.
        if (value.empty() || has_nul(value)) {
            *error = "give the file name of the process id file";
            return false;
        }
        settings->pidfile = std::string(value);
        return true;
    }
    if (key == "reject" || key == "defer") {
        // The list given replaces the old one, so -reject=softfail also drops the default fail; to
        // keep both, write -reject=fail,softfail.
        return parse_results(value, key == "reject" ? &settings->reject : &settings->defer, error);
    }
    if (key == "helo-reject" || key == "helo-defer") {
        // A set of its own is needed because an unset HELO list falls back to the general one.
        // Assigning even an empty set ends that fallback: with -helo-reject= no HELO result is
        // refused, though -reject still holds fail.
        ResultSet set;
        if (!parse_results(value, &set, error)) return false;
        (key == "helo-reject" ? settings->helo_reject : settings->helo_defer) = set;
        return true;
    }
    if (key == "skip-helo" || key == "trusted-forwarders" || key == "skip-senders") {
        varden_tool::DomainList *list = key == "skip-helo"            ? &settings->skip_helo
                                        : key == "trusted-forwarders" ? &settings->trusted_forwarders
                                                                      : &settings->skip_senders;
        std::string bad;
        if (varden_tool::read_domain_list(value, ", \t", list, &bad)) return true;
        *error = quoted(bad) + " is not a domain name (give names such as example.org, or "
                               ".example.org for every name below it)";
        return false;
    }
    if (key == "header") {
        if (varden_tool::read_mta_headers(value, &settings->headers)) return true;
        *error = "give received-spf, authentication-results, both or none, not " + quoted(value);
        return false;
    }
    if (key == "reply-text") {
        // An empty template is accepted; of the text itself only a NUL is refused at this point.
        if (has_nul(value)) {
            *error = "the text holds a NUL byte";
            return false;
        }
        settings->reply_template = std::string(value);
        return true;
    }
    if (key == "authserv-id") {
        if (!is_token(value)) {
            *error = quoted(value) + " is not a name of at most 255 printable characters without "
                                     "blanks or ()<>@,;:\\\"/[]?=";
            return false;
        }
        settings->authserv_id = std::string(value);
        return true;
    }
    if (key == "skip") return settings->skip.parse(value, error);
    if (key == "resolver") {
        // A string_view need not end in NUL, so a temporary string supplies the C string; it lives
        // until the call has returned. The same is done for the DNS servers below.
        if (!varden_tool::read_resolver(std::string(value).c_str(), &settings->resolver)) {
            *error = "give ares or libresolv, not " + quoted(value);
            return false;
        }
        return true;
    }
    if (key == "dns-server") {
        if (value.empty() || has_nul(value)) {
            *error = "give ADDR[:PORT], not " + quoted(value);
            return false;
        }
        // Joins the value to those already gathered instead of replacing them, which is what lets
        // -dns-server be repeated.
        varden_tool::add_dns_servers(std::string(value).c_str(), &settings->dns_servers);
        return true;
    }
    if (key == "check-timeout") {
        long seconds = 0;
        // Zero is allowed here and means no time budget; 3600 passes and 3601 is refused. The
        // upper bound also makes the cast to int below lossless.
        if (!read_decimal(value, kMaxCheckTimeoutSeconds, &seconds)) {
            *error = "give whole seconds from 0 to " + std::to_string(kMaxCheckTimeoutSeconds) +
                     ", not " + quoted(value);
            return false;
        }
        settings->check_timeout_seconds = static_cast<int>(seconds);
        return true;
    }
    if (key == "max-checks") {
        long n = 0;
        // Unlike the timeout, zero is refused: the limit must leave room for at least one check.
        if (!read_decimal(value, kMaxMaxChecks, &n) || n < 1) {
            *error = "give a number from 1 to " + std::to_string(kMaxMaxChecks) + ", not " + quoted(value);
            return false;
        }
        settings->max_checks = static_cast<int>(n);
        return true;
    }
    *error = "unknown key " + quoted(key);
    return false;
}

// Works in three steps, scan, apply and cross-check, and returns at the first problem. Use
// *settings only when the outcome says run, since a stop can leave it partly filled.
ParseOutcome parse_options(int argc, char **argv, Settings *settings, FILE *out, FILE *err) {
    // Values wait here in the order given, because the file must be applied first although -c may
    // come last on the command line. Among repeated options the later one is applied later.
    std::vector<std::pair<int, std::string>> given;
    std::string config;
    optind = 0;  // a fresh scan, even when called more than once
    // Silences getopt's own messages; the ':' and '?' cases below write them to err in this
    // program's form.
    opterr = 0;
    for (;;) {
        int c = getopt_long_only(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (c == -1) break;
        switch (c) {
        case kConfig: config = optarg; break;
        // Help and version act as soon as they are met, before the file is opened or any value is
        // checked. A malformed option further left still stops the scan first.
        case kHelp: print_usage(out); return stop(0);
        case kVersion: varden_tool::put_version_block(out, "vardenmilter"); return stop(0);
        case ':':
            // The option lacking its value is the last argument scanned, so it stands just before
            // optind.
            std::fprintf(err, "vardenmilter: option %s needs a value\n", argv[optind - 1]);
            return stop(kStopStatus);
        case '?':
            std::fprintf(err, "vardenmilter: unknown option %s (see vardenmilter -help)\n",
                         quoted(argv[optind - 1]).c_str());
            return stop(kStopStatus);
        case 'f':
        // These two options take no argument, so optarg is null and must not be made into a
        // string. The word "yes" sends them through the same switch parsing as a "dry-run = yes"
        // line in the file.
        case kDryRun: given.emplace_back(c, "yes"); break;
        default: given.emplace_back(c, optarg); break;
        }
    }
    // GNU getopt moves arguments that are no options to the end while it scans, so what remains
    // from optind on is stray words.
    if (optind < argc) {
        std::fprintf(err, "vardenmilter: unexpected argument %s\n", quoted(argv[optind]).c_str());
        return stop(kStopStatus);
    }

    if (!config.empty()) {
        std::string error;
        std::vector<varden_tool::ConfigSetting> lines;
        if (!varden_tool::read_config_file(config, &lines, &error)) {
            std::fprintf(err, "vardenmilter: %s\n", error.c_str());
            return stop(kStopStatus);
        }
        for (const varden_tool::ConfigSetting &s : lines) {
            // Tested apart from apply_setting so that config, help, version and unknown names get
            // the "unknown key" message, while a bad value of a known key gets its own reason.
            bool known = is_setting_key(s.key);
            if (!known || !apply_setting(s.key, s.value, settings, &error)) {
                if (known)
                    std::fprintf(err, "vardenmilter: %s:%d: %s: %s\n", config.c_str(), s.line,
                                 s.key.c_str(), error.c_str());
                else
                    std::fprintf(err, "vardenmilter: %s:%d: unknown key %s\n", config.c_str(),
                                 s.line, quoted(s.key).c_str());
                return stop(kStopStatus);
            }
        }
    }

    for (const auto &[c, value] : given) {
        std::string error;
        if (!apply_setting(key_of(c), value, settings, &error)) {
            std::fprintf(err, "vardenmilter: -%s: %s\n", key_of(c), error.c_str());
            return stop(kStopStatus);
        }
    }
    // Checked only now because the socket may come from either the file or the command line; kNone
    // means that neither gave one.
    if (settings->socket.kind == SocketSpec::kNone) {
        std::fputs("vardenmilter: no socket given (-p unix:PATH, inet:PORT@ADDRESS or "
                   "inet6:PORT@ADDRESS)\n",
                   err);
        return stop(kStopStatus);
    }
    const varden_tool::MtaLists lists = settings->lists();
    for (SPF_result_t r : varden_tool::kRfc7208Results) {
        // A result can have only one answer. Because fail is refused by default, -defer=fail alone
        // stops here; it needs -reject= or another reject list beside it.
        if (settings->reject.contains(r) && settings->defer.contains(r)) {
            std::fprintf(err, "vardenmilter: result %s is both in -reject and in -defer\n",
                         SPF_result_rfc7208_name(r));
            return stop(kStopStatus);
        }
        // Tests the lists in effect after the fallback, not the raw options: -helo-defer=fail
        // without -helo-reject takes over fail from -reject and is refused.
        if (lists.helo_reject_list().contains(r) && lists.helo_defer_list().contains(r)) {
            std::fprintf(err, "vardenmilter: result %s is both in the HELO reject and defer lists\n",
                         SPF_result_rfc7208_name(r));
            return stop(kStopStatus);
        }
    }
    return ParseOutcome{true, 0};
}

}  // namespace vardenmilter
