/*
 * vardenask: SPF checks from the command line or from a batch of lines.
 *
 * What it does: parse the options, run the checks, exit with the status.
 * Owns: nothing beyond what query.cc owns.
 * Trust: arguments and input lines come from the user.
 * Limits: see options.h and query.h.
 * Errors: the exit status is 255 for usage problems, else the numeric SPF
 * result of the last check.
 */
#include <stdio.h>

#include "options.h"
#include "query.h"

int main(int argc, char **argv) {
    vardenask::Options options;
    vardenask::ParseOutcome parsed = vardenask::parse_options(argc, argv, &options, stderr);
    if (!parsed.run) return parsed.status;
    return vardenask::run_queries(&options, stdout, stderr);
}
