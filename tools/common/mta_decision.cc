/*
 * mta_decision: the action for a message's SPF results.
 *
 * What it does: see mta_decision.h.
 * Owns: nothing beyond the decisions it returns.
 * Trust: texts pass through unchanged (mta_decision.h says who cleans them).
 * Limits: none.
 * Errors: none.
 */
#include "mta_decision.h"

namespace varden_tool {
namespace {

// Indexed by MtaReplyKind.
const MtaReply kReplies[] = {
    {"550", "5.7.23"},  // kSpfReject: RFC 7372, SPF validation failed
    {"451", "4.4.3"},   // kSpfDefer: directory server failure (the DNS)
    {"451", "4.3.5"},   // kNotPolicyRequest: system incorrectly configured
    {"451", "4.3.0"},   // kCheckImpossible: other mail system problem
    {"550", "5.7.1"},   // kTooManyAuthResults: delivery not authorized
};

MtaDecision refusal(MtaReplyKind kind, const MtaIdentity &identity, bool by_helo) {
    MtaDecision d;
    d.action = kind == MtaReplyKind::kSpfReject ? MtaAction::kReject : MtaAction::kDefer;
    d.by_helo = by_helo;
    d.result = identity.result;
    d.reply = &mta_reply(kind);
    d.text = identity.reply;
    return d;
}

}  // namespace

const MtaReply &mta_reply(MtaReplyKind kind) { return kReplies[static_cast<int>(kind)]; }

std::string mta_reply_line(const MtaReply &reply, const std::string &text) {
    return std::string(reply.code) + " " + reply.status + " " + text;
}

std::optional<MtaDecision> mta_decide_helo(const MtaLists &lists, const MtaIdentity &helo) {
    if (lists.helo_reject_list().contains(helo.result))
        return refusal(MtaReplyKind::kSpfReject, helo, true);
    if (lists.helo_defer_list().contains(helo.result))
        return refusal(MtaReplyKind::kSpfDefer, helo, true);
    return std::nullopt;
}

MtaDecision mta_decide_mail_from(const MtaLists &lists, const MtaIdentity &mail_from) {
    if (lists.reject.contains(mail_from.result))
        return refusal(MtaReplyKind::kSpfReject, mail_from, false);
    if (lists.defer.contains(mail_from.result))
        return refusal(MtaReplyKind::kSpfDefer, mail_from, false);
    MtaDecision d;
    d.result = mail_from.result;
    // A result without its header (the check could not build one) is
    // still accepted; there is just nothing to add.
    if (mail_from.received_spf.empty()) return d;
    d.action = MtaAction::kAddHeaders;
    d.received_spf = mail_from.received_spf;
    d.auth_results = mail_from.auth_results;
    return d;
}

}  // namespace varden_tool
