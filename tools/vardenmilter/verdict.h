/*
 * verdict: the SPF decision about one message.
 *
 * What it does: checks the HELO identity and the MAIL FROM identity of a
 * message (RFC 7208 2.3, 2.4; the null reverse-path is postmaster@HELO)
 * through the library and has the MTA decision the policy service shares
 * (mta_decision.h) turn the results into what the milter does: accept
 * with the header fields to add, refuse (550) or defer (451) with the
 * reply text. The operator's exceptions come first (a sender domain
 * never checked, a HELO name that names the client, a trusted forwarder's
 * client: mta_checks.h); a HELO result in the reject or defer list
 * decides before the sender is checked. Also what the decision's log
 * line says.
 * Owns: the texts of the Verdict (copies); the request and responses it
 * makes are freed before it returns.
 * Trust: HELO and sender come from the SMTP client, the explanation in the
 * reply from the sender's DNS; every text placed in a reply or a header
 * is cut to printable ASCII here, whatever the library built.
 * Limits: replies at most kReplyMax bytes; header lines folded near 78
 * columns where a blank allows it.
 * Errors: a library call that fails becomes the result temperror, so the
 * configured policy for temporary errors applies.
 */
#ifndef VARDEN_TOOLS_VARDENMILTER_VERDICT_H
#define VARDEN_TOOLS_VARDENMILTER_VERDICT_H

#include <cstddef>
#include <string>
#include <string_view>

#include <varden/spf_server.h>

#include "mta_decision.h"
#include "networks.h"
#include "options.h"

namespace vardenmilter {

constexpr size_t kReplyMax = 400;

using varden_tool::MtaAction;

struct Verdict {
    // false: nothing checked (no HELO with the null sender, or an
    // exception of the operator's); log.reason says why.
    bool checked = false;
    // kAddHeaders: accept, adding the two fields; kAccept: accept without
    // them (the check could not build them).
    MtaAction action = MtaAction::kAccept;
    SPF_result_t result = SPF_RESULT_NONE;
    bool by_helo = false;       // the HELO identity's check decided
    const varden_tool::MtaReply *code = nullptr;  // kReject, kDefer
    std::string reply;          // the SMTP comment, fit for a reply line
    std::string auth_results;   // Authentication-Results value (empty: none to add)
    std::string received_spf;   // Received-SPF value (empty: none to add)
    varden_tool::MtaLogEntry log;  // the decision's line, but for its client and duration
};

// The sender of MAIL FROM's first argument: angle brackets and a source
// route removed ("<@a,@b:u@d>" is "u@d"); "" for the null reverse-path.
std::string envelope_sender(std::string_view argument);

// The decision for one message from `client` (`client_text` its text)
// with HELO `helo` (may be empty) and envelope sender `sender` ("" for the
// null reverse-path).
Verdict check_message(SPF_server_t *server, const Settings &settings, const Address &client,
                      const std::string &client_text, const std::string &helo,
                      const std::string &sender);

// A header value folded for insertion through libmilter: "\n" put before
// a blank where a line would pass 78 columns; `name_length` is the length
// of the field name the value follows.
std::string fold_header(size_t name_length, std::string_view value);

// A reply text for libmilter: every byte outside printable ASCII shown as
// "?" (tabs become blanks), "%" doubled, cut after about `max` bytes.
std::string reply_text(std::string_view text, size_t max);

}  // namespace vardenmilter

#endif
