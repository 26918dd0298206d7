// vardenmilter behind a real Postfix, driven by real swaks from
// documentation-range clients: refusals at MAIL FROM with the domain's
// explanation, the header fields a delivered message gets (read back
// with python3-authres), forged fields in our name removed, temporary
// errors, IPv6 clients, the null sender and the clients left alone.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "decision_log.h"
#include "dns/query_log.h"
#include "vardenmilter_fixture.h"

namespace {

using vmt::MailRig;

// Sends mail through a Postfix with vardenmilter attached and looks for the verdict where it
// shows: in the SMTP reply, in the delivered header fields and in the milter's log. START_RIG
// builds a new pair for each test and has to come first. mail_from ends the session at the
// sender's answer, for refusals; send followed by only_message carries a message through to
// delivery. Client address, sender domain and HELO name together select the outcome, from records
// in the test DNS.
constexpr const char kAllowed4[] = "192.0.2.10";
// Allowed and foreign hold only for names whose record lists the first address: from kAllowed4,
// plain.milter.test still gives none, broken.milter.test temperror and pct.milter.test a refusal.
constexpr const char kForeign4[] = "192.0.2.66";
constexpr const char kAllowed6[] = "2001:db8::10";
constexpr const char kForeign6[] = "2001:db8::66";

// One session that ends once MAIL FROM is answered.
mta::CommandRun mail_from(const MailRig &rig, const char *client, const std::string &from,
                          const std::string &helo = "client.example") {
    // Quitting after MAIL means that a refusal seen in the output was given at that command and
    // not at a later one.
    return rig.postfix.swaks(client, {"--from", from, "--to", "rcpt@varden.test", "--helo", helo,
                                      "--quit-after", "MAIL"});
}

// One whole session; extra swaks arguments (headers) at the end.
mta::CommandRun send(const MailRig &rig, const char *client, const std::string &from,
                     const std::string &helo, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--from", from, "--to", "rcpt@varden.test", "--helo", helo};
    // Extra arguments come last, and their order is kept, because an option and its value are two
    // neighbouring entries.
    args.insert(args.end(), extra.begin(), extra.end());
    return rig.postfix.swaks(client, args);
}

// The message the rig delivered; fails the test when there is none.
mta::Message only_message(const MailRig &rig) {
    std::vector<mta::Message> messages = rig.postfix.delivered(1);
    EXPECT_EQ(messages.size(), 1u) << rig.postfix.log() << rig.milter.log();
    // ASSERT cannot be used in a function that returns a value. The empty message spares the
    // caller an index into an empty list, and the caller's own field checks then fail as well.
    return messages.empty() ? mta::Message() : messages[0];
}

// A macro and not a function, because a failed ASSERT_EQ has to leave the test itself and rig has
// to live to the test's end. The first list goes to the milter, the second to Postfix's main.cf.
// Commas inside the braces split the macro arguments, but __VA_ARGS__ puts them back together.
#define START_RIG(rig, ...)                                   \
    VT_REQUIRE_TEST_DNS();                                    \
    MailRig rig{__VA_ARGS__};                                 \
    {                                                         \
        std::string trouble = rig.trouble();                  \
        ASSERT_EQ(trouble, "");                               \
    }

TEST(MilterMail, ForgedSenderOfAFailingDomainIsRefusedAtMailFrom) {
    START_RIG(rig);
    mta::CommandRun v4 = mail_from(rig, kForeign4, "user@allow.milter.test");
    EXPECT_NE(v4.out.find("<** 550 5.7.23 192.0.2.66 may not send mail for allow.milter.test"),
              std::string::npos)
        << v4.out;
    mta::CommandRun v6 = mail_from(rig, kForeign6, "user@allow.milter.test");
    EXPECT_NE(v6.out.find("<** 550 5.7.23 2001:db8::66 may not send mail for allow.milter.test"),
              std::string::npos)
        << v6.out;
    EXPECT_FALSE(vdl::find_decision(rig.milter.log(), {{"client", "192.0.2.66"},
                                                       {"helo", "client.example"},
                                                       {"from", "<user@allow.milter.test>"},
                                                       {"mailfrom_result", "fail"},
                                                       {"action", "reject"},
                                                       {"code", "550"},
                                                       {"status", "5.7.23"},
                                                       {"reason", "checked"}})
                     .empty())
        << rig.milter.log();
}

TEST(MilterMail, PassIsDeliveredWithOneOfEachFieldAtTheTop) {
    START_RIG(rig);
    mta::CommandRun run = send(rig, kAllowed4, "user@allow.milter.test", "client.example");
    ASSERT_EQ(run.status, 0) << run.out;
    mta::Message m = only_message(rig);
    std::vector<std::string> results = m.fields("Authentication-Results");
    ASSERT_EQ(results.size(), 1u) << m.text;
    EXPECT_EQ(vmt::read_auth_results(results),
              std::vector<std::string>{
                  "id=mx.varden.test | spf=pass smtp.mailfrom=user@allow.milter.test"})
        << results[0];
    std::vector<std::string> received = m.fields("Received-SPF");
    ASSERT_EQ(received.size(), 1u) << m.text;
    // rfind with position 0 can match at the very start only, so this is a prefix test: "fail
    // (pass )" would give npos.
    EXPECT_EQ(received[0].rfind("pass ", 0), 0u) << received[0];
    EXPECT_NE(received[0].find("client-ip=192.0.2.10;"), std::string::npos) << received[0];
    // Both above Postfix's own Received field: the top of the header
    // that reached the filters.
    EXPECT_LT(vmt::field_index(m, "Received-SPF"), vmt::field_index(m, "Received")) << m.text;
    // field_index gives -1 for a missing field, which would count as above Received. The two size
    // checks earlier rule that out and have to stay ahead of the comparisons.
    EXPECT_LT(vmt::field_index(m, "Authentication-Results"), vmt::field_index(m, "Received"))
        << m.text;
}

// The name has to be recognised as a parsed value and not as text: letter case, comments, folding
// and quotes make no difference to whose field it is.
TEST(MilterMail, FieldsForgedInOurNameAreRemovedOthersKept) {
    START_RIG(rig);
    // plain.milter.test publishes nothing: our verdict is none, the forged
    // ones claim pass in every spelling of our name.
    mta::CommandRun run = send(
        rig, kAllowed4, "user@plain.milter.test", "client.example",
        {"--add-header", "Authentication-Results: mx.varden.test; spf=pass smtp.mailfrom=plain.milter.test",
         "--add-header", "Authentication-Results: other.example; spf=fail smtp.mailfrom=x.example",
         "--add-header", "Authentication-Results: (trust me) MX.Varden.TEST (really);\n spf=pass",
         "--add-header", "Authentication-Results: \"mx.varden.test\"; dkim=pass header.d=x.example"});
    ASSERT_EQ(run.status, 0) << run.out;
    mta::Message m = only_message(rig);
    // The order matters in the comparison: the milter's own field sits at the top, ahead of the
    // foreign one that came with the message.
    std::vector<std::string> results = m.fields("Authentication-Results");
    EXPECT_EQ(vmt::read_auth_results(results),
              (std::vector<std::string>{
                  "id=mx.varden.test | spf=none smtp.mailfrom=user@plain.milter.test",
                  "id=other.example | spf=fail smtp.mailfrom=x.example"}))
        << m.text;
    // Four fields were sent and the one from other.example stays, so 4 - 1 = 3 are removed.
    EXPECT_NE(rig.milter.log().find("removed 3 Authentication-Results field(s) in our name"),
              std::string::npos)
        << rig.milter.log();
}

TEST(MilterMail, FetchAheadReachesTheServer) {
    const long before = vt::dns_queries("second.ahead.milter.test", "TXT");
    // The first include matches: the second is asked only ahead.
    for (const char *ahead : {"-fetch-ahead=no", "-fetch-ahead=yes"}) {
        START_RIG(rig, {ahead});
        mta::CommandRun run = mail_from(rig, kAllowed4, "user@ahead.milter.test");
        EXPECT_EQ(run.out.find("<** 5"), std::string::npos) << ahead << run.out;
        EXPECT_FALSE(vdl::find_decision(rig.milter.log(), {{"mailfrom_result", "pass"}}).empty())
            << ahead << rig.milter.log();
    }
    const long asked = vt::dns_queries_settled("second.ahead.milter.test", "TXT", before + 1);
    EXPECT_EQ(asked, before + 1) << "asked once, by the milter that fetches ahead";
}

// A check that could not be completed does not hold the mail up here: the message is delivered,
// and the field records temperror so that later readers can tell it from a pass.
TEST(MilterMail, TemperrorIsAcceptedByDefault) {
    START_RIG(rig);
    mta::CommandRun run = send(rig, kAllowed4, "user@broken.milter.test", "client.example");
    ASSERT_EQ(run.status, 0) << run.out;
    mta::Message m = only_message(rig);
    EXPECT_EQ(vmt::read_auth_results(m.fields("Authentication-Results")),
              std::vector<std::string>{
                  "id=mx.varden.test | spf=temperror smtp.mailfrom=user@broken.milter.test"})
        << m.text;
}

TEST(MilterMail, TemperrorIsDeferredWhenConfigured) {
    START_RIG(rig, {"-defer=temperror"});
    mta::CommandRun run = mail_from(rig, kAllowed4, "user@broken.milter.test");
    EXPECT_NE(run.out.find("<** 451 4.7.24 "), std::string::npos) << run.out;
    // What is not deferred still goes through.
    mta::CommandRun pass = send(rig, kAllowed6, "user@allow.milter.test", "client.example");
    EXPECT_EQ(pass.status, 0) << pass.out;
    // A HELO name whose check is a temperror defers before the sender,
    // who would pass, is checked.
    mta::CommandRun helo = mail_from(rig, kAllowed4, "user@allow.milter.test", "broken.milter.test");
    EXPECT_NE(helo.out.find("<** 451 4.7.24 "), std::string::npos) << helo.out;
    EXPECT_FALSE(vdl::find_decision(rig.milter.log(), {{"client", "192.0.2.10"},
                                                       {"helo", "broken.milter.test"},
                                                       {"from", "<user@allow.milter.test>"},
                                                       {"helo_result", "temperror"},
                                                       {"mailfrom_result", "-"},
                                                       {"action", "defer"},
                                                       {"status", "4.7.24"}})
                     .empty())
        << rig.milter.log();
}

// The sender is the one the IPv4 test uses, so the pass here rests on the record listing the IPv6
// address too.
TEST(MilterMail, Ipv6ClientIsCheckedByItsAddress) {
    START_RIG(rig);
    mta::CommandRun run = send(rig, kAllowed6, "user@allow.milter.test", "client.example");
    ASSERT_EQ(run.status, 0) << run.out;
    mta::Message m = only_message(rig);
    EXPECT_EQ(vmt::read_auth_results(m.fields("Authentication-Results")),
              std::vector<std::string>{
                  "id=mx.varden.test | spf=pass smtp.mailfrom=user@allow.milter.test"})
        << m.text;
    std::vector<std::string> received = m.fields("Received-SPF");
    ASSERT_EQ(received.size(), 1u) << m.text;
    // An IPv6 address is no dot-atom: it goes as a quoted-string.
    EXPECT_NE(received[0].find("client-ip=\"2001:db8::10\";"), std::string::npos) << received[0];
}

// An empty sender has no domain to look up, so the HELO name takes its place. The result is then
// reported as smtp.helo, with no smtp.mailfrom beside it.
TEST(MilterMail, NullSenderIsCheckedAsPostmasterOfTheHelo) {
    START_RIG(rig);
    mta::CommandRun run = send(rig, kAllowed4, "<>", "helo.milter.test");
    ASSERT_EQ(run.status, 0) << run.out;
    mta::Message m = only_message(rig);
    EXPECT_EQ(vmt::read_auth_results(m.fields("Authentication-Results")),
              std::vector<std::string>{"id=mx.varden.test | spf=pass smtp.helo=helo.milter.test"})
        << m.text;
    std::vector<std::string> received = m.fields("Received-SPF");
    ASSERT_EQ(received.size(), 1u) << m.text;
    EXPECT_NE(received[0].find("identity=helo;"), std::string::npos) << received[0];

    // Same HELO name, other address: the refusal names the HELO identity, so it cannot be mistaken
    // for a sender check.
    mta::CommandRun refused = mail_from(rig, kForeign4, "<>", "helo.milter.test");
    EXPECT_NE(refused.out.find("<** 550 5.7.23 HELO helo.milter.test is not 192.0.2.66"),
              std::string::npos)
        << refused.out;
}

// On its own plain.milter.test gives none, and the forged-field test shows such mail delivered, so
// the 550 can come only from the HELO check.
TEST(MilterMail, FailingHeloDecidesBeforeTheSender) {
    START_RIG(rig);
    // The sender's domain has no record; the HELO name's record refuses.
    mta::CommandRun run = mail_from(rig, kForeign4, "user@plain.milter.test", "helo.milter.test");
    EXPECT_NE(run.out.find("<** 550 5.7.23 HELO helo.milter.test is not 192.0.2.66"),
              std::string::npos)
        << run.out;
}

TEST(MilterMail, LoopbackClientsAreLeftAlone) {
    START_RIG(rig);
    mta::CommandRun run = send(
        rig, "127.0.0.1", "user@allow.milter.test", "client.example",
        {"--add-header", "Authentication-Results: mx.varden.test; spf=pass smtp.mailfrom=a.example"});
    ASSERT_EQ(run.status, 0) << run.out;
    mta::Message m = only_message(rig);
    EXPECT_EQ(m.fields("Received-SPF").size(), 0u) << m.text;
    // A trusted client's fields are its own business (a content filter
    // handing back what we checked on the way in).
    EXPECT_EQ(vmt::read_auth_results(m.fields("Authentication-Results")),
              std::vector<std::string>{"id=mx.varden.test | spf=pass smtp.mailfrom=a.example"})
        << m.text;
}

TEST(MilterMail, AuthenticatedClientsAreNotCheckedButForgeriesGo) {
    // Postfix sends a macro's default when the session has no value of its
    // own: every session here looks authenticated.
    START_RIG(rig, {}, {"milter_macro_defaults = {auth_authen}=alice"});
    mta::CommandRun run = send(
        rig, kForeign4, "user@allow.milter.test", "client.example",
        {"--add-header", "Authentication-Results: mx.varden.test; spf=pass smtp.mailfrom=a.example"});
    ASSERT_EQ(run.status, 0) << run.out;
    mta::Message m = only_message(rig);
    EXPECT_EQ(m.fields("Received-SPF").size(), 0u) << m.text;
    EXPECT_EQ(m.fields("Authentication-Results").size(), 0u) << m.text;
    EXPECT_FALSE(vdl::find_decision(rig.milter.log(), {{"client", kForeign4},
                                                       {"reason", "sasl"},
                                                       {"mailfrom_result", "-"},
                                                       {"action", "accept"}})
                     .empty())
        << rig.milter.log();
}

TEST(MilterMail, CheckThatRunsOutOfItsBudgetIsATemporaryError) {
    START_RIG(rig, {"-check-timeout=1", "-defer=temperror"});
    mta::CommandRun run = mail_from(rig, kAllowed4, "user@slow.milter.test");
    EXPECT_NE(run.out.find("<** 451 4.7.24 "), std::string::npos) << run.out;
    EXPECT_FALSE(vdl::find_decision(rig.milter.log(), {{"from", "<user@slow.milter.test>"},
                                                       {"mailfrom_result", "temperror"},
                                                       {"action", "defer"}})
                     .empty())
        << rig.milter.log();
}

// -max-checks caps the checks at once: while one check waits for a slow
// domain, a message past the cap is deferred at once instead of waiting;
// once the slow check is done, messages are checked again.
TEST(MilterMail, MessagesPastTheCheckCapAreDeferredAtOnce) {
    START_RIG(rig, {"-max-checks=1"});
    bool deferred = false;
    // Which message reaches the milter first is the MTA's affair: when a
    // quick message took the one slot first, the slow one was the message
    // deferred, and the round starts again.
    for (int round = 0; round < 5 && !deferred; ++round) {
        std::atomic<bool> slow_done{false};
        std::thread slow([&] {
            mail_from(rig, kAllowed4, "user@slow.milter.test");
            slow_done = true;
        });
        while (!slow_done && !deferred) {
            mta::CommandRun run = mail_from(rig, kAllowed4, "user@allow.milter.test");
            deferred = run.out.find("<** 451 4.3.0 ") != std::string::npos;
        }
        slow.join();
    }
    EXPECT_TRUE(deferred) << rig.milter.log();
    EXPECT_NE(rig.milter.log().find("deferred: too many checks at once"), std::string::npos) << rig.milter.log();
    mta::CommandRun after = mail_from(rig, kAllowed4, "user@allow.milter.test");
    EXPECT_EQ(after.out.find("<** "), std::string::npos) << after.out;
}

TEST(MilterMail, HostileSendersStayInsideTheirFields) {
    START_RIG(rig);
    // A quoted local part with the specials of both header fields.
    mta::CommandRun run = send(rig, kAllowed4, "\"a;b=c (d)\\\"e\"@allow.milter.test",
                               "client.example");
    ASSERT_EQ(run.status, 0) << run.out;
    mta::Message m = only_message(rig);
    std::vector<std::string> results = vmt::read_auth_results(m.fields("Authentication-Results"));
    ASSERT_EQ(results.size(), 1u) << m.text;
    // Only the start is fixed, because the reader decides how the quoted local part is shown.
    EXPECT_EQ(results[0].rfind("id=mx.varden.test | spf=pass smtp.mailfrom=", 0), 0u)
        << results[0];
    // "id=mx.varden.test" has 17 characters and " | " three more, so the search starts at 20, just
    // after the first separator. Another one further on would mean that the sender had smuggled in
    // a result.
    EXPECT_EQ(results[0].find(" | ", 20), std::string::npos) << "a second result: " << results[0];
    std::vector<std::string> received = m.fields("Received-SPF");
    ASSERT_EQ(received.size(), 1u) << m.text;
    // The result word still stands first, so the odd sender did not push anything in front of it.
    EXPECT_EQ(received[0].rfind("pass ", 0), 0u) << received[0];

    // The explanation's percent sign reaches the client as it is.
    mta::CommandRun refused = mail_from(rig, kAllowed4, "user@pct.milter.test");
    EXPECT_NE(refused.out.find("<** 550 5.7.23 100% refused for pct.milter.test"),
              std::string::npos)
        << refused.out;
}

TEST(MilterMail, MessageWithMoreForgeriesThanTheCapIsRefused) {
    START_RIG(rig);
    std::vector<std::string> headers;
    // One more than the milter removes (kMaxForgedFields).
    for (int i = 0; i <= 1000; ++i) {
        // The loop includes both 0 and 1000 and so adds 1001 fields, one past the cap of 1000.
        // Each takes two arguments, the option and its value.
        headers.push_back("--add-header");
        headers.push_back("Authentication-Results: mx.varden.test; spf=pass");
    }
    // The whole session is needed, since header fields arrive only after MAIL FROM. Client and
    // sender are a pair that passes, so the refusal cannot come from the SPF result.
    mta::CommandRun run = send(rig, kAllowed4, "user@allow.milter.test", "client.example", headers);
    EXPECT_NE(run.out.find("<** 550 5.7.1 Too many Authentication-Results header fields"),
              std::string::npos)
        << run.out.substr(run.out.size() > 2000 ? run.out.size() - 2000 : 0);
}

// The operator's settings through Postfix: the HELO list of its own
// before MAIL FROM, RFC 7372's reply codes with the text template, a HELO
// name that names the client, a trusted forwarder and a skipped sender
// domain. Each decision is one log line, read back here.
TEST(MilterMail, OperatorSettings) {
    START_RIG(rig, {"-helo-reject=fail,softfail", "-reject=fail,permerror", "-defer=temperror",
                    "-skip-helo=host.milter.test", "-trusted-forwarders=fwd.milter.test",
                    "-skip-senders=.skip.milter.test",
                    "-reply-text=SPF %{result} (client %{client}): %{explanation}"});
    struct Case {
        const char *name, *client, *helo, *from;
        std::string reply;  // part of the transcript
    };
    const Case cases[] = {
        {"a HELO softfail refused before the sender, who passes", kAllowed4, "soft-helo.milter.test",
         "user@allow.milter.test", "<** 550 5.7.1 SPF softfail (client 192.0.2.10): "},
        {"fail", kForeign4, "client.example", "user@allow.milter.test",
         "<** 550 5.7.23 SPF fail (client 192.0.2.66): 192.0.2.66 may not send mail for allow.milter.test"},
        {"permerror", kAllowed4, "client.example", "user@perm.milter.test",
         "<** 550 5.7.24 SPF permerror (client 192.0.2.10): "},
        {"temperror", kAllowed4, "client.example", "user@broken.milter.test",
         "<** 451 4.7.24 SPF temperror (client 192.0.2.10): "},
        {"a listed HELO name that names the client: not checked", kForeign4, "host.milter.test",
         "user@allow.milter.test", "<-  250 "},
        {"the same HELO name from another address: checked", "192.0.2.67", "host.milter.test",
         "user@allow.milter.test", "<** 550 5.7.23 "},
        {"a skipped sender domain", kForeign4, "client.example", "user@a.skip.milter.test", "<-  250 "},
    };
    for (const Case &c : cases) {
        mta::CommandRun run = mail_from(rig, c.client, c.from, c.helo);
        EXPECT_NE(run.out.find(c.reply), std::string::npos) << c.name << "\n" << run.out;
    }
    // A trusted forwarder's client: delivered with the sender's own result
    // and the forwarder named, never a pass.
    mta::CommandRun run = send(rig, "192.0.2.50", "user@allow.milter.test", "client.example");
    ASSERT_EQ(run.status, 0) << run.out;
    mta::Message m = only_message(rig);
    std::vector<std::string> received = m.fields("Received-SPF");
    ASSERT_EQ(received.size(), 1u) << m.text;
    EXPECT_EQ(received[0].rfind("fail (trusted forwarder fwd.milter.test; ", 0), 0u) << received[0];
    EXPECT_EQ(vmt::read_auth_results(m.fields("Authentication-Results")),
              std::vector<std::string>{
                  "id=mx.varden.test | spf=fail smtp.mailfrom=user@allow.milter.test"})
        << m.text;

    const std::string log = rig.milter.log();
    const std::vector<std::pair<const char *, vdl::Fields>> lines = {
        {"HELO refusal", {{"client", kAllowed4}, {"helo", "soft-helo.milter.test"},
                          {"from", "<user@allow.milter.test>"}, {"helo_result", "softfail"},
                          {"mailfrom_result", "-"}, {"action", "reject"}, {"code", "550"},
                          {"status", "5.7.1"}, {"reason", "checked"}}},
        {"skipped HELO", {{"client", kForeign4}, {"helo", "host.milter.test"}, {"reason", "skip-helo"}}},
        {"skipped sender", {{"from", "<user@a.skip.milter.test>"}, {"reason", "skip-sender"}}},
        {"forwarder", {{"client", "192.0.2.50"}, {"reason", "trusted-forwarder"},
                       {"forwarder", "fwd.milter.test"}, {"mailfrom_result", "fail"}, {"action", "accept"}}},
    };
    vdl::expect_decisions(log, lines);
}

// -dry-run: nothing refused, the header fields and the log say what
// would have been; -header picks the fields.
TEST(MilterMail, DryRunAndHeaderChoice) {
    struct Case {
        const char *header;
        size_t received_spf, auth_results;
    };
    const Case cases[] = {
        {"both", 1, 1},
        {"received-spf", 1, 0},
        {"authentication-results", 0, 1},
        {"none", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        START_RIG(rig, {"-dry-run", std::string("-header=") + c.header});
        mta::CommandRun run = send(rig, kForeign4, "user@allow.milter.test", "client.example");
        ASSERT_EQ(run.status, 0) << run.out;
        mta::Message m = only_message(rig);
        std::vector<std::string> received = m.fields("Received-SPF");
        std::vector<std::string> results = m.fields("Authentication-Results");
        ASSERT_EQ(received.size(), c.received_spf) << m.text;
        ASSERT_EQ(results.size(), c.auth_results) << m.text;
        if (!received.empty()) {
            EXPECT_EQ(received[0].rfind("fail (dry run: would reject; ", 0), 0u) << received[0];
        }
        if (!results.empty()) {
            EXPECT_EQ(vmt::read_auth_results(results),
                      std::vector<std::string>{
                          "id=mx.varden.test | spf=fail smtp.mailfrom=user@allow.milter.test"})
                << results[0];
            EXPECT_NE(results[0].find("spf=fail (dry run: would reject)"), std::string::npos) << results[0];
        }
        EXPECT_FALSE(vdl::find_decision(rig.milter.log(), {{"action", "accept"},
                                                           {"would", "reject"},
                                                           {"status", "5.7.23"}})
                         .empty())
            << rig.milter.log();
    }
}

}  // namespace
