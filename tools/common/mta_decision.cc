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

#include "tool_escape.h"

namespace varden_tool {
namespace {

// Indexed by MtaReplyKind.
const MtaReply kReplies[] = {
    {"550", "5.7.23"},  // kSpfFailRefused: RFC 7372, SPF validation failed
    {"451", "4.7.23"},  // kSpfFailDeferred
    {"550", "5.7.24"},  // kSpfErrorRefused: RFC 7372, SPF validation error
    {"451", "4.7.24"},  // kSpfErrorDeferred
    {"550", "5.7.1"},   // kSpfOtherRefused: delivery not authorized
    {"451", "4.7.1"},   // kSpfOtherDeferred
    {"451", "4.3.5"},   // kNotPolicyRequest: system incorrectly configured
    {"451", "4.3.0"},   // kCheckImpossible: other mail system problem
    {"550", "5.7.1"},   // kTooManyAuthResults: delivery not authorized
};

// The reply of an SPF refusal: the class by the action, the detail by the
// result (RFC 7372 registers x.7.23 for fail and x.7.24 for the errors).
const MtaReply &spf_reply(bool refused, SPF_result_t result) {
    switch (result) {
    case SPF_RESULT_FAIL:
        return mta_reply(refused ? MtaReplyKind::kSpfFailRefused : MtaReplyKind::kSpfFailDeferred);
    case SPF_RESULT_ERROR:
    case SPF_RESULT_UNKNOWN:
        return mta_reply(refused ? MtaReplyKind::kSpfErrorRefused : MtaReplyKind::kSpfErrorDeferred);
    default:
        return mta_reply(refused ? MtaReplyKind::kSpfOtherRefused : MtaReplyKind::kSpfOtherDeferred);
    }
}

const char *result_name(SPF_result_t r) {
    const char *name = r == SPF_RESULT_INVALID ? nullptr : SPF_result_rfc7208_name(r);
    return name != nullptr ? name : "unknown";
}

// The identity's headers, as many as the rules want, with `note` (when
// given) in each.
void add_headers(const MtaLists &lists, const MtaIdentity &identity, const std::string &note,
                 MtaDecision *d) {
    // A result without its header (the check could not build one) is
    // still accepted; there is just nothing to add.
    if (identity.received_spf.empty()) return;
    const bool received = lists.headers == MtaHeaders::kReceivedSpf || lists.headers == MtaHeaders::kBoth;
    const bool auth = lists.headers == MtaHeaders::kAuthResults || lists.headers == MtaHeaders::kBoth;
    if (received)
        d->received_spf = note.empty() ? identity.received_spf : mta_note_received_spf(identity.received_spf, note);
    if (auth && !identity.auth_results.empty())
        d->auth_results = note.empty() ? identity.auth_results : mta_note_auth_results(identity.auth_results, note);
    if (!d->received_spf.empty() || !d->auth_results.empty()) d->action = MtaAction::kAddHeaders;
}

MtaDecision refusal(const MtaLists &lists, bool refused, const MtaIdentity &identity, bool by_helo) {
    MtaDecision d;
    const MtaAction action = refused ? MtaAction::kReject : MtaAction::kDefer;
    d.by_helo = by_helo;
    d.result = identity.result;
    d.reply = &spf_reply(refused, identity.result);
    d.text = mta_fill_template(lists.reply_template, result_name(identity.result), identity.reply,
                               identity.client);
    if (!lists.dry_run) {
        d.action = action;
        return d;
    }
    d.would = action;
    add_headers(lists, identity, std::string("dry run: would ") + mta_action_name(action), &d);
    return d;
}

}  // namespace

const MtaReply &mta_reply(MtaReplyKind kind) { return kReplies[static_cast<int>(kind)]; }

std::string mta_reply_line(const MtaReply &reply, const std::string &text) {
    return std::string(reply.code) + " " + reply.status + " " + text;
}

bool read_mta_headers(std::string_view text, MtaHeaders *headers) {
    const std::pair<const char *, MtaHeaders> names[] = {
        {"received-spf", MtaHeaders::kReceivedSpf},
        {"authentication-results", MtaHeaders::kAuthResults},
        {"both", MtaHeaders::kBoth},
        {"none", MtaHeaders::kNone},
    };
    for (const auto &[name, value] : names) {
        if (text == name) {
            *headers = value;
            return true;
        }
    }
    return false;
}

std::string mta_fill_template(std::string_view tmpl, std::string_view result,
                              std::string_view explanation, std::string_view client) {
    const std::pair<std::string_view, std::string_view> fields[] = {
        {kMtaResultField, result}, {kMtaExplanationField, explanation}, {kMtaClientField, client}};
    std::string out;
    size_t i = 0;
    while (i < tmpl.size()) {
        bool filled = false;
        for (const auto &[name, value] : fields) {
            if (tmpl.compare(i, name.size(), name) == 0) {
                out.append(value);
                i += name.size();
                filled = true;
                break;
            }
        }
        if (!filled) out += tmpl[i++];
    }
    return out;
}

std::optional<MtaDecision> mta_decide_helo(const MtaLists &lists, const MtaIdentity &helo) {
    if (lists.helo_reject_list().contains(helo.result)) return refusal(lists, true, helo, true);
    if (lists.helo_defer_list().contains(helo.result)) return refusal(lists, false, helo, true);
    return std::nullopt;
}

MtaDecision mta_decide_mail_from(const MtaLists &lists, const MtaIdentity &mail_from) {
    if (lists.reject.contains(mail_from.result)) return refusal(lists, true, mail_from, false);
    if (lists.defer.contains(mail_from.result)) return refusal(lists, false, mail_from, false);
    MtaDecision d;
    d.result = mail_from.result;
    add_headers(lists, mail_from, "", &d);
    return d;
}

MtaDecision mta_decide_forwarded(const MtaLists &lists, const MtaIdentity &mail_from,
                                 const std::string &forwarder) {
    MtaDecision d;
    d.result = mail_from.result;
    add_headers(lists, mail_from, "trusted forwarder " + forwarder, &d);
    return d;
}

std::string mta_note_received_spf(const std::string &value, const std::string &note) {
    // "RESULT (COMMENT) ..." or "RESULT ..." or "RESULT".
    size_t blank = value.find_first_of(" \t\n");
    if (blank == std::string::npos) return value + " (" + note + ")";
    size_t next = value.find_first_not_of(" \t\n", blank);
    if (next != std::string::npos && value[next] == '(')
        return value.substr(0, next + 1) + note + "; " + value.substr(next + 1);
    return value.substr(0, blank) + " (" + note + ")" + value.substr(blank);
}

std::string mta_note_auth_results(const std::string &value, const std::string &note) {
    size_t spf = value.find("spf=");
    if (spf == std::string::npos) return value;
    size_t end = value.find_first_of(" \t\n;", spf);
    if (end == std::string::npos) return value + " (" + note + ")";
    return value.substr(0, end) + " (" + note + ")" + value.substr(end);
}

const char *mta_action_name(MtaAction action) {
    switch (action) {
    case MtaAction::kReject: return "reject";
    case MtaAction::kDefer: return "defer";
    case MtaAction::kAccept:
    case MtaAction::kAddHeaders: break;
    }
    return "accept";
}

std::string mta_log_line(const MtaLogEntry &e) {
    auto or_dash = [](const std::string &s) { return s.empty() ? std::string("-") : s; };
    // What a stranger sent is cut, so the line keeps every field however
    // long the texts were (an escaped byte takes four).
    auto cut = [](const std::string &s) { return s.size() <= kMtaLogValueMax ? s : s.substr(0, kMtaLogValueMax); };
    const bool refused = e.action == MtaAction::kReject || e.action == MtaAction::kDefer;
    const bool would = e.would == MtaAction::kReject || e.would == MtaAction::kDefer;
    const MtaReply *reply = refused || would ? e.reply : nullptr;
    return "spf " + log_fields({
                        {"client", cut(e.client)},
                        {"helo", cut(e.helo)},
                        {"from", "<" + cut(e.sender) + ">"},
                        {"helo_result", or_dash(e.helo_result)},
                        {"mailfrom_result", or_dash(e.mail_from_result)},
                        {"action", mta_action_name(e.action)},
                        {"would", would ? mta_action_name(e.would) : "-"},
                        {"code", reply != nullptr ? reply->code : "-"},
                        {"status", reply != nullptr ? reply->status : "-"},
                        {"reason", or_dash(e.reason)},
                        {"forwarder", or_dash(e.forwarder)},
                        {"ms", std::to_string(e.duration_ms)},
                    });
}

}  // namespace varden_tool
