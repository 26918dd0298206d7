/*
 * vardenprobe: tries out the record compiler from the command line.
 *
 * What it does: read the command word, run it, exit with its status.
 * Owns: nothing beyond what probe.cc owns.
 * Trust: the argument comes from the user.
 * Limits: see probe.h.
 * Errors: 1 for usage and failed lookups, 0 for version, else the
 * compiler's code.
 */
#include "options.h"
#include "probe.h"

int main(int argc, char **argv) {
    return vardenprobe::run_probe(vardenprobe::parse_command(argc, argv));
}
