// vardend options: see options.h for the contract.
#include "options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <vector>

#include "daemon_limits.h"
#include "tool_input.h"
#include "tool_lists.h"

namespace vardend {
namespace {

constexpr const char kShortOptions[] = "d:t:p:f:x:y:m:u:g:h:a:w:";

// Options without a letter.
// (policy_options.h numbers its own from 0x200.)
enum { kMaxConnections = 256, kIdleTimeout, kMetricsPort, kCheckTimeout, kRfc7208 };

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
    {"max-connections", required_argument, nullptr, kMaxConnections},
    {"idle-timeout", required_argument, nullptr, kIdleTimeout},
    {"metrics-port", required_argument, nullptr, kMetricsPort},
    {"check-timeout", required_argument, nullptr, kCheckTimeout},
    {"rfc7208", no_argument, nullptr, kRfc7208},
    {nullptr, 0, nullptr, 0},
};

void print_flags(FILE *out) {
    std::fputs("Flags\n"
               "\t-tcpport\n"
               "\t-udpport\n"
               "\t-path\n"
               "\t-pathuser\n"
               "\t-pathgroup\n"
               "\t-pathmode\n"
               "\t-setuser\n"
               "\t-setgroup\n"
               "\t-help\n",
               out);
}

ParseOutcome stop(int status) { return ParseOutcome{false, status}; }

// A user given by number (first character a digit) or by name.
const passwd *find_user(const char *value) {
    if (std::isdigit(static_cast<unsigned char>(value[0])))
        return getpwuid(static_cast<uid_t>(read_number(value)));
    return getpwnam(value);
}

const group *find_group(const char *value) {
    if (std::isdigit(static_cast<unsigned char>(value[0])))
        return getgrgid(static_cast<gid_t>(read_number(value)));
    return getgrnam(value);
}

// An octal file mode as operators write it (660, 0660, 2750).
std::optional<mode_t> read_mode(const char *text) {
    if (*text == '\0') return std::nullopt;
    unsigned long mode = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '7') return std::nullopt;
        mode = mode * 8 + static_cast<unsigned long>(*c - '0');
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
    if (cores == 0) cores = 2;
    return static_cast<int>(std::clamp(cores * 8u, 16u, 256u));
}

ParseOutcome parse_options(int argc, char **argv, Config &config, FILE *out, FILE *err) {
    config.workers = default_workers();
    // The policy service's options come from its own module.
    std::vector<option> long_options(std::begin(kLongOptions), std::end(kLongOptions) - 1);
    long_options.insert(long_options.end(), kPolicyLongOptions,
                        kPolicyLongOptions + kPolicyLongOptionCount);
    long_options.push_back({nullptr, 0, nullptr, 0});
    config.max_connections = varden::kDaemonDefaultMaxConnections;
    config.idle_timeout = varden::kDaemonDefaultIdleSeconds;
    optind = 0;  // a fresh scan, even when called more than once
    for (;;) {
        int index = 0;
        int c = getopt_long(argc, argv, kShortOptions, long_options.data(), &index);
        if (c == -1) break;
        if (is_policy_option(c)) {
            if (!apply_policy_option(c, optarg, config.policy, err)) return stop(1);
            continue;
        }
        if (const CountOption *count = find_count_option(c)) {
            if (!set_count(*count, optarg, config, err)) return stop(1);
            continue;
        }
        switch (c) {
        case 'd': config.debug = read_number(optarg); break;
        case 'f':
            // An empty name would make an abstract socket, which file
            // permissions do not guard.
            if (*optarg == '\0') {
                std::fputs("Invalid socket path: give the name of a file\n", err);
                return stop(1);
            }
            config.path = optarg;
            break;
        case 'x':
        case 'u': {
            const passwd *pw = find_user(optarg);
            if (pw == nullptr) {
                std::fprintf(err, "Failed to find user %s\n", optarg);
                std::fputs("Unknown user\n", err);
                return stop(1);
            }
            if (c == 'x') {
                config.path_user = pw->pw_uid;
            } else {
                config.set_user = pw->pw_uid;
                config.set_user_group = pw->pw_gid;
            }
            break;
        }
        case 'y':
        case 'g': {
            const group *gr = find_group(optarg);
            if (gr == nullptr) {
                std::fprintf(err, "Failed to find user %s\n", optarg);
                std::fputs("Unknown group\n", err);
                return stop(1);
            }
            (c == 'y' ? config.path_group : config.set_group) = gr->gr_gid;
            break;
        }
        case 'm': {
            auto mode = read_mode(optarg);
            if (!mode) {
                std::fprintf(err, "Invalid mode %s: give an octal mode such as 660\n", optarg);
                return stop(1);
            }
            config.path_mode = *mode;
            break;
        }
        case 'a':
            if (inet_pton(AF_INET, optarg, &config.address) != 1) {
                std::fprintf(err, "Invalid address %s: give an IPv4 address such as 127.0.0.1\n",
                             optarg);
                return stop(1);
            }
            break;
        case kRfc7208: config.rfc7208 = true; break;
        case 'h':
            print_flags(out);
            std::fputs("\n", err);
            return stop(1);
        case '?':
            print_flags(out);
            std::fputs("Invalid argument\n", err);
            return stop(1);
        default:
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
