/*
 * query: the checks of vardenask.
 *
 * What it does: sets up the server from the control options, then runs one
 * check for the command-line data or one per data line of the batch input,
 * and prints four lines per check plus the error and debug reports; with
 * -trace the trace tree of each query after them, with -json one JSON
 * line per check instead (check_json).
 * Owns: the server, and per check the request and the main response (the
 * secondary responses until they are merged).
 * Trust: batch lines and every text from DNS may hold any bytes; texts are
 * printed with CR, LF and NUL shown as "?".
 * Limits: batch lines are read in pieces of at most 4095 bytes; with
 * -concurrency=N, at most N lines are checked or held at once.
 * Errors: set-up and query failures are reported on `out` and the run goes
 * on; usage problems and an unreadable input file stop it with 255.
 */
#ifndef VARDEN_TOOLS_VARDENASK_QUERY_H
#define VARDEN_TOOLS_VARDENASK_QUERY_H

#include <stdio.h>

#include "options.h"

namespace vardenask {

// Runs the whole program after option parsing; returns the exit status.
// options->data is written to: recipient lists are cut in place.
int run_queries(Options *options, FILE *out, FILE *err);

}  // namespace vardenask

#endif /* VARDEN_TOOLS_VARDENASK_QUERY_H */
