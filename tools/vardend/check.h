// vardend check: one request answered with the library.
//
// What it does: runs the sender check for a parsed request and formats its
// reply text.
// Owns: the request and response it makes, freed before it returns.
// Trust: the request's values come from a peer; the library takes them as
// texts and the reply shows them through reply_value.
// Limits: those of format_reply.
// Errors: a setter or the check returning a code gives the failure reply
// with the code's text.
#ifndef VARDEN_TOOLS_VARDEND_CHECK_H
#define VARDEN_TOOLS_VARDEND_CHECK_H

#include <varden/spf_server.h>

#include <string>

#include "protocol.h"

namespace vardend {

// The reply text; `result`, when given, receives the reply's result text
// (a text that lives as long as the process), for the metrics.
std::string answer_query(SPF_server_t *server, const Query &query, const char **result = nullptr);

}  // namespace vardend

#endif
