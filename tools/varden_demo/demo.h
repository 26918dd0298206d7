/*
 * demo: the one check of varden_demo.
 *
 * What it does: the library's calling sequence for one check: server,
 * request, client address, HELO and sender, the sender query, the
 * secondary-MX query for a recipient when the sender's result is not pass,
 * the output, and the release of everything in reverse order.
 * Owns: the server, the request and the responses, all released on every
 * path.
 * Trust: the option values come from the user; texts from DNS are printed
 * with CR, LF and NUL shown as "?".
 * Limits: none of its own.
 * Errors: refused inputs print their line and return 255.
 */
#ifndef VARDEN_TOOLS_VARDEN_DEMO_DEMO_H
#define VARDEN_TOOLS_VARDEN_DEMO_DEMO_H

#include <stdio.h>

#include "options.h"

namespace varden_demo {

// Runs the check; returns the exit status (the numeric SPF result, or 255).
int run_demo(const DemoOptions &options, FILE *out, FILE *err);

}  // namespace varden_demo

#endif /* VARDEN_TOOLS_VARDEN_DEMO_DEMO_H */
