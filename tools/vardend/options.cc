// vardend options: see options.h for the contract.
#include "options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "daemon_limits.h"
#include "tool_config.h"
#include "tool_input.h"
#include "tool_lists.h"
#include "tool_print.h"

namespace vardend {
namespace {

// A colon after a letter means that it takes an argument. Options without a letter have codes from
// 256 up, beyond any character, and so cannot clash with these.
constexpr const char kShortOptions[] = "d:t:p:f:x:y:m:u:g:h:a:w:";

// Options without a letter.
// (policy_options.h numbers its own from 0x200.)
enum { kMaxConnections = 256, kIdleTimeout, kMetricsPort, kCheckTimeout, kRfc7208, kConfig, kVersion,
       kPolicyWorkers, kResolver, kNameserver, kClientShare, kPolicyClientShare, kQueueWait, kFetchAhead };

const option kLongOptions[] = {
    {"debug", required_argument, nullptr, 'd'},
    {"tcpport", required_argument, nullptr, 't'},
    {"udpport", required_argument, nullptr, 'p'},
    {"path", required_argument, nullptr, 'f'},
    {"pathuser", required_argument, nullptr, 'x'},
    {"pathgroup", required_argument, nullptr, 'y'},
    {"pathmode", required_argument, nullptr, 'm'},
    {"setuser", required_argument, nullptr, 'u'},
    {"setgroup", required_argument, nullptr, 'g'},
    {"help", no_argument, nullptr, 'h'},
    {"address", required_argument, nullptr, 'a'},
    {"workers", required_argument, nullptr, 'w'},
    {"policy-workers", required_argument, nullptr, kPolicyWorkers},
    {"client-share", required_argument, nullptr, kClientShare},
    {"policy-client-share", required_argument, nullptr, kPolicyClientShare},
    {"queue-wait", required_argument, nullptr, kQueueWait},
    {"max-connections", required_argument, nullptr, kMaxConnections},
    {"idle-timeout", required_argument, nullptr, kIdleTimeout},
    {"metrics-port", required_argument, nullptr, kMetricsPort},
    {"check-timeout", required_argument, nullptr, kCheckTimeout},
    {"rfc7208", no_argument, nullptr, kRfc7208},
    {"config", required_argument, nullptr, kConfig},
    {"version", no_argument, nullptr, kVersion},
    {"resolver", required_argument, nullptr, kResolver},
    {"nameserver", required_argument, nullptr, kNameserver},
    {"fetch-ahead", required_argument, nullptr, kFetchAhead},
    {nullptr, 0, nullptr, 0},
};

// The flags list of old, then every other option, one per line in the
// same form (vardend(8) says what each does).
void print_flags(FILE *out, const option *long_options) {
    static const char *const kListed[] = {"tcpport",  "udpport",  "path",     "pathuser", "pathgroup",
                                          "pathmode", "setuser", "setgroup", "help"};
    std::fputs("Flags\n", out);
    for (const char *name : kListed) std::fprintf(out, "\t-%s\n", name);
    for (const option *o = long_options; o->name != nullptr; ++o) {
        bool listed = false;
        for (const char *name : kListed) listed = listed || std::strcmp(name, o->name) == 0;
        if (!listed) std::fprintf(out, "\t-%s\n", o->name);
    }
}

// A result with run false makes main() return the status without starting the daemon.
ParseOutcome stop(int status) { return ParseOutcome{false, status}; }

// A user given by number (first character a digit) or by name.
const passwd *find_user(const char *value) {
    // "1000" is looked up as a user id, "mail" as a name; a name that starts with a digit can
    // therefore not be found by name. The entry returned belongs to the C library and may be
    // overwritten by the next lookup, so callers copy the ids out at once.
    if (std::isdigit(static_cast<unsigned char>(value[0])))
        return getpwuid(static_cast<uid_t>(read_number(value)));
    return getpwnam(value);
}

const group *find_group(const char *value) {
    // Follows the same rule as find_user(), and its result is just as short-lived.
    if (std::isdigit(static_cast<unsigned char>(value[0])))
        return getgrgid(static_cast<gid_t>(read_number(value)));
    return getgrnam(value);
}

// An octal file mode as operators write it (660, 0660, 2750).
std::optional<mode_t> read_mode(const char *text) {
    // An empty text would otherwise pass through the loop untouched and be taken as mode 0.
    if (*text == '\0') return std::nullopt;
    unsigned long mode = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '7') return std::nullopt;
        // "660" goes 6, 54, 432, which is octal 0660; a leading zero changes nothing.
        mode = mode * 8 + static_cast<unsigned long>(*c - '0');
        // Checked after each digit, so a long row of digits is refused before the value can
        // overflow. The limit leaves room for the set-user-ID, set-group-ID and sticky bits.
        if (mode > 07777) return std::nullopt;
    }
    return static_cast<mode_t>(mode);
}

// The options that take a count (decimal digits only, within low..high)
// and the words of their refusal: "Invalid <what> <value>: give <give>
// <high><unit>". A port that would wrap, or a word, must not silently open
// another port or none at all.
struct CountOption {
    int code;
    int low, high;
    const char *what, *give, *unit;
    void (*set)(Config &config, int value);
};

const CountOption kCountOptions[] = {
    {'t', 1, 65535, "port", "1 to", "", [](Config &c, int n) { c.tcp_port = n; }},
    {'p', 1, 65535, "port", "1 to", "", [](Config &c, int n) { c.udp_port = n; }},
    {kMetricsPort, 1, 65535, "port", "1 to", "", [](Config &c, int n) { c.metrics_port = n; }},
    {'w', 1, varden::kDaemonMaxWorkers, "number of workers", "1 to", "",
     [](Config &c, int n) { c.workers = n; }},
    {kPolicyWorkers, 1, varden::kDaemonMaxWorkers, "number of workers", "1 to", "",
     [](Config &c, int n) { c.policy_workers = n; }},
    {kClientShare, 1, 100, "client share", "1 to", " percent", [](Config &c, int n) { c.client_share = n; }},
    {kPolicyClientShare, 1, 100, "client share", "1 to", " percent",
     [](Config &c, int n) { c.policy_client_share = n; }},
    {kQueueWait, 0, varden::kDaemonMaxQueueWaitSeconds, "queue wait", "whole seconds from 0 (no limit) to", "",
     [](Config &c, int n) { c.queue_wait = n; }},
    {kMaxConnections, 1, varden::kDaemonMaxConnectionsLimit, "number of connections", "1 to", "",
     [](Config &c, int n) { c.max_connections = n; }},
    {kCheckTimeout, 0, varden::kDaemonMaxCheckTimeout, "check time-out", "whole seconds from 0 (no limit) to", "",
     [](Config &c, int n) { c.check_timeout = n; }},
    {kIdleTimeout, 0, varden::kDaemonMaxIdleSeconds, "idle time-out", "0 to", " seconds",
     [](Config &c, int n) { c.idle_timeout = n; }},
};

const CountOption *find_count_option(int code) {
    for (const CountOption &o : kCountOptions)
        if (o.code == code) return &o;
    return nullptr;
}

// Sets a count option; false after printing why the value is refused.
bool set_count(const CountOption &o, const char *text, Config &config, FILE *err) {
    auto n = varden_tool::read_count(text, o.low, o.high);
    if (!n) {
        std::fprintf(err, "Invalid %s %s: give %s %d%s\n", o.what, text, o.give, o.high, o.unit);
        return false;
    }
    o.set(config, *n);
    return true;
}

}  // namespace

int read_number(const char *text) { return varden_tool::parse_int(text); }

int default_workers() {
    // Checks wait on DNS far more than they compute, so several workers per
    // core keep the cores busy.
    unsigned cores = std::thread::hardware_concurrency();
    // The library returns 0 when it cannot tell the number of cores.
    if (cores == 0) cores = 2;
    // One core gives the minimum of 16, four cores give 32, and 64 cores are held at 256.
    return static_cast<int>(std::clamp(cores * 8u, 16u, 256u));
}

namespace {

// The long options: the daemon's own, then the policy service's.
std::vector<option> all_long_options() {
    std::vector<option> long_options(std::begin(kLongOptions), std::end(kLongOptions) - 1);
    long_options.insert(long_options.end(), kPolicyLongOptions,
                        kPolicyLongOptions + kPolicyLongOptionCount);
    long_options.push_back({nullptr, 0, nullptr, 0});
    return long_options;
}

// Applies one setting, by option code; `value` is the option's (null for a
// switch, which then goes on). False after printing why it is refused.
bool apply_option(int c, const char *value, Config &config, FILE *err) {
    if (is_policy_option(c)) return apply_policy_option(c, value, config.policy, err);
    if (const CountOption *count = find_count_option(c)) return set_count(*count, value, config, err);
    switch (c) {
    case 'd': config.debug = read_number(value); return true;
    case 'f':
        // An empty name would make an abstract socket, which file
        // permissions do not guard.
        if (*value == '\0') {
            std::fputs("Invalid socket path: give the name of a file\n", err);
            return false;
        }
        config.path = value;
        return true;
    case 'x':
    case 'u': {
        const passwd *pw = find_user(value);
        if (pw == nullptr) {
            std::fprintf(err, "Failed to find user %s\n", value);
            std::fputs("Unknown user\n", err);
            return false;
        }
        if (c == 'x') {
            config.path_user = pw->pw_uid;
        } else {
            config.set_user = pw->pw_uid;
            config.set_user_group = pw->pw_gid;
        }
        return true;
    }
    case 'y':
    case 'g': {
        const group *gr = find_group(value);
        if (gr == nullptr) {
            std::fprintf(err, "Failed to find user %s\n", value);
            std::fputs("Unknown group\n", err);
            return false;
        }
        (c == 'y' ? config.path_group : config.set_group) = gr->gr_gid;
        return true;
    }
    case 'm': {
        auto mode = read_mode(value);
        if (!mode) {
            std::fprintf(err, "Invalid mode %s: give an octal mode such as 660\n", value);
            return false;
        }
        config.path_mode = *mode;
        return true;
    }
    case 'a':
        if (inet_pton(AF_INET, value, &config.address) != 1) {
            std::fprintf(err, "Invalid address %s: give an IPv4 address such as 127.0.0.1\n",
                         value);
            return false;
        }
        return true;
    case kRfc7208: config.rfc7208 = true; return true;
    case kResolver:
        if (!varden_tool::read_resolver(value, &config.resolver)) {
            std::fprintf(err, "Invalid resolver %s: give ares or libresolv\n", value);
            return false;
        }
        return true;
    case kNameserver: varden_tool::add_dns_servers(value, &config.dns_servers); return true;
    case kFetchAhead:
        if (!varden_tool::read_switch(value, &config.fetch_ahead)) {
            std::fprintf(err, "Invalid fetch-ahead %s: give yes or no\n", value);
            return false;
        }
        return true;
    default: return false;
    }
}

// Whether `c` is the code of an option that carries a setting.
bool sets_something(const option *long_options, int c) {
    if (c == kConfig || c == 'h' || c == kVersion) return false;
    for (const option *o = long_options; o->name != nullptr; ++o)
        if (o->val == c) return true;
    return false;
}

// A switch written "no" in the file: the switch stays off.
void switch_off(int c, Config &config) {
    if (c == kRfc7208) config.rfc7208 = false;
    if (c == kOptPolicyStdio) config.policy.stdio = false;
    if (c == kOptPolicyDryRun) config.policy.settings.dry_run = false;
    if (c == kOptPolicySyslog) config.policy.syslog = false;
}

// The value of the last --config on the command line (any unique prefix
// of the name); empty when none. Nothing is printed: the real scan that
// follows reports the command line's mistakes.
std::string config_file_named(int argc, char **argv, const option *long_options) {
    std::string path;
    int saved_opterr = opterr;
    opterr = 0;
    optind = 0;
    for (;;) {
        int c = getopt_long(argc, argv, kShortOptions, long_options, nullptr);
        if (c == -1) break;
        if (c == kConfig) path = optarg;
    }
    opterr = saved_opterr;
    return path;
}

// Applies the settings of the file at `path`; false after printing the
// file, the line and the problem.
bool apply_config_file(const std::string &path, const option *long_options, Config &config,
                       FILE *err) {
    std::vector<varden_tool::ConfigSetting> settings;
    std::string message;
    if (!varden_tool::read_config_file(path, &settings, &message)) {
        std::fprintf(err, "%s\n", message.c_str());
        return false;
    }
    for (const varden_tool::ConfigSetting &s : settings) {
        const std::string place = varden_tool::config_place(path, s);
        const option *o = varden_tool::find_long_option(long_options, s.key);
        if (o == nullptr || o->val == kConfig || o->val == 'h' || o->val == kVersion) {
            std::fprintf(err, "%sunknown key %s\n", place.c_str(), s.key.c_str());
            return false;
        }
        if (o->has_arg == no_argument) {
            bool on = false;
            if (!varden_tool::read_switch(s.value, &on)) {
                std::fprintf(err, "%s%s: give yes or no, not %s\n", place.c_str(), o->name,
                             s.value.c_str());
                return false;
            }
            if (!on) {
                switch_off(o->val, config);
                continue;
            }
        }
        // The option's own message, after the place it comes from.
        char *text = nullptr;
        size_t length = 0;
        FILE *why = open_memstream(&text, &length);
        bool ok = why != nullptr &&
                  apply_option(o->val, o->has_arg == no_argument ? nullptr : s.value.c_str(),
                               config, why);
        if (why != nullptr) std::fclose(why);
        if (!ok) std::fprintf(err, "%s%s", place.c_str(), text != nullptr ? text : "\n");
        std::free(text);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

ParseOutcome parse_options(int argc, char **argv, Config &config, FILE *out, FILE *err) {
    config.workers = default_workers();
    const std::vector<option> long_options = all_long_options();
    config.max_connections = varden::kDaemonDefaultMaxConnections;
    config.idle_timeout = varden::kDaemonDefaultIdleSeconds;
    // The file first: every option on the command line wins over it.
    const std::string file = config_file_named(argc, argv, long_options.data());
    if (!file.empty() && !apply_config_file(file, long_options.data(), config, err)) return stop(1);
    optind = 0;  // a fresh scan, even when called more than once
    for (;;) {
        int index = 0;
        int c = getopt_long(argc, argv, kShortOptions, long_options.data(), &index);
        if (c == -1) break;
        switch (c) {
        case kConfig: break;  // read above
        case 'h':
            print_flags(out, long_options.data());
            std::fputs("\n", err);
            return stop(1);
        case kVersion: varden_tool::put_version_block(out, "vardend"); return stop(0);
        case '?':
            print_flags(out, long_options.data());
            std::fputs("Invalid argument\n", err);
            return stop(1);
        default:
            if (sets_something(long_options.data(), c)) {
                if (!apply_option(c, optarg, config, err)) return stop(1);
                break;
            }
            std::fprintf(err, "Error: getopt returned character code 0%o ??\n",
                         static_cast<unsigned>(c));
            std::fputs("WHAT?\n", err);
            return stop(1);
        }
    }
    bool other_listeners = config.tcp_port != 0 || config.udp_port != 0 || config.path;
    if (!check_policy_config(config.policy, other_listeners, err)) return stop(1);
    return ParseOutcome{true, 0};
}

}  // namespace vardend
