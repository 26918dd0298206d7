// vardend daemon: start-up, the dispatch loop and the two kinds of worker.
//
// What it does: creates the SPF server, opens the configured listeners,
// gives up root, then waits on the listeners and hands every datagram and
// every accepted connection to a worker, which parses the requests, runs
// the checks and sends the replies.
// Owns: the server, the listeners and the pools, all kept until the
// process ends; each job owns its datagram copy or its connection.
// Trust: datagrams and connections come from any peer that can reach the
// listeners (loopback unless --address says otherwise); their bytes go
// through the protocol module only.
// Limits: --workers datagram workers and as many connection workers at
// once; further work waits in the kernel's socket queues. Each turn of
// the dispatch loop takes at most kDaemonDatagramBatch datagrams, so a
// flood of them cannot keep connections from being accepted.
// Errors: start-up failures print their lines and give status 1; a failed
// receive, accept or send costs only that request.
#ifndef VARDEN_TOOLS_VARDEND_DAEMON_H
#define VARDEN_TOOLS_VARDEND_DAEMON_H

#include "options.h"

namespace vardend {

// Runs the daemon. Returns 1 when start-up fails; otherwise returns 0 once
// the wait on the listeners fails (worker threads may still be running).
int run_daemon(const Config &config);

}  // namespace vardend

#endif
