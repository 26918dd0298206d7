// The MTA decision the policy service and the milter share: which
// identity decides (the HELO rule), and the action with its reply or
// headers.
#include "mta_decision.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

namespace {

using varden_tool::MtaAction;
using varden_tool::MtaDecision;
using varden_tool::MtaIdentity;
using varden_tool::MtaLists;
using varden_tool::ResultSet;

ResultSet set_of(std::initializer_list<SPF_result_t> results) {
    ResultSet s;
    for (SPF_result_t r : results) s.add(r);
    return s;
}

// What a check of `who` with `result` hands in (without the headers when
// the check built none).
MtaIdentity identity(SPF_result_t result, const std::string &who, bool header = true) {
    MtaIdentity id;
    id.result = result;
    id.reply = "why " + who;
    if (header) {
        id.received_spf = "Received-SPF: " + std::string(SPF_result_rfc7208_name(result)) + " " + who;
        id.auth_results = "mx; spf=" + std::string(SPF_result_rfc7208_name(result)) + " " + who;
    }
    return id;
}

// The decision as one line: the action, who decided, and its reply or
// headers.
std::string shown(const MtaDecision &d) {
    std::string who = d.by_helo ? "helo" : "mailfrom";
    switch (d.action) {
    case MtaAction::kAccept: return "accept " + who;
    case MtaAction::kAddHeaders: return "headers " + who + " [" + d.received_spf + "] [" + d.auth_results + "]";
    case MtaAction::kReject: return "reject " + who + " " + varden_tool::mta_reply_line(*d.reply, d.text);
    case MtaAction::kDefer: return "defer " + who + " " + varden_tool::mta_reply_line(*d.reply, d.text);
    }
    return "?";
}

struct DecisionCase {
    const char *name;
    MtaLists lists;
    std::optional<SPF_result_t> helo;  // none: no HELO name
    SPF_result_t mail_from;
    bool mail_from_header;
    std::string want;
    bool want_mail_from_checked;
};

MtaLists lists(std::initializer_list<SPF_result_t> reject, std::initializer_list<SPF_result_t> defer) {
    return MtaLists{set_of(reject), set_of(defer), std::nullopt, std::nullopt};
}

MtaLists with_helo(MtaLists l, std::optional<ResultSet> helo_reject, std::optional<ResultSet> helo_defer) {
    l.helo_reject = std::move(helo_reject);
    l.helo_defer = std::move(helo_defer);
    return l;
}

TEST(MtaDecision, HeloRuleAndActions) {
    const MtaLists defaults = lists({SPF_RESULT_FAIL}, {});
    const MtaLists defer_temperror = lists({SPF_RESULT_FAIL}, {SPF_RESULT_ERROR});
    const SPF_result_t kPass = SPF_RESULT_PASS, kFail = SPF_RESULT_FAIL,
                       kSoftfail = SPF_RESULT_SOFTFAIL, kTemperror = SPF_RESULT_ERROR;
    const DecisionCase cases[] = {
        {"pass: the MAIL FROM headers", defaults, kPass, kPass, true,
         "headers mailfrom [Received-SPF: pass mailfrom] [mx; spf=pass mailfrom]", true},
        {"a HELO fail rejects before MAIL FROM", defaults, kFail, kPass, true,
         "reject helo 550 5.7.23 why helo", false},
        {"a HELO result in the defer list defers before MAIL FROM", defer_temperror, kTemperror,
         kPass, true, "defer helo 451 4.7.24 why helo", false},
        {"a HELO result in no list leaves it to MAIL FROM", defaults, kTemperror, kFail, true,
         "reject mailfrom 550 5.7.23 why mailfrom", true},
        {"MAIL FROM in the defer list", defer_temperror, kPass, kTemperror, true,
         "defer mailfrom 451 4.7.24 why mailfrom", true},
        {"no HELO name: MAIL FROM alone", defaults, std::nullopt, kFail, true,
         "reject mailfrom 550 5.7.23 why mailfrom", true},
        {"a result without its header: accepted, nothing to add", defaults, kPass, kSoftfail, false,
         "accept mailfrom", true},
        {"an empty HELO reject list: the HELO never rejects",
         with_helo(defaults, ResultSet(), std::nullopt), kFail, kPass, true,
         "headers mailfrom [Received-SPF: pass mailfrom] [mx; spf=pass mailfrom]", true},
        {"a HELO defer list of its own",
         with_helo(defaults, ResultSet(), set_of({kFail})), kFail, kPass, true,
         "defer helo 451 4.7.23 why helo", false},
        {"HELO reject comes before HELO defer",
         with_helo(defaults, std::nullopt, set_of({kFail})), kFail, kPass, true,
         "reject helo 550 5.7.23 why helo", false},
        {"HELO lists of their own leave MAIL FROM to the main lists",
         with_helo(defaults, set_of({kSoftfail}), ResultSet()), kPass, kSoftfail, true,
         "headers mailfrom [Received-SPF: softfail mailfrom] [mx; spf=softfail mailfrom]", true},
        {"... and reject the HELO by theirs",
         with_helo(defaults, set_of({kSoftfail}), ResultSet()), kSoftfail, kPass, true,
         "reject helo 550 5.7.1 why helo", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The order both front ends follow: the HELO result first, the
        // MAIL FROM check only when that leaves the message undecided.
        std::optional<MtaDecision> d;
        if (c.helo) d = varden_tool::mta_decide_helo(c.lists, identity(*c.helo, "helo"));
        bool mail_from_checked = !d;
        if (!d)
            d = varden_tool::mta_decide_mail_from(c.lists,
                                                  identity(c.mail_from, "mailfrom", c.mail_from_header));
        EXPECT_EQ(shown(*d), c.want);
        EXPECT_EQ(mail_from_checked, c.want_mail_from_checked);
        EXPECT_EQ(d->result, mail_from_checked ? c.mail_from : *c.helo);
    }
}

// A result no RFC 7208 name gives (a check that concluded nothing) is in
// no list, however full.
TEST(MtaDecision, InvalidResultIsInNoList) {
    ResultSet all;
    for (SPF_result_t r : varden_tool::kRfc7208Results) all.add(r);
    all.add(SPF_RESULT_INVALID);
    EXPECT_EQ(all.text(), "pass,fail,softfail,neutral,none,temperror,permerror");
    MtaLists l{all, all, std::nullopt, std::nullopt};
    EXPECT_FALSE(varden_tool::mta_decide_helo(l, identity(SPF_RESULT_INVALID, "helo")));
    EXPECT_EQ(shown(varden_tool::mta_decide_mail_from(l, identity(SPF_RESULT_INVALID, "x", false))),
              "accept mailfrom");
}

}  // namespace
