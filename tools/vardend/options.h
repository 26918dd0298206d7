// vardend options: the command line and the configuration file turned into
// the daemon's configuration.
//
// What it does: reads the file --config names (key = value, every long
// option a key; tools/common/tool_config.h), then parses the command line
// with getopt_long over it, so the command line wins; resolves user and
// group names or numbers through the system databases, and prints the
// flags list (the old list, then every other option), the version, usage
// errors and lookup failures.
// Owns: nothing beyond the Config it fills; the caller owns the streams.
// Trust: the command line and the file come from the operator, but every
// value is still checked (numbers, modes, addresses) before it is used.
// Limits: --workers between 1 and kDaemonMaxWorkers; --pathmode at most
// 07777; ports 1 to 65535; --max-connections 1 to
// kDaemonMaxConnectionsLimit; --idle-timeout 0 to kDaemonMaxIdleSeconds;
// --check-timeout 0 to kDaemonMaxCheckTimeout; --client-share and
// --policy-client-share 1 to 100; --queue-wait 0 to
// kDaemonMaxQueueWaitSeconds; the file at most
// varden_tool::kConfigMaxBytes.
// Errors: a problem prints its lines to `err` (the flags list to `out`;
// a bad line of the file after "FILE:LINE: ") and the outcome says to stop
// with status 1; --version prints to `out` and stops with status 0.
#ifndef VARDEN_TOOLS_VARDEND_OPTIONS_H
#define VARDEN_TOOLS_VARDEND_OPTIONS_H

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>

#include "daemon_limits.h"
#include "policy_options.h"
#include "tool_server.h"

namespace vardend {

struct Config {
    int tcp_port = 0;  // 0: no TCP listener
    int udp_port = 0;  // 0: no UDP listener
    std::optional<std::string> path;  // UNIX-domain socket; none: no listener
    std::optional<uid_t> path_user;
    std::optional<gid_t> path_group;
    std::optional<mode_t> path_mode;
    std::optional<uid_t> set_user;
    gid_t set_user_group = 0;  // primary group of set_user
    std::optional<gid_t> set_group;
    int debug = 0;
    // The UDP and TCP listeners bind here: loopback unless the operator
    // asks for more (0.0.0.0 for every interface).
    in_addr address{htonl(INADDR_LOOPBACK)};
    int workers = 0;  // per kind of work (datagrams, connections)
    int policy_workers = 0;  // the policy service's own; 0: as many as workers
    int client_share = varden::kDaemonDefaultClientShare;  // percent of the query port's workers per peer address
    int policy_client_share = varden::kPolicyDefaultClientShare;  // percent of the policy workers per client_address
    int queue_wait = varden::kDaemonDefaultQueueWaitSeconds;  // seconds a request may wait for a worker; 0: no limit
    PolicyConfig policy;  // the Postfix policy service
    int max_connections = 0;  // open at once on the stream listeners
    int idle_timeout = 0;     // seconds; 0: connections never time out
    int metrics_port = 0;     // 0: no metrics listener
    // Time budget of one check in seconds (0: none); absent: the library's
    // default.
    std::optional<int> check_timeout;
    bool rfc7208 = false;     // checks follow RFC 7208
    // The resolver under the DNS cache, and the servers it asks (--nameserver
    // values joined; empty: resolv.conf).
    varden_tool::Resolver resolver = varden_tool::Resolver::kAres;
    std::string dns_servers;
    bool fetch_ahead = true;  // records of include and redirect targets asked ahead
};

// Parsing either yields a configuration to run with or an exit status.
struct ParseOutcome {
    bool run = false;
    int status = 0;
};

// Parses argv (getopt_long rules; the last occurrence of an option wins).
ParseOutcome parse_options(int argc, char **argv, Config &config, FILE *out, FILE *err);

// Reads a number the way atoi does (leading blanks, a sign, then decimal
// digits; anything else gives 0), clamped to the int range.
int read_number(const char *text);

// The worker count used when --workers is not given.
int default_workers();

}  // namespace vardend

#endif
