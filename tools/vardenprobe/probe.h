/*
 * probe: the commands of vardenprobe.
 *
 * What it does: compiles a record given on the command line, fetched from
 * DNS (in the RFC 7208 mode selected among the domain's TXT strings by
 * the library, as its checks do) or built around an explanation text,
 * prints the compiler's messages
 * and the compiled record; shows the PTR names of an address and which of
 * them a forward lookup confirms; prints the version block.
 * Owns: the server, the request, the response, the compiled record and the
 * DNS containers, all released on every path.
 * Trust: record texts and host names from DNS may hold any bytes; they are
 * printed with CR, LF and NUL shown as "?".
 * Limits: the explanation record grows with its argument; nothing is cut.
 * Errors: a failed lookup prints one line and gives status 1.
 */
#ifndef VARDEN_TOOLS_VARDENPROBE_PROBE_H
#define VARDEN_TOOLS_VARDENPROBE_PROBE_H

#include <stdio.h>

#include "options.h"

namespace vardenprobe {

// Runs the command; returns the exit status. Writes to standard output and
// standard error, where the library's information and debug channels also
// write (the record print goes through the information channel).
int run_probe(const ProbeCommand &command);

}  // namespace vardenprobe

#endif /* VARDEN_TOOLS_VARDENPROBE_PROBE_H */
