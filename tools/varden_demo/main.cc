/*
 * varden_demo: the smallest complete user of the library.
 *
 * What it does: parse the options, run one check, exit with its result.
 * Owns: nothing beyond what demo.cc owns.
 * Trust: the arguments come from the user.
 * Limits: see options.h.
 * Errors: 255 for usage and set-up failures, else the numeric SPF result.
 */
#include <stdio.h>

#include "demo.h"
#include "options.h"

int main(int argc, char **argv) {
    varden_demo::DemoOptions options;
    varden_demo::ParseOutcome parsed = varden_demo::parse_options(argc, argv, &options, stderr);
    if (!parsed.run) return parsed.status;
    return varden_demo::run_demo(options, stdout, stderr);
}
