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

// Each result goes in through add, so the set's own rules about what it holds apply here too. An
// empty list gives an empty set, which is how the cases below say that nothing is rejected or
// nothing is deferred.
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
    // The name goes into the reply and into both header values, so an expected string shows whose
    // data the decision carried and not just what its by_helo flag says.
    id.reply = "why " + who;
    // With header false both values keep their defaults, and shown then gives "accept" instead of
    // "headers" for a result that no list catches.
    if (header) {
        id.received_spf = "Received-SPF: " + std::string(SPF_result_rfc7208_name(result)) + " " + who;
        id.auth_results = "mx; spf=" + std::string(SPF_result_rfc7208_name(result)) + " " + who;
    }
    return id;
}

// The decision as one line: the action, who decided, and its reply or
// headers.
std::string shown(const MtaDecision &d) {
    // The name comes from by_helo, not from the text given to identity. That is why a MAIL FROM
    // identity called "x" still reads "mailfrom" below.
    std::string who = d.by_helo ? "helo" : "mailfrom";
    switch (d.action) {
    case MtaAction::kAccept: return "accept " + who;
    case MtaAction::kAddHeaders: return "headers " + who + " [" + d.received_spf + "] [" + d.auth_results + "]";
    // A reject or a defer must carry a reply, since it is dereferenced here and on the next line.
    // The accept and header branches never touch it, so it may be null for them.
    case MtaAction::kReject: return "reject " + who + " " + varden_tool::mta_reply_line(*d.reply, d.text);
    case MtaAction::kDefer: return "defer " + who + " " + varden_tool::mta_reply_line(*d.reply, d.text);
    }
    // Reached when the action matches none of the cases above. No expected string is "?", so such
    // a decision fails its comparison.
    return "?";
}

// One row of the HELO rule table: the lists in force, the result of each identity, and the
// decision expected from them as shown writes it.
struct DecisionCase {
    const char *name;
    MtaLists lists;
    std::optional<SPF_result_t> helo;  // none: no HELO name
    SPF_result_t mail_from;
    // False hands in the MAIL FROM result without header values. The HELO identity is given its
    // headers in every row that has one.
    bool mail_from_header;
    std::string want;
    // False where the HELO result already settles the message, so that the test also proves the
    // second check was not needed.
    bool want_mail_from_checked;
};

// The two nullopt values mean that the HELO has no lists of its own and is judged by the main
// ones. That differs from an empty set, which catches nothing: under the defaults a HELO fail is
// rejected, but with an empty HELO reject list it goes on to MAIL FROM. The remaining members keep
// their defaults.
MtaLists lists(std::initializer_list<SPF_result_t> reject, std::initializer_list<SPF_result_t> defer) {
    return MtaLists{set_of(reject), set_of(defer), std::nullopt, std::nullopt};
}

// The lists are taken by value, so a row can change its own copy while the shared defaults stay as
// they are for the other rows.
MtaLists with_helo(MtaLists l, std::optional<ResultSet> helo_reject, std::optional<ResultSet> helo_defer) {
    l.helo_reject = std::move(helo_reject);
    l.helo_defer = std::move(helo_defer);
    return l;
}

TEST(MtaDecision, HeloRuleAndActions) {
    const MtaLists defaults = lists({SPF_RESULT_FAIL}, {});
    // Rejects a fail and also defers a temperror, for the rows where a defer list has to act on
    // either identity.
    const MtaLists defer_temperror = lists({SPF_RESULT_FAIL}, {SPF_RESULT_ERROR});
    // SPF_RESULT_ERROR is the library's name for the result that RFC 7208 calls temperror.
    const SPF_result_t kPass = SPF_RESULT_PASS, kFail = SPF_RESULT_FAIL,
                       kSoftfail = SPF_RESULT_SOFTFAIL, kTemperror = SPF_RESULT_ERROR;
    // Take the row with an empty HELO reject list and a HELO defer list of {fail}. The HELO fail
    // is not rejected but deferred, with 451 4.7.23: the list picks the 451 and the leading 4, the
    // result picks the 7.23. When fail is in both the reject and the defer list, the reject wins
    // and the reply is 550 5.7.23.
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
        // Without a HELO name d stays empty. It also stays empty when mta_decide_helo finds the
        // result in neither list, and both ways lead on to MAIL FROM.
        if (c.helo) d = varden_tool::mta_decide_helo(c.lists, identity(*c.helo, "helo"));
        // This must be noted before the next step fills d, because afterwards d has a value
        // whichever identity decided.
        bool mail_from_checked = !d;
        // mta_decide_mail_from returns a plain decision, not an optional, so d holds a value from
        // here on and can be dereferenced below.
        if (!d)
            d = varden_tool::mta_decide_mail_from(c.lists,
                                                  identity(c.mail_from, "mailfrom", c.mail_from_header));
        EXPECT_EQ(shown(*d), c.want);
        EXPECT_EQ(mail_from_checked, c.want_mail_from_checked);
        // The decision must carry the result of the identity that made it. The HELO result is read
        // only if the HELO decided, which needs a HELO name, so the optional is not empty there.
        EXPECT_EQ(d->result, mail_from_checked ? c.mail_from : *c.helo);
    }
}

// A result no RFC 7208 name gives (a check that concluded nothing) is in
// no list, however full.
TEST(MtaDecision, InvalidResultIsInNoList) {
    ResultSet all;
    for (SPF_result_t r : varden_tool::kRfc7208Results) all.add(r);
    // Adding the invalid result has no effect: the text below still names just the seven RFC 7208
    // results.
    all.add(SPF_RESULT_INVALID);
    EXPECT_EQ(all.text(), "pass,fail,softfail,neutral,none,temperror,permerror");
    // The same full set serves as reject and as defer list, so a result that passes through both
    // is really in neither.
    MtaLists l{all, all, std::nullopt, std::nullopt};
    // No value comes back, which leaves the message to MAIL FROM.
    EXPECT_FALSE(varden_tool::mta_decide_helo(l, identity(SPF_RESULT_INVALID, "helo")));
    // MAIL FROM has no further identity to leave the message to, so it must still decide. With no
    // header values there is nothing to add, and the outcome is a plain accept.
    EXPECT_EQ(shown(varden_tool::mta_decide_mail_from(l, identity(SPF_RESULT_INVALID, "x", false))),
              "accept mailfrom");
}

// RFC 7372's codes: the class by the action, the detail by the result.
TEST(MtaDecision, ReplyCodesByResultAndAction) {
    // Each wanted string holds the refused reply, a bar, then the deferred one. A fail gives 550
    // 5.7.23 when it is in the reject list and 451 4.7.23 when it is in the defer list.
    const std::pair<SPF_result_t, const char *> cases[] = {
        {SPF_RESULT_FAIL, "550 5.7.23|451 4.7.23"},
        {SPF_RESULT_UNKNOWN, "550 5.7.24|451 4.7.24"},  // permerror
        {SPF_RESULT_ERROR, "550 5.7.24|451 4.7.24"},    // temperror
        {SPF_RESULT_SOFTFAIL, "550 5.7.1|451 4.7.1"},
        {SPF_RESULT_NEUTRAL, "550 5.7.1|451 4.7.1"},
        {SPF_RESULT_NONE, "550 5.7.1|451 4.7.1"},
    };
    for (const auto &[result, want] : cases) {
        SCOPED_TRACE(SPF_result_rfc7208_name(result));
        // The result stands alone in one list and the other list is empty, so the difference
        // between the two replies can come only from the list that caught it.
        MtaDecision refused = varden_tool::mta_decide_mail_from(lists({result}, {}), identity(result, "x"));
        MtaDecision deferred = varden_tool::mta_decide_mail_from(lists({}, {result}), identity(result, "x"));
        // The replies are dereferenced below, so a missing one has to end the test here.
        ASSERT_NE(refused.reply, nullptr);
        ASSERT_NE(deferred.reply, nullptr);
        EXPECT_EQ(std::string(refused.reply->code) + " " + refused.reply->status + "|" + deferred.reply->code +
                      " " + deferred.reply->status,
                  want);
    }
}

// The template fills its three fields once; the explanation's bytes
// stay inside the text, even when they spell a field.
TEST(MtaDecision, ReplyTemplate) {
    // The explanation itself contains %{client} and a line break, and both must come out
    // unchanged, so filled-in text is not scanned again. In the third row the known field is
    // replaced twice, while the unknown %{other} and the unclosed %{result stay as written. An
    // empty template gives an empty text.
    const std::pair<const char *, std::string> cases[] = {
        {"%{explanation}", "EXP %{client}\r\n250 ok"},
        {"SPF %{result} for %{client}: %{explanation}", "SPF fail for 192.0.2.1: EXP %{client}\r\n250 ok"},
        {"%{client}%{client} %{other} %{result", "192.0.2.1192.0.2.1 %{other} %{result"},
        {"", ""},
    };
    for (const auto &[tmpl, want] : cases) {
        EXPECT_EQ(varden_tool::mta_fill_template(tmpl, "fail", "EXP %{client}\r\n250 ok", "192.0.2.1"), want)
            << tmpl;
    }
    MtaLists l = lists({SPF_RESULT_FAIL}, {});
    // Here the template comes from the lists. Its fields are filled from the identity: the
    // result's name gives "fail" and the reply gives "why mailfrom".
    l.reply_template = "%{result}: %{explanation}";
    MtaIdentity id = identity(SPF_RESULT_FAIL, "mailfrom");
    // The template has no %{client}, so this address must not turn up in the text.
    id.client = "2001:db8::1";
    EXPECT_EQ(varden_tool::mta_decide_mail_from(l, id).text, "fail: why mailfrom");
}

// A dry run decides and says so in the headers it adds instead; the
// header choice picks the fields; a trusted forwarder's client gets the
// sender's own result with the forwarder named.
TEST(MtaDecision, DryRunHeaderChoiceAndForwarder) {
    // Written by hand instead of with identity, because the notes are placed by the form of the
    // header: the Received-SPF value has a comment in parentheses and the other has a method
    // result followed by a property.
    MtaIdentity fail;
    fail.result = SPF_RESULT_FAIL;
    fail.reply = "no";
    fail.received_spf = "fail (mx: domain of a.example does not designate 192.0.2.1) client-ip=192.0.2.1;";
    fail.auth_results = "mx; spf=fail smtp.mailfrom=a.example";
    MtaLists l = lists({SPF_RESULT_FAIL}, {});
    // The note joins the existing comment of the Received-SPF value, right after its opening
    // parenthesis and with a semicolon behind it. The authentication result has no comment, so it
    // gets one of its own after spf=fail.
    l.dry_run = true;
    MtaDecision d = varden_tool::mta_decide_mail_from(l, fail);
    EXPECT_EQ(shown(d), "headers mailfrom [fail (dry run: would reject; mx: domain of a.example does not "
                        "designate 192.0.2.1) client-ip=192.0.2.1;] [mx; spf=fail (dry run: would reject) "
                        "smtp.mailfrom=a.example]");
    // The action has become kAddHeaders, and would keeps the one that the lists chose. The reply
    // is still filled in, so the code that would have been sent can be reported.
    EXPECT_EQ(d.would, MtaAction::kReject);
    ASSERT_NE(d.reply, nullptr);
    EXPECT_STREQ(d.reply->status, "5.7.23");
    // A dry run still lets the HELO settle the message: a decision comes back with headers to add,
    // not an empty optional that would pass the message on to MAIL FROM.
    auto helo = varden_tool::mta_decide_helo(l, fail);
    ASSERT_TRUE(helo);
    EXPECT_EQ(helo->action, MtaAction::kAddHeaders);
    EXPECT_TRUE(helo->by_helo);

    // Every row has fail in the reject list, yet none expects a reject, since the forwarder's mail
    // is not refused for it. A field that was not chosen is left empty, and with neither chosen
    // the action becomes a plain accept.
    const std::pair<varden_tool::MtaHeaders, std::string> choices[] = {
        {varden_tool::MtaHeaders::kReceivedSpf, "headers mailfrom [fail (trusted forwarder fwd.example; mx: domain "
                                                "of a.example does not designate 192.0.2.1) client-ip=192.0.2.1;] []"},
        {varden_tool::MtaHeaders::kAuthResults,
         "headers mailfrom [] [mx; spf=fail (trusted forwarder fwd.example) smtp.mailfrom=a.example]"},
        {varden_tool::MtaHeaders::kNone, "accept mailfrom"},
    };
    for (const auto &[choice, want] : choices) {
        // Fresh lists for each row, so the dry run set above does not add its note to these.
        MtaLists c = lists({SPF_RESULT_FAIL}, {});
        c.headers = choice;
        EXPECT_EQ(shown(varden_tool::mta_decide_forwarded(c, fail, "fwd.example")), want);
    }
    // Header values of other forms take the note where they can.
    EXPECT_EQ(varden_tool::mta_note_received_spf("pass", "n"), "pass (n)");
    // With no comment to join, the note becomes a new one straight after the result word and
    // before the key and value pairs.
    EXPECT_EQ(varden_tool::mta_note_received_spf("pass client-ip=x;", "n"), "pass (n) client-ip=x;");
    EXPECT_EQ(varden_tool::mta_note_auth_results("mx; spf=pass", "n"), "mx; spf=pass (n)");
    // There is no spf= result to attach the note to, so the value comes back unchanged.
    EXPECT_EQ(varden_tool::mta_note_auth_results("mx; none", "n"), "mx; none");
}

// The log line: every key in its order, the stranger's texts escaped
// and cut.
TEST(MtaDecision, LogLine) {
    varden_tool::MtaLogEntry e;
    e.client = "192.0.2.1";
    // This tries to begin a second log line and to fake its fields. The line break, the spaces and
    // the equals signs all come out as \x escapes, so the whole text stays one value of helo.
    e.helo = "evil\r\nspf client=1.2.3.4 action=accept";
    e.sender = "a b@example.org";
    e.helo_result = "none";
    e.mail_from_result = "fail";
    e.action = MtaAction::kReject;
    // The code and status fields, 550 and 5.7.23, are read from this reply. The second entry has
    // none and shows a dash for both.
    e.reply = &varden_tool::mta_reply(varden_tool::MtaReplyKind::kSpfFailRefused);
    e.reason = "checked";
    e.duration_ms = 12;
    EXPECT_EQ(varden_tool::mta_log_line(e),
              "spf client=192.0.2.1 helo=evil\\x0d\\x0aspf\\x20client\\x3d1.2.3.4\\x20action\\x3daccept "
              "from=<a\\x20b@example.org> helo_result=none mailfrom_result=fail action=reject would=- code=550 "
              "status=5.7.23 reason=checked forwarder=- ms=12");
    // Whatever is not set keeps its default, so the line still has every key: an empty sender
    // reads <>, the action is accept and the time is 0.
    varden_tool::MtaLogEntry skipped;
    skipped.client = "192.0.2.2";
    // Long enough to be cut only while kMtaLogValueMax is below 1000.
    skipped.helo = std::string(1000, 'h');
    skipped.reason = "network";
    const std::string line = varden_tool::mta_log_line(skipped);
    // The key in front and the next field behind pin down both ends, so a value one byte too long
    // or too short would not be found.
    EXPECT_NE(line.find(" helo=" + std::string(varden_tool::kMtaLogValueMax, 'h') + " from=<> "), std::string::npos)
        << line;
    EXPECT_NE(line.find("action=accept would=- code=- status=- reason=network forwarder=- ms=0"),
              std::string::npos)
        << line;
}

}  // namespace
