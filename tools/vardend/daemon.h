// vardend daemon: start-up, the key=value protocol's handlers, signals and
// the stop.
//
// What it does: creates the SPF server, opens the configured listeners,
// raises the open-file limit, gives up root, then runs the connection
// layer (connections.h): every datagram goes to a datagram worker, every
// complete request of a connection to a connection worker, which runs the
// check and gives the reply. The console lines go through the log queue,
// the counters to the metrics listener. SIGTERM and SIGINT stop the loop
// (running checks finish), SIGHUP is ignored.
// Owns: the server, the listeners, the pools, the loop and the log, all
// kept until the process ends; each job owns its datagram copy or request.
// Trust: datagrams and connections come from any peer that can reach the
// listeners (loopback unless --address says otherwise); their bytes go
// through the protocol module only.
// Limits: --workers datagram workers and as many connection workers at
// once; further datagrams wait in the kernel's socket queue. Each turn of
// the dispatch loop takes at most kDaemonDatagramBatch datagrams, so a
// flood of them cannot keep connections from being served. A datagram
// over kDaemonDatagramMax bytes is refused; the stop waits at most
// kDaemonShutdownGraceMs for running checks.
// Errors: start-up failures print their lines and give status 1; a failed
// receive, accept or send costs only that request.
#ifndef VARDEN_TOOLS_VARDEND_DAEMON_H
#define VARDEN_TOOLS_VARDEND_DAEMON_H

#include "options.h"

namespace vardend {

// Runs the daemon. Returns 1 when start-up fails; otherwise returns 0 once
// a signal stopped it or the wait on the listeners failed (worker threads
// may still be running: the caller ends the process at once).
int run_daemon(const Config &config);

}  // namespace vardend

#endif
