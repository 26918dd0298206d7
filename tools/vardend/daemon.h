// vardend daemon: start-up, the key=value protocol's handlers, signals and
// the stop.
//
// What it does: starts in steps, each saying what failed: makes the SPF
// servers (every setting checked), opens the configured listeners, raises
// the open-file limit, gives up root, starts the log queue, the worker
// pools and the loop, and hands the loop the listeners. Then it runs the
// connection layer (connections.h): every datagram goes to a datagram
// worker, every complete request of a connection to a connection worker,
// which runs the check and gives the reply. The console lines go through the log queue,
// the counters to the metrics listener. SIGTERM and SIGINT stop the loop
// (running checks finish), SIGHUP is ignored.
// Owns: the daemon's state (the servers, the listeners, the pools, the
// loop and the log), kept until the process ends, even after a failed
// start-up; each job owns its datagram copy or request.
// Trust: datagrams and connections come from any peer that can reach the
// listeners (loopback unless --address says otherwise); their bytes go
// through the protocol module only.
// Limits: --workers datagram workers and as many connection workers at
// once; further datagrams wait in the kernel's socket queue. Each turn of
// the dispatch loop takes at most kDaemonDatagramBatch datagrams, so a
// flood of them cannot keep connections from being served. A datagram
// over kDaemonDatagramMax bytes is refused; the stop waits at most
// kDaemonShutdownGraceMs for running checks.
// Errors: start-up failures print their lines (the call that failed, then
// what could not be made or opened) and give status 1; a failed receive,
// accept or send costs only that request.
// Threads: run_daemon runs on the main thread, which builds the daemon's
// state, sets the library's report hooks before any worker starts, and
// then runs the loop; the workers and the metrics thread use that state
// (the objects in it that change lock or count atomically themselves)
// until the process ends. The stop signals' handler touches only an atomic
// pointer to the loop and a sig_atomic_t flag.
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
