/*
 * mta_decision: what an MTA front end (the Postfix policy service, the
 * milter) does with the SPF results of one message.
 *
 * What it does: takes the results of the HELO and MAIL FROM identities
 * (RFC 7208 2.3, 2.4) with the texts their responses gave, and the front
 * end's result lists, and decides the action: accept, accept with the
 * Received-SPF and Authentication-Results headers, reject or defer, with
 * the SMTP reply code, enhanced status and text. Holds the one table of
 * the SMTP replies both front ends send.
 * The HELO rule: the HELO identity is checked first, and its result
 * decides the message when it is in the HELO reject list (reject) or the
 * HELO defer list (defer); those lists are the reject and defer lists
 * unless the front end gives its own. Any other HELO result leaves the
 * message to the MAIL FROM identity, whose result meets the reject and
 * defer lists. For the null reverse-path the MAIL FROM identity is
 * postmaster@HELO: the front end checks that domain once and hands it in
 * as the MAIL FROM result.
 * Owns: copies of the texts it is given, in the decision it returns.
 * Trust: the texts come from the library's responses, which may quote the
 * sender's DNS; they are passed through unchanged, so each front end
 * makes them fit its protocol (one policy action line, a milter reply)
 * before it hands them in or after it takes them out.
 * Limits: none of its own.
 * Errors: none; a check that could not run is the front end's to handle
 * (it hands in no result, or the result it stands for).
 */
#ifndef VARDEN_TOOLS_MTA_DECISION_H
#define VARDEN_TOOLS_MTA_DECISION_H

#include <varden/spf_response.h>

#include <optional>
#include <string>

#include "tool_lists.h"

namespace varden_tool {

// Every SMTP reply the front ends give, refusals and their own troubles.
enum class MtaReplyKind {
    kSpfReject,           // a result in a reject list
    kSpfDefer,            // a result in a defer list
    kNotPolicyRequest,    // the policy service: a request it does not serve
    kCheckImpossible,     // the milter: the check cannot run (no memory, ...)
    kTooManyAuthResults,  // the milter: more forged fields than it removes
};

struct MtaReply {
    const char *code;    // "550"
    const char *status;  // "5.7.23" (RFC 3463 enhanced status code)
};

// The code and status of `kind` (texts that live as long as the process).
const MtaReply &mta_reply(MtaReplyKind kind);

// "CODE STATUS TEXT", the reply as one line ("550 5.7.23 text").
std::string mta_reply_line(const MtaReply &reply, const std::string &text);

// The lists a front end decides with. The HELO lists, when not given,
// are the reject and defer lists.
struct MtaLists {
    ResultSet reject;
    ResultSet defer;
    std::optional<ResultSet> helo_reject;
    std::optional<ResultSet> helo_defer;
    const ResultSet &helo_reject_list() const { return helo_reject ? *helo_reject : reject; }
    const ResultSet &helo_defer_list() const { return helo_defer ? *helo_defer : defer; }
};

// One identity's check as the decision reads it.
struct MtaIdentity {
    SPF_result_t result = SPF_RESULT_INVALID;  // SPF_RESULT_INVALID: in no list
    std::string reply;         // the text a rejection or deferral shows
    std::string received_spf;  // the Received-SPF header, as the front end writes it
    std::string auth_results;  // the Authentication-Results header, likewise
};

enum class MtaAction {
    kAccept,      // nothing to add (no header came with the result)
    kAddHeaders,  // accept, adding the identity's headers
    kReject,
    kDefer,
};

struct MtaDecision {
    MtaAction action = MtaAction::kAccept;
    bool by_helo = false;          // the HELO result decided
    SPF_result_t result = SPF_RESULT_INVALID;  // the deciding result
    const MtaReply *reply = nullptr;  // kReject, kDefer: the code and status
    std::string text;                 // kReject, kDefer: the reply text
    std::string received_spf;         // kAddHeaders: the headers to add
    std::string auth_results;
};

// The decision of the HELO result alone: reject or defer when the result
// is in a HELO list; none when the MAIL FROM identity is to decide.
std::optional<MtaDecision> mta_decide_helo(const MtaLists &lists, const MtaIdentity &helo);

// The decision of the MAIL FROM result (for the null reverse-path, the
// result of postmaster@HELO).
MtaDecision mta_decide_mail_from(const MtaLists &lists, const MtaIdentity &mail_from);

}  // namespace varden_tool

#endif /* VARDEN_TOOLS_MTA_DECISION_H */
