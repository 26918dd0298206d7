/*
 * milter: vardenmilter's libmilter callbacks and per-connection state.
 *
 * What it does: registers the filter with libmilter and answers its
 * callbacks: the client address at connect, the HELO name, the SPF
 * decision at MAIL FROM, the Authentication-Results fields of the message
 * header that claim our authserv-id, and at the end of the message the
 * removal of those and the insertion of our Authentication-Results and
 * Received-SPF fields at the top of the header. It asks the MTA for no
 * recipients, body, DATA or unknown commands, so a message of any size
 * streams past without being held.
 * Owns: one Session per connection, kept in libmilter's private data and
 * freed at close.
 * Trust: everything the MTA passes on comes from the SMTP client: any
 * bytes, any length (libmilter bounds each packet).
 * Threads: libmilter runs each connection in a thread of its own. The
 * Service set by milter_register is read-only from then on; all mutable
 * state is the connection's Session, but for one atomic count of the
 * checks running at once (at most -max-checks; a message past it is
 * deferred at once).
 * Limits: at most kMaxForgedFields forged fields are removed; a message
 * with more is refused.
 * Errors: a failure inside a callback (out of memory, a refused header
 * change) defers the message with 451 4.3.0; no exception leaves a
 * callback.
 */
#ifndef VARDEN_TOOLS_VARDENMILTER_MILTER_H
#define VARDEN_TOOLS_VARDENMILTER_MILTER_H

#include <string>

#include <varden/spf_server.h>

#include "options.h"

namespace vardenmilter {

constexpr int kMaxForgedFields = 1000;

// What every connection shares, read-only once registered.
struct Service {
    SPF_server_t *server = nullptr;
    const Settings *settings = nullptr;
    std::string authserv_id;
};

// Registers the filter with libmilter; `service` must outlive smfi_main.
// False when libmilter refuses.
bool milter_register(const Service *service);

}  // namespace vardenmilter

#endif
