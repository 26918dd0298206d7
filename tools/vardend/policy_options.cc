// vardend policy options: see policy_options.h for the contract.
#include "policy_options.h"

#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

#include "tool_lists.h"

namespace vardend {
namespace {

// Used only in the error message; the parsing itself is done by read_result_list.
const char kResultList[] = "pass, fail, softfail, neutral, none, temperror, permerror";

// Replaces the whole set, defaults included: "--policy-reject softfail" stops rejecting "fail". On
// a bad name `out` is left as it was.
bool read_results(const char *option, const char *value, std::set<std::string> &out, FILE *err) {
    std::vector<SPF_result_t> results;
    std::string bad;
    if (!varden_tool::read_result_list(value, ",", &results, &bad)) {
        for (char &c : bad) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::fprintf(err, "Invalid result %s in --%s: give a list of %s\n", bad.c_str(), option,
                     kResultList);
        return false;
    }
    out.clear();
    // LibraryChecker::run names its results with the same function, so the decider's lookups
    // compare equal spellings. Repeated names collapse in the set.
    for (SPF_result_t r : results) out.insert(SPF_result_rfc7208_name(r));
    return true;
}

bool read_domains(const char *option, const char *value, varden_tool::DomainList &out, FILE *err) {
    std::string bad;
    if (!varden_tool::read_domain_list(value, ", \t", &out, &bad)) {
        std::fprintf(err, "Invalid name %s in --%s: give domain names, or .example.org for every "
                          "name below it\n",
                     bad.c_str(), option);
        return false;
    }
    return true;
}

// An authserv-id goes into every Authentication-Results header: a name
// made of letters, digits, '.', '-' and '_' cannot break it.
bool valid_authserv_id(const char *value) {
    // 255 characters are accepted, 256 are not.
    if (*value == '\0' || std::strlen(value) > 255) return false;
    // std::strchr would also find the terminating NUL, but the loop ends before *c can be one.
    // Spaces, semicolons and line breaks are all refused.
    for (const char *c = value; *c != '\0'; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c)) && std::strchr(".-_", *c) == nullptr)
            return false;
    return true;
}

}  // namespace

// Every name starts with "policy-" or "authserv": none is a prefix of a
// name the daemon had before, so every abbreviation of those still works.
const option kPolicyLongOptions[] = {
    {"policy-port", required_argument, nullptr, kOptPolicyPort},
    {"policy-path", required_argument, nullptr, kOptPolicyPath},
    {"policy-stdio", no_argument, nullptr, kOptPolicyStdio},
    {"policy-reject", required_argument, nullptr, kOptPolicyReject},
    {"policy-defer", required_argument, nullptr, kOptPolicyDefer},
    {"policy-skip", required_argument, nullptr, kOptPolicySkip},
    {"policy-state", required_argument, nullptr, kOptPolicyState},
    {"authserv-id", required_argument, nullptr, kOptAuthservId},
    {"policy-helo-reject", required_argument, nullptr, kOptPolicyHeloReject},
    {"policy-helo-defer", required_argument, nullptr, kOptPolicyHeloDefer},
    {"policy-skip-helo", required_argument, nullptr, kOptPolicySkipHelo},
    {"policy-trusted-forwarders", required_argument, nullptr, kOptPolicyTrustedForwarders},
    {"policy-skip-senders", required_argument, nullptr, kOptPolicySkipSenders},
    {"policy-dry-run", no_argument, nullptr, kOptPolicyDryRun},
    {"policy-header", required_argument, nullptr, kOptPolicyHeader},
    {"policy-reply-text", required_argument, nullptr, kOptPolicyReplyText},
    {"policy-syslog", no_argument, nullptr, kOptPolicySyslog},
};
// The table has no all-zero last entry, which getopt_long needs to find the end, so users must go
// by this count and add the terminator themselves.
const size_t kPolicyLongOptionCount = sizeof kPolicyLongOptions / sizeof kPolicyLongOptions[0];

bool is_policy_option(int code) { return code >= kOptPolicyPort && code <= kOptPolicySyslog; }

bool apply_policy_option(int code, const char *value, PolicyConfig &config, FILE *err) {
    switch (code) {
    case kOptPolicyPort: {
        long port = 0;
        if (!varden_tool::read_decimal(value, 5, 65535, &port) || port == 0) {
            std::fprintf(err, "Invalid port %s in --policy-port: give 1 to 65535\n", value);
            return false;
        }
        config.port = static_cast<int>(port);
        return true;
    }
    case kOptPolicyPath:
        if (*value == '\0') {
            std::fprintf(err, "Empty path in --policy-path: give the socket's file name\n");
            return false;
        }
        config.path = value;
        return true;
    case kOptPolicyStdio:
        config.stdio = true;
        return true;
    case kOptPolicyReject:
        return read_results("policy-reject", value, config.settings.reject, err);
    case kOptPolicyDefer:
        return read_results("policy-defer", value, config.settings.defer, err);
    case kOptPolicyHeloReject:
    case kOptPolicyHeloDefer: {
        const bool reject = code == kOptPolicyHeloReject;
        std::set<std::string> results;
        if (!read_results(reject ? "policy-helo-reject" : "policy-helo-defer", value, results, err))
            return false;
        (reject ? config.settings.helo_reject : config.settings.helo_defer) = results;
        return true;
    }
    case kOptPolicySkipHelo: return read_domains("policy-skip-helo", value, config.settings.skip_helo, err);
    case kOptPolicyTrustedForwarders:
        return read_domains("policy-trusted-forwarders", value, config.settings.trusted_forwarders, err);
    case kOptPolicySkipSenders:
        return read_domains("policy-skip-senders", value, config.settings.skip_senders, err);
    case kOptPolicyDryRun: config.settings.dry_run = true; return true;
    case kOptPolicySyslog: config.syslog = true; return true;
    case kOptPolicyHeader: {
        varden_tool::MtaHeaders headers;
        if (!varden_tool::read_mta_headers(value, &headers)) {
            std::fprintf(err, "Invalid header %s in --policy-header: give received-spf, "
                              "authentication-results, both or none\n",
                         value);
            return false;
        }
        config.settings.headers = headers;
        return true;
    }
    case kOptPolicyReplyText:
        config.settings.reply_template = value;
        return true;
    case kOptPolicySkip:
        config.settings.skip.clear();
        for (std::string_view item : varden_tool::list_items(value, ",")) {
            auto network = parse_policy_network(std::string(item));
            if (!network) {
                std::fprintf(err,
                             "Invalid network %s in --policy-skip: give addresses or networks "
                             "such as 127.0.0.0/8,::1\n",
                             std::string(item).c_str());
                return false;
            }
            config.settings.skip.push_back(*network);
        }
        return true;
    case kOptPolicyState: {
        std::string state = value;
        for (char &c : state) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (state != "MAIL" && state != "RCPT" && state != "DATA") {
            std::fprintf(err, "Invalid state %s in --policy-state: give MAIL, RCPT or DATA\n", value);
            return false;
        }
        config.settings.state = state;
        return true;
    }
    case kOptAuthservId:
        if (!valid_authserv_id(value)) {
            std::fprintf(err,
                         "Invalid name %s in --authserv-id: give a host name such as mx.example.org\n",
                         value);
            return false;
        }
        config.authserv_id = value;
        config.settings.auth_results = true;
        return true;
    default:
        return false;
    }
}

bool check_policy_config(const PolicyConfig &config, bool other_listeners, FILE *err) {
    for (const auto &r : config.settings.reject) {
        if (config.settings.defer.count(r)) {
            std::fprintf(err, "Result %s is in both --policy-reject and --policy-defer\n", r.c_str());
            return false;
        }
    }
    const std::set<std::string> &helo_reject = config.settings.helo_reject.value_or(config.settings.reject);
    const std::set<std::string> &helo_defer = config.settings.helo_defer.value_or(config.settings.defer);
    for (const auto &r : helo_reject) {
        if (helo_defer.count(r)) {
            std::fprintf(err, "Result %s is in both the HELO reject and defer lists "
                              "(--policy-helo-reject, --policy-helo-defer)\n",
                         r.c_str());
            return false;
        }
    }
    if (config.stdio && (other_listeners || config.port != 0 || config.path)) {
        std::fprintf(err, "--policy-stdio serves standard input alone: give no other listener\n");
        return false;
    }
    return true;
}

}  // namespace vardend
