/*
 * mta_decision: what an MTA front end (the Postfix policy service, the
 * milter) does with the SPF results of one message.
 *
 * What it does: takes the results of the HELO and MAIL FROM identities
 * (RFC 7208 2.3, 2.4) with the texts their responses gave, and the front
 * end's rules (result lists, dry run, which headers, the reply text's
 * template), and decides the action: accept, accept with the
 * Received-SPF and/or Authentication-Results headers, reject or defer,
 * with the SMTP reply code, enhanced status and text. Holds the one table
 * of the SMTP replies both front ends send (RFC 7372's codes for SPF), and
 * the one form of the log line of a decision.
 * The HELO rule: the HELO identity is checked first, and its result
 * decides the message when it is in the HELO reject list (reject) or the
 * HELO defer list (defer); those lists are the reject and defer lists
 * unless the front end gives its own. Any other HELO result leaves the
 * message to the MAIL FROM identity, whose result meets the reject and
 * defer lists. For the null reverse-path the MAIL FROM identity is
 * postmaster@HELO: the front end checks that domain once and hands it in
 * as the MAIL FROM result.
 * Dry run: the decision is made and named (MtaDecision::would), but the
 * message is accepted with the headers of the deciding identity, which
 * say what would have been done.
 * Owns: copies of the texts it is given, in the decision it returns.
 * Trust: the texts come from the library's responses, which may quote the
 * sender's DNS; they are passed through unchanged (the template puts them
 * inside the reply text, never around it), so each front end makes them
 * fit its protocol (one policy action line, a milter reply) before it
 * hands them in or after it takes them out. Log lines escape every value
 * (tool_escape.h).
 * Limits: a log line shows at most kMtaLogValueMax bytes of each text a
 * stranger gave.
 * Errors: none; a check that could not run is the front end's to handle
 * (it hands in no result, or the result it stands for).
 */
#ifndef VARDEN_TOOLS_MTA_DECISION_H
#define VARDEN_TOOLS_MTA_DECISION_H

#include <varden/spf_response.h>

#include <optional>
#include <string>
#include <string_view>

#include "tool_lists.h"

namespace varden_tool {

// Every SMTP reply the front ends give, refusals and their own troubles.
enum class MtaReplyKind {
    kSpfFailRefused,      // fail, refused: RFC 7372 5.7.23
    kSpfFailDeferred,     // fail, deferred
    kSpfErrorRefused,     // permerror or temperror, refused: RFC 7372 5.7.24
    kSpfErrorDeferred,    // permerror or temperror, deferred: 4.7.24
    kSpfOtherRefused,     // softfail, neutral, none (or pass) refused: 5.7.1
    kSpfOtherDeferred,    // ... deferred: 4.7.1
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

// Which header fields a front end adds.
enum class MtaHeaders { kReceivedSpf, kAuthResults, kBoth, kNone };

// Reads received-spf, authentication-results, both or none.
bool read_mta_headers(std::string_view text, MtaHeaders *headers);

// The placeholders of a reply text's template: the result's RFC 7208
// name, the explanation (the front end's text of the refusal: the
// domain's explanation, or a sentence of its own), the client address.
constexpr const char kMtaResultField[] = "%{result}";
constexpr const char kMtaExplanationField[] = "%{explanation}";
constexpr const char kMtaClientField[] = "%{client}";
constexpr const char kMtaDefaultTemplate[] = "%{explanation}";

// The template with its placeholders filled in, in one pass (a value that
// holds a placeholder is not filled again); any other text stays.
std::string mta_fill_template(std::string_view tmpl, std::string_view result,
                              std::string_view explanation, std::string_view client);

// The rules a front end decides with. The HELO lists, when not given,
// are the reject and defer lists.
struct MtaLists {
    ResultSet reject;
    ResultSet defer;
    std::optional<ResultSet> helo_reject;
    std::optional<ResultSet> helo_defer;
    bool dry_run = false;  // decide and say so, never refuse
    MtaHeaders headers = MtaHeaders::kBoth;
    std::string reply_template = kMtaDefaultTemplate;
    const ResultSet &helo_reject_list() const { return helo_reject ? *helo_reject : reject; }
    const ResultSet &helo_defer_list() const { return helo_defer ? *helo_defer : defer; }
};

// One identity's check as the decision reads it.
struct MtaIdentity {
    SPF_result_t result = SPF_RESULT_INVALID;  // SPF_RESULT_INVALID: in no list
    std::string reply;         // the explanation a rejection or deferral shows
    std::string client;        // the client address the check was for
    std::string received_spf;  // the Received-SPF value, "RESULT (COMMENT) KEY=...;"
    std::string auth_results;  // the Authentication-Results value, "ID; spf=RESULT ..."
};

enum class MtaAction {
    kAccept,      // nothing to add (no header came with the result, or none wanted)
    kAddHeaders,  // accept, adding the headers
    kReject,
    kDefer,
};

struct MtaDecision {
    MtaAction action = MtaAction::kAccept;
    // Dry run: the refusal (kReject, kDefer) not made; else kAccept.
    MtaAction would = MtaAction::kAccept;
    bool by_helo = false;          // the HELO result decided
    SPF_result_t result = SPF_RESULT_INVALID;  // the deciding result
    const MtaReply *reply = nullptr;  // kReject, kDefer (also `would`): the code and status
    std::string text;                 // kReject, kDefer (also `would`): the reply text
    std::string received_spf;         // kAddHeaders: the header values to add
    std::string auth_results;         //   (empty: not this one)
};

// The decision of the HELO result alone: reject or defer when the result
// is in a HELO list (in a dry run: the HELO identity's headers, saying
// so); none when the MAIL FROM identity is to decide.
std::optional<MtaDecision> mta_decide_helo(const MtaLists &lists, const MtaIdentity &helo);

// The decision of the MAIL FROM result (for the null reverse-path, the
// result of postmaster@HELO).
MtaDecision mta_decide_mail_from(const MtaLists &lists, const MtaIdentity &mail_from);

// A client that a trusted forwarder's record passes: accepted whatever the
// sender's own result, which the headers give with a comment naming the
// forwarder (never as a pass of its own).
MtaDecision mta_decide_forwarded(const MtaLists &lists, const MtaIdentity &mail_from,
                                 const std::string &forwarder);

// A note put into the comment of a Received-SPF value ("fail (NOTE;
// comment) ...") and after the result of an Authentication-Results value
// ("id; spf=fail (NOTE) ..."); a value of another form is left as it is.
std::string mta_note_received_spf(const std::string &value, const std::string &note);
std::string mta_note_auth_results(const std::string &value, const std::string &note);

// "accept", "reject", "defer" (kAddHeaders is an accept).
const char *mta_action_name(MtaAction action);

// What one decision came to, for its one log line.
struct MtaLogEntry {
    std::string client;
    std::string helo;
    std::string sender;              // without angle brackets; empty: the null sender
    std::string helo_result;         // RFC 7208 name; empty: not checked
    std::string mail_from_result;    // likewise
    MtaAction action = MtaAction::kAccept;  // what was done
    MtaAction would = MtaAction::kAccept;   // a dry run: the refusal not made
    const MtaReply *reply = nullptr;  // a refusal's (also a dry run's)
    std::string reason;  // checked, or why there was no check (network, sasl, ...)
    std::string forwarder;           // the trusted forwarder that passed the client
    long duration_ms = 0;
};

// Bytes of the client, HELO and sender the line shows at most.
constexpr size_t kMtaLogValueMax = 256;

// The line, in one stable form (every key, in this order, values escaped
// by log_field_value):
// "spf client=A helo=H from=<S> helo_result=R mailfrom_result=R
//  action=accept|reject|defer would=reject|defer|- code=C status=S
//  reason=W forwarder=F ms=N" (code, status, forwarder "-" when none; a
//  result "-" when its identity was not checked).
std::string mta_log_line(const MtaLogEntry &entry);

}  // namespace varden_tool

#endif /* VARDEN_TOOLS_MTA_DECISION_H */
