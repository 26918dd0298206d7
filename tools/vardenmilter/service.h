/*
 * service: vardenmilter's life as a process.
 *
 * What it does: makes the SPF server (RFC 7208 mode, the time budget, the
 * authserv-id), opens the milter socket, drops to the configured user,
 * detaches unless asked to stay in the foreground, writes the pid file,
 * hands the socket to libmilter until it stops (SIGTERM, SIGINT, SIGHUP),
 * and cleans up.
 * Owns: the server, the pid file, and the socket file of a unix socket.
 * Trust: the settings come from the operator and are checked by options.
 * A unix socket path that exists and is not a socket, or that a live
 * process still answers on, is never removed.
 * Errors: every start-up failure is one line on standard error (before
 * detaching: the terminal or the service manager sees it) and status 1.
 */
#ifndef VARDEN_TOOLS_VARDENMILTER_SERVICE_H
#define VARDEN_TOOLS_VARDENMILTER_SERVICE_H

#include "options.h"

namespace vardenmilter {

// Runs the milter; returns the exit status.
int run_service(const Settings &settings);

}  // namespace vardenmilter

#endif
