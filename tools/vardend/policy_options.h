// vardend policy options: the command-line options of the Postfix policy
// service.
//
// What it does: reads --policy-port, --policy-path, --policy-stdio,
// --policy-reject, --policy-defer, --policy-helo-reject,
// --policy-helo-defer, --policy-skip, --policy-skip-helo,
// --policy-trusted-forwarders, --policy-skip-senders, --policy-dry-run,
// --policy-header, --policy-reply-text, --policy-syslog, --policy-state
// and --authserv-id into a PolicyConfig, and checks the whole once
// parsing is done. The option parser (options.cc) hands these options over by code.
// Owns: nothing beyond the PolicyConfig it fills.
// Trust: the command line comes from the operator; each value is still
// checked (result names, networks, states, the authserv-id's characters,
// which end up in a header).
// Limits: ports 1 to 65535.
// Errors: a bad value prints one line to `err` saying what is wrong and
// what to give; the caller then stops with status 1.
#ifndef VARDEN_TOOLS_VARDEND_POLICY_OPTIONS_H
#define VARDEN_TOOLS_VARDEND_POLICY_OPTIONS_H

#include <getopt.h>

#include <cstdio>
#include <optional>
#include <string>

#include "policy_decision.h"

namespace vardend {

struct PolicyConfig {
    int port = 0;                     // TCP listener on the daemon's address; 0: none
    std::optional<std::string> path;  // UNIX-domain listener; none: no such listener
    bool stdio = false;               // one connection on standard input and output
    PolicySettings settings = PolicySettings::defaults();
    std::optional<std::string> authserv_id;  // also sets settings.auth_results
    bool syslog = false;  // decision lines to syslog (facility mail), not standard error
    bool any_listener() const { return port != 0 || path || stdio; }
};

// Option codes, beyond every character the short options use.
enum PolicyOptionCode {
    kOptPolicyPort = 0x200,
    kOptPolicyPath,
    kOptPolicyStdio,
    kOptPolicyReject,
    kOptPolicyDefer,
    kOptPolicySkip,
    kOptPolicyState,
    kOptAuthservId,
    kOptPolicyHeloReject,
    kOptPolicyHeloDefer,
    kOptPolicySkipHelo,
    kOptPolicyTrustedForwarders,
    kOptPolicySkipSenders,
    kOptPolicyDryRun,
    kOptPolicyHeader,
    kOptPolicyReplyText,
    kOptPolicySyslog,
};

// getopt_long entries of the policy options (no terminating entry).
extern const option kPolicyLongOptions[];
extern const size_t kPolicyLongOptionCount;

bool is_policy_option(int code);
// Applies one option; false after printing why the value is refused.
bool apply_policy_option(int code, const char *value, PolicyConfig &config, FILE *err);
// Checks the options together; `other_listeners` tells whether a UDP, TCP
// or UNIX-domain listener of the query protocol is configured.
bool check_policy_config(const PolicyConfig &config, bool other_listeners, FILE *err);

}  // namespace vardend

#endif
