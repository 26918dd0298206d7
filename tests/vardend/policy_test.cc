// The policy service's pure parts: the request stream, the action texts,
// the decision for each kind of request, and the memory of messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_limits.h"
#include "policy_decision.h"
#include "policy_protocol.h"

namespace {

using namespace std::string_literals;
using vardend::PolicyRequest;

// One line per request: the kept attributes and the problem.
std::string show(const PolicyRequest &r) {
    // An unset attribute prints as "-" and an empty one as "[]": the parser keeps the two apart,
    // and so do the cases below.
    auto v = [](const std::optional<std::string> &s) { return s ? "[" + *s + "]" : "-"; };
    std::string out = "request=" + v(r.request) + " state=" + v(r.protocol_state) +
                      " client=" + v(r.client_address) + " helo=" + v(r.helo_name) +
                      " sender=" + v(r.sender) + " instance=" + v(r.instance) +
                      " sasl=" + v(r.sasl_username);
    if (r.problem == PolicyRequest::Problem::kMalformed) out += " MALFORMED(" + r.problem_text + ")";
    if (r.problem == PolicyRequest::Problem::kTooLong) out += " TOOLONG(" + r.problem_text + ")";
    return out;
}

// Feeds the bytes in steps of piece, which must not be 0 or the loop would stay where it is. One
// parser takes all the steps, so a line cut between two of them has to be put together again.
// substr shortens the last step by itself.
std::vector<std::string> parse(const std::string &bytes, size_t piece) {
    vardend::PolicyParser parser;
    std::vector<PolicyRequest> done;
    for (size_t i = 0; i < bytes.size(); i += piece) parser.feed(bytes.substr(i, piece), done);
    std::vector<std::string> out;
    for (const auto &r : done) out.push_back(show(r));
    // finish() is true when the input stops inside a request; that partial request is not among
    // those in done.
    if (parser.finish()) out.push_back("PENDING AT END");
    return out;
}

struct ParseCase {
    const char *name;
    std::string bytes;
    std::vector<std::string> want;
};

// The limit counts the line without its line end. "sender=" takes 7 bytes against the 2 of "a=",
// so dropping 5 of the x's gives a line exactly at the limit and dropping 4 gives one byte too
// many. With a limit of 8192: 7 + 8185 = 8192, and 7 + 8186 = 8193.
const std::string kLine(varden::kPolicyLineMax - 2, 'x');  // "a=" + this: a line at the limit

TEST(PolicyParser, Table) {
    const std::string none = " state=- client=- helo=- sender=- instance=- sasl=-";
    // A problem does not end the request: the parser reads on to the empty line, so "request=r"
    // after the long line is kept and "request=next" has no problem of its own. A bare empty line
    // yields a request without attributes. The s suffix keeps the bytes after a NUL, which a
    // string made from a plain literal would lose.
    const ParseCase cases[] = {
        {"one request, unknown attributes ignored",
         "request=smtpd_access_policy\nprotocol_state=RCPT\nclient_address=192.0.2.1\n"
         "helo_name=h.example\nsender=a@b.example\nrecipient=x@y\ninstance=1.2.3\n"
         "sasl_username=\nccert_subject=whatever=more\n\n",
         {"request=[smtpd_access_policy] state=[RCPT] client=[192.0.2.1] helo=[h.example] "
          "sender=[a@b.example] instance=[1.2.3] sasl=[]"}},
        {"two requests, the later value of a name wins, CRLF lines",
         "request=a\r\nrequest=b\r\n\r\nsender=\n\n",
         {"request=[b]" + none, "request=-" + none.substr(0, none.find(" sender")) +
                                    " sender=[] instance=- sasl=-"}},
        {"a value keeps its bytes: blanks, '=', high bytes",
         "helo_name= a=b \xff\xfe\n\n",
         {"request=- state=- client=- helo=[ a=b \xff\xfe] sender=- instance=- sasl=-"}},
        {"a bare empty line is an empty request", "\n", {"request=-" + none}},
        {"a line without '='", "request=x\nnonsense\n\n",
         {"request=[x]" + none + " MALFORMED(an attribute line without \"=\")"}},
        {"an empty name", "=value\n\n", {"request=-" + none + " MALFORMED(an attribute without a name)"}},
        {"a NUL byte", "request=a\0b\n\n"s,
         {"request=-" + none + " MALFORMED(a NUL byte in an attribute line)"}},
        {"a line at the limit is kept", "sender=" + kLine.substr(5) + "\n\n",
         {"request=- state=- client=- helo=- sender=[" + kLine.substr(5) + "] instance=- sasl=-"}},
        {"a line one over the limit is dropped, the request too long",
         "sender=" + kLine.substr(4) + "\nrequest=r\n\nrequest=next\n\n",
         {"request=[r]" + none + " TOOLONG(an attribute line over 8192 bytes)", "request=[next]" + none}},
        {"end of input inside a request", "request=smtpd_access_policy\nsender=a", {"PENDING AT END"}},
        {"end of input after a whole request", "request=r\n\n", {"request=[r]" + none}},
    };
    for (const auto &c : cases) {
        // Single bytes split each line end and name, 7 falls at shifting places, and size + 1
        // hands over the input in one piece. The result must not depend on how the stream is cut.
        for (size_t piece : {size_t(1), size_t(7), c.bytes.size() + 1}) {
            EXPECT_EQ(parse(c.bytes, piece), c.want) << c.name << " (pieces of " << piece << ")";
        }
    }
}

TEST(PolicyParser, RequestOverTheLimitIsDroppedButAnswered) {
    // Lines within their limit, a request beyond its own.
    std::string line = "x=" + std::string(1000, 'y') + "\n";
    // Built up to one byte below the request limit, because the closing empty line counts as well.
    // With a limit of 65536, 65 lines of 1003 bytes give 65195; another would pass 65535, so the
    // filler makes up the last 340 bytes, newline included.
    std::string at_limit;
    while (at_limit.size() + line.size() <= varden::kPolicyRequestMax - 1) at_limit += line;
    at_limit += std::string(varden::kPolicyRequestMax - 1 - at_limit.size() - 1, 'z') + "\n";
    ASSERT_EQ(at_limit.size() + 1, varden::kPolicyRequestMax);  // with its empty line
    auto within = parse(at_limit + "\n", 4096);
    ASSERT_EQ(within.size(), 1u);
    // Only the length is judged here: the filler line has no "=", which the parser reports as
    // malformed.
    EXPECT_EQ(within[0].find("TOOLONG"), std::string::npos) << within[0];

    // The extra "q" joins the first line and makes the request one byte too long. It must still
    // yield one entry, so that answers stay in step with requests, and the parser must find the
    // start of the next request.
    auto over = parse("q" + at_limit + "\nrequest=after\n\n", 4096);
    ASSERT_EQ(over.size(), 2u);
    EXPECT_NE(over[0].find("TOOLONG(a request over 65536 bytes)"), std::string::npos) << over[0];
    EXPECT_NE(over[1].find("request=[after]"), std::string::npos) << over[1];
}

// CR, LF and NUL each become one blank, so CR LF leaves two. A line end inside the action would
// end the attribute early and let the rest be read as further attributes. The length limit covers
// the action text alone; "action=" and the closing empty line come on top.
TEST(PolicyReply, ActionsCannotBreakTheirLine) {
    EXPECT_EQ(vardend::format_policy_reply("DUNNO"), "action=DUNNO\n\n");
    EXPECT_EQ(vardend::format_policy_reply("550 5.7.23 a\r\nb\0c"s), "action=550 5.7.23 a  b c\n\n");
    std::string longest(varden::kPolicyActionMax + 10, 'a');
    EXPECT_EQ(vardend::format_policy_reply(longest),
              "action=" + longest.substr(0, varden::kPolicyActionMax) + "\n\n");
}

TEST(PolicyNetwork, Table) {
    using vardend::parse_policy_network;
    using vardend::policy_address_in;
    // The prefix lengths are past the width of the address (33 of 32, 129 of 128), missing,
    // followed by text, or written with too many digits. A host name is refused, since a network
    // is given as numbers.
    for (const char *bad : {"", "192.0.2.0/33", "::1/129", "192.0.2.0/", "192.0.2.0/2x",
                            "host.example", "192.0.2.0/0024"})
        EXPECT_FALSE(parse_policy_network(bad)) << bad;
    std::vector<vardend::PolicyNetwork> nets = {*parse_policy_network("192.0.2.1/24"),
                                                *parse_policy_network("2001:db8::/32"),
                                                *parse_policy_network("198.51.100.7")};
    struct {
        const char *address;
        bool in;
    } cases[] = {{"192.0.2.0", true},    {"192.0.2.255", true},  {"192.0.3.0", false},
                 {"198.51.100.7", true}, {"198.51.100.8", false}, {"2001:db8:ffff::1", true},
                 {"2001:db9::1", false}, {"not an address", false}, {"", false}};
    for (const auto &c : cases) EXPECT_EQ(policy_address_in(c.address, nets), c.in) << c.address;
    // A prefix of 0 compares no bits, so any IPv4 address is inside.
    EXPECT_TRUE(policy_address_in("0.0.0.1", {*parse_policy_network("0.0.0.0/0")}));
}

// A checker answering from a table of domains, noting every call.
class FakeChecker : public vardend::SpfChecker {
  public:
    // Both checks note the call before answering, so the tests can see which checks ran and in
    // which order, also when the answer is an error.
    vardend::SpfOutcome check_helo(const std::string &client, const std::string &helo) override {
        calls.push_back("helo " + client + " " + helo);
        return outcome(helo, "helo=" + helo);
    }
    vardend::SpfOutcome check_mail_from(const std::string &client, const std::string &helo,
                                        const std::string &sender) override {
        calls.push_back("mailfrom " + client + " " + helo + " <" + sender + ">");
        // For the null sender the domain is the HELO name. A sender without "@" is used whole:
        // find gives npos, and npos + 1 wraps to 0.
        std::string domain = sender.empty() ? helo : sender.substr(sender.find('@') + 1);
        return outcome(domain, "mailfrom=" + (sender.empty() ? "postmaster@" + helo : sender));
    }
    std::vector<std::string> calls;

  private:
    // The first label of the domain is the result, so a test picks the result by the address it
    // writes. Names such as x.example or mx.skip.example give "x" and "mx", which are in no reject
    // or defer list here and so settle nothing. "broken.example" stands for a check that could not
    // run: error is set and checked is left alone.
    static vardend::SpfOutcome outcome(const std::string &domain, const std::string &identity) {
        vardend::SpfOutcome o;
        if (domain == "broken.example") {
            o.error = "Out of memory";
            return o;
        }
        o.checked = true;
        o.result = domain.substr(0, domain.find('.'));  // "fail.example" gives fail
        o.smtp_comment = o.result == "pass" ? "" : "explanation of " + domain;
        o.header_comment = "comment on " + domain;
        o.received_spf = "Received-SPF: " + o.result + " (" + o.header_comment + ") " + identity;
        o.auth_results = "mx.test; spf=" + o.result + " smtp." + identity;
        return o;
    }
};

// The defaults describe a request that is checked: state RCPT, an address outside the skip list
// and a HELO that passes. The empty instance means that nothing is remembered between two such
// requests, and sasl_username stays unset.
PolicyRequest request(const std::string &sender, const std::string &helo = "pass.example",
                      const std::string &client = "192.0.2.10", const std::string &state = "RCPT") {
    PolicyRequest r;
    r.request = "smtpd_access_policy";
    r.protocol_state = state;
    r.client_address = client;
    r.helo_name = helo;
    r.sender = sender;
    r.instance = "";
    return r;
}

// `r` as a recipient of the message `instance`.
PolicyRequest in(PolicyRequest r, const std::string &instance) {
    r.instance = instance;
    return r;
}

// want_calls holds the checks in the order they must run; empty means that the decision was made
// without SPF. want_log tells whether a line in log is expected, as for requests that could not be
// handled normally.
struct DecideCase {
    const char *name;
    PolicyRequest request;
    std::string want_action;
    std::vector<std::string> want_calls;
    bool want_log = false;
};

vardend::PolicySettings settings_with(std::set<std::string> defer, std::string state = "RCPT") {
    vardend::PolicySettings s = vardend::PolicySettings::defaults();
    s.defer = std::move(defer);
    s.state = std::move(state);
    return s;
}

TEST(PolicyDecide, Table) {
    PolicyRequest authenticated = request("a@fail.example");
    authenticated.sasl_username = "alice";
    PolicyRequest no_request = request("a@pass.example");
    no_request.request.reset();
    PolicyRequest other_request = request("a@pass.example");
    other_request.request = "other_policy";
    PolicyRequest malformed = request("a@fail.example");
    // The problem is set by hand as the parser would set it, on a sender that would be rejected,
    // so DUNNO shows that no check was made.
    malformed.problem = PolicyRequest::Problem::kMalformed;
    malformed.problem_text = "an attribute line without \"=\"";
    PolicyRequest too_long = request("a@fail.example");
    too_long.problem = PolicyRequest::Problem::kTooLong;
    too_long.problem_text = "a request over 65536 bytes";
    PolicyRequest no_client = request("a@fail.example");
    no_client.client_address.reset();

    const std::string mailfrom = "mailfrom 192.0.2.10 pass.example ";
    // HELO is checked first, and a result in the reject list ends the matter there, which is why
    // the case with a failing HELO has one call; otherwise MAIL FROM is checked and gives the
    // answer. A missing or different request type gets a 451, but requests that are malformed, too
    // long or without a usable client address get DUNNO with a log line.
    const DecideCase cases[] = {
        {"pass: the header", request("a@pass.example"),
         "PREPEND Received-SPF: pass (comment on pass.example) mailfrom=a@pass.example",
         {"helo 192.0.2.10 pass.example", mailfrom + "<a@pass.example>"}},
        {"fail: rejected with the explanation", request("a@fail.example"),
         "550 5.7.23 explanation of fail.example",
         {"helo 192.0.2.10 pass.example", mailfrom + "<a@fail.example>"}},
        {"softfail, neutral, none, permerror: headers", request("a@softfail.example"),
         "PREPEND Received-SPF: softfail (comment on softfail.example) mailfrom=a@softfail.example",
         {"helo 192.0.2.10 pass.example", mailfrom + "<a@softfail.example>"}},
        {"temperror: a header by default", request("a@temperror.example"),
         "PREPEND Received-SPF: temperror (comment on temperror.example) mailfrom=a@temperror.example",
         {"helo 192.0.2.10 pass.example", mailfrom + "<a@temperror.example>"}},
        {"a failing HELO settles it", request("a@pass.example", "fail.example"),
         "550 5.7.23 explanation of fail.example", {"helo 192.0.2.10 fail.example"}},
        {"a HELO temperror leaves it to MAIL FROM", request("a@pass.example", "temperror.example"),
         "PREPEND Received-SPF: pass (comment on pass.example) mailfrom=a@pass.example",
         {"helo 192.0.2.10 temperror.example", "mailfrom 192.0.2.10 temperror.example <a@pass.example>"}},
        {"null sender: postmaster@HELO, checked once", request("", "fail.example"),
         "550 5.7.23 explanation of fail.example", {"mailfrom 192.0.2.10 fail.example <>"}},
        {"null sender without HELO: nothing to check", request("", ""), "DUNNO", {}},
        {"no HELO: MAIL FROM only", request("a@fail.example", ""),
         "550 5.7.23 explanation of fail.example", {"mailfrom 192.0.2.10  <a@fail.example>"}},
        {"authenticated client", authenticated, "DUNNO", {}},
        {"loopback IPv4 skipped", request("a@fail.example", "fail.example", "127.0.0.53"), "DUNNO", {}},
        {"loopback IPv6 skipped", request("a@fail.example", "fail.example", "::1"), "DUNNO", {}},
        {"IPv6 client checked", request("a@fail.example", "x.example", "2001:db8::1"),
         "550 5.7.23 explanation of fail.example",
         {"helo 2001:db8::1 x.example", "mailfrom 2001:db8::1 x.example <a@fail.example>"}},
        {"MAIL state not checked by default", request("a@fail.example", "x", "192.0.2.10", "MAIL"),
         "DUNNO", {}},
        {"DATA state not checked by default", request("a@fail.example", "x", "192.0.2.10", "DATA"),
         "DUNNO", {}},
        {"no request attribute", no_request,
         "451 4.3.5 SPF policy service: not an smtpd_access_policy request", {}, true},
        {"another request type", other_request,
         "451 4.3.5 SPF policy service: not an smtpd_access_policy request", {}, true},
        {"malformed", malformed, "DUNNO", {}, true},
        {"too long", too_long, "DUNNO", {}, true},
        {"no client address", no_client, "DUNNO", {}, true},
        {"client address that is no address", request("a@fail.example", "x", "unknown"), "DUNNO", {},
         true},
        {"the check cannot run", request("a@broken.example"), "DUNNO",
         {"helo 192.0.2.10 pass.example", mailfrom + "<a@broken.example>"}, true},
    };
    for (const auto &c : cases) {
        FakeChecker checker;
        vardend::PolicyDecider decider(vardend::PolicySettings::defaults(), checker, 16,
                                       std::chrono::seconds(60));
        vardend::PolicyDecision d = decider.decide(c.request);
        EXPECT_EQ(d.action, c.want_action) << c.name;
        EXPECT_EQ(checker.calls, c.want_calls) << c.name;
        EXPECT_EQ(!d.log.empty(), c.want_log) << c.name << ": log [" << d.log << "]";
    }
}

TEST(PolicyDecide, SettingsChooseActionsAndState) {
    struct {
        const char *name;
        vardend::PolicySettings settings;
        PolicyRequest request;
        std::string want;
    } cases[] = {
        {"temperror deferred", settings_with({"temperror"}), request("a@temperror.example"),
         "451 4.7.24 explanation of temperror.example"},
        {"nothing rejected", [] {
             auto s = vardend::PolicySettings::defaults();
             s.reject.clear();
             return s;
         }(),
         request("a@fail.example"),
         "PREPEND Received-SPF: fail (comment on fail.example) mailfrom=a@fail.example"},
        {"softfail rejected too", [] {
             auto s = vardend::PolicySettings::defaults();
             s.reject.insert("softfail");
             return s;
         }(),
         request("a@softfail.example"), "550 5.7.1 explanation of softfail.example"},
        {"no client skipped", [] {
             auto s = vardend::PolicySettings::defaults();
             s.skip.clear();
             return s;
         }(),
         request("a@fail.example", "x.example", "127.0.0.1"), "550 5.7.23 explanation of fail.example"},
        {"checked at MAIL", settings_with({}, "MAIL"),
         request("a@fail.example", "x.example", "192.0.2.1", "mail"),
         "550 5.7.23 explanation of fail.example"},
        {"then not at RCPT", settings_with({}, "MAIL"), request("a@fail.example"), "DUNNO"},
    };
    for (auto &c : cases) {
        FakeChecker checker;
        vardend::PolicyDecider decider(c.settings, checker, 16, std::chrono::seconds(60));
        EXPECT_EQ(decider.decide(c.request).action, c.want) << c.name;
    }
}

// The HELO result decides when it is in the reject or the defer list
// (the milter's rule too); then MAIL FROM is not checked at all.
TEST(PolicyDecide, HeloResultInADeferListDecides) {
    const std::string helo_temperror = "helo 192.0.2.10 temperror.example";
    // The case with a deferred sender shows the order: both identities have a listed result, yet
    // only the HELO is asked, and its 550 wins over the 451 that the sender would have got.
    struct {
        const char *name;
        vardend::PolicySettings settings;
        PolicyRequest request;
        std::string want;
        std::vector<std::string> want_calls;
        const char *want_result;  // the deciding result, for the metrics
    } cases[] = {
        {"HELO temperror deferred", settings_with({"temperror"}),
         request("a@pass.example", "temperror.example"), "451 4.7.24 explanation of temperror.example",
         {helo_temperror}, "temperror"},
        {"HELO temperror not listed: MAIL FROM decides", settings_with({"softfail"}),
         request("a@pass.example", "temperror.example"),
         "PREPEND Received-SPF: pass (comment on pass.example) mailfrom=a@pass.example",
         {helo_temperror, "mailfrom 192.0.2.10 temperror.example <a@pass.example>"}, "pass"},
        {"a HELO fail rejects before a deferred sender", settings_with({"temperror"}),
         request("a@temperror.example", "fail.example"), "550 5.7.23 explanation of fail.example",
         {"helo 192.0.2.10 fail.example"}, "fail"},
    };
    for (auto &c : cases) {
        FakeChecker checker;
        vardend::PolicyDecider decider(c.settings, checker, 16, std::chrono::seconds(60));
        vardend::PolicyDecision d = decider.decide(c.request);
        EXPECT_EQ(d.action, c.want) << c.name;
        EXPECT_EQ(checker.calls, c.want_calls) << c.name;
        EXPECT_STREQ(d.result, c.want_result) << c.name;
    }
}

// Postfix asks once per recipient with the same instance.
TEST(PolicyDecide, OneCheckAndOneHeaderPerMessage) {
    FakeChecker checker;
    vardend::PolicySettings settings = vardend::PolicySettings::defaults();
    settings.auth_results = true;
    vardend::PolicyDecider decider(settings, checker, 16, std::chrono::seconds(60));
    std::vector<std::string> actions;
    // A message is known by more than its instance: another sender under m1 is a new check. For a
    // message that passed, the first RCPT gets the header and later ones DUNNO; the first DATA
    // gets Authentication-Results and the next DUNNO. A rejection is repeated to each recipient,
    // since each needs its own refusal, and m2 has nothing to add at DATA.
    const PolicyRequest steps[] = {
        in(request("a@pass.example"), "m1"),     in(request("a@pass.example"), "m1"),
        in(request("a@fail.example"), "m2"),     in(request("a@fail.example"), "m2"),
        in(request("a@pass.example"), "m1"),     // m1 again: remembered
        in(request("b@pass.example"), "m1"),     // same instance, another sender: a new check
        in(request("a@pass.example", "pass.example", "192.0.2.10", "DATA"), "m1"),
        in(request("a@pass.example", "pass.example", "192.0.2.10", "DATA"), "m1"),
        in(request("a@fail.example", "pass.example", "192.0.2.10", "DATA"), "m2"),
        in(request("a@pass.example"), ""),       // no instance: checked every time
        in(request("a@pass.example"), ""),
    };
    std::vector<std::string> results;  // of the checks run, for the metrics
    for (const auto &r : steps) {
        vardend::PolicyDecision d = decider.decide(r);
        actions.push_back(d.action);
        // A remembered answer has a null result, so a message is counted once in the metrics
        // however many recipients it has. The "-" stands in for null, which a string cannot be
        // built from.
        results.push_back(d.result != nullptr ? d.result : "-");
    }
    const std::string header = "PREPEND Received-SPF: pass (comment on pass.example) mailfrom=";
    std::vector<std::string> want = {
        header + "a@pass.example",
        "DUNNO",
        "550 5.7.23 explanation of fail.example",
        "550 5.7.23 explanation of fail.example",
        "DUNNO",
        header + "b@pass.example",
        "PREPEND Authentication-Results: mx.test; spf=pass smtp.mailfrom=a@pass.example",
        "DUNNO",
        "DUNNO",
        header + "a@pass.example",
        header + "a@pass.example",
    };
    EXPECT_EQ(actions, want);
    EXPECT_EQ(results, (std::vector<std::string>{"pass", "-", "fail", "-", "-", "pass", "-", "-", "-",
                                                 "pass", "pass"}));
    // The checks run at steps 1, 3, 6, 10 and 11, two calls each; the other six steps ask nothing.
    EXPECT_EQ(checker.calls.size(), 2u * 5);  // HELO and MAIL FROM for five checks
}

// Each connection keeps its own message: however many other messages
// fill the shared memory meanwhile, its next recipient gets no second
// header, and its Authentication-Results comes once at DATA. A message
// that goes on on a new connection is served by the shared memory while
// it still holds the message, and checked again once it does not.
TEST(PolicyDecide, OneHeaderPerMessageWhateverOtherConnectionsAsk) {
    FakeChecker checker;
    vardend::PolicySettings settings = vardend::PolicySettings::defaults();
    settings.auth_results = true;
    // Room for 4 messages in the shared memory, so the 100 others below push m1 out.
    vardend::PolicyDecider decider(settings, checker, 4, std::chrono::seconds(60));
    const std::string header = "PREPEND Received-SPF: pass (comment on pass.example) mailfrom=a@pass.example";
    // One slot per connection, passed on each decide call. It starts empty and keeps the message
    // of its connection apart from the shared memory.
    vardend::InstanceSlot mine, other, reconnected;
    // The same time is used throughout, so nothing expires and only the size limit can make the
    // memory forget.
    const auto now = vardend::InstanceMemory::Clock::now();
    EXPECT_EQ(decider.decide(in(request("a@pass.example"), "m1"), now, &mine).action, header);
    // A slot that is still empty falls back to the shared memory, which holds m1 from the first
    // call, so no second header is given.
    EXPECT_EQ(decider.decide(in(request("a@pass.example"), "m1"), now, &reconnected).action, "DUNNO");
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(decider.decide(in(request("x@pass.example"), "flood" + std::to_string(i)), now, &other)
                      .action.rfind("PREPEND Received-SPF: ", 0),
                  0u);
    EXPECT_EQ(decider.decide(in(request("a@pass.example"), "m1"), now, &mine).action, "DUNNO");
    const PolicyRequest data = in(request("a@pass.example", "pass.example", "192.0.2.10", "DATA"), "m1");
    EXPECT_EQ(decider.decide(data, now, &mine).action,
              "PREPEND Authentication-Results: mx.test; spf=pass smtp.mailfrom=a@pass.example");
    EXPECT_EQ(decider.decide(data, now, &mine).action, "DUNNO");
    // A new connection after the flood: the shared memory has forgotten.
    vardend::InstanceSlot late;
    EXPECT_EQ(decider.decide(in(request("a@pass.example"), "m1"), now, &late).action, header);
}

TEST(InstanceMemory, BoundedAndExpiring) {
    using Clock = vardend::InstanceMemory::Clock;
    Clock::time_point t0{};
    vardend::InstanceMemory memory(3, std::chrono::seconds(100));
    for (const char *key : {"a", "b", "c"}) memory.store(key, {key, false, ""}, t0);
    EXPECT_EQ(memory.size(), 3u);
    EXPECT_TRUE(memory.find("a", t0));  // N entries: all kept
    // The lookup of "a" just above does not renew it: the entry stored first is the one that goes
    // when a fourth arrives.
    memory.store("d", {"d", false, ""}, t0 + std::chrono::seconds(1));
    EXPECT_EQ(memory.size(), 3u);  // N + 1: the oldest went
    EXPECT_FALSE(memory.find("a", t0));
    EXPECT_EQ(memory.find("b", t0 + std::chrono::seconds(99))->action, "b");
    // An entry lives while its age is below the ttl: b, stored at 0, is found at 99 s and gone at
    // 100 s. d was stored at 1 s and is 99 s old on the next line.
    EXPECT_FALSE(memory.find("b", t0 + std::chrono::seconds(100)));  // expired at its ttl
    EXPECT_EQ(memory.find("d", t0 + std::chrono::seconds(100))->action, "d");
    // c was not asked for, yet it is gone as well, so expired entries are dropped without being
    // looked up themselves.
    EXPECT_EQ(memory.size(), 1u);
}

// Long keys (instance, client, HELO and sender may each be a whole line)
// cannot make the memory hold more than its byte limit.
TEST(InstanceMemory, BoundedInBytes) {
    using Clock = vardend::InstanceMemory::Clock;
    Clock::time_point t0{};
    const std::string long_key(4000, 'k');
    // The accounting counts the key twice, the text of the entry once and a fixed 128 bytes: 2 *
    // 4001 + 1 + 128 = 8131. If the cost of an entry changes in InstanceMemory, this sum must
    // change with it.
    const size_t one = 2 * (long_key.size() + 1) + 1 + 128;  // key + digit, action "a"
    // 1000 entries are far more than are stored, so the limit of 3 * 8131 = 24393 bytes is the one
    // that acts.
    vardend::InstanceMemory memory(1000, std::chrono::seconds(100), 3 * one);
    for (char c : {'1', '2', '3'}) memory.store(long_key + c, {"a", false, ""}, t0);
    EXPECT_EQ(memory.size(), 3u);  // at the limit: all kept
    EXPECT_EQ(memory.bytes(), 3 * one);
    memory.store(long_key + '4', {"a", false, ""}, t0);
    EXPECT_EQ(memory.size(), 3u);  // one over: the oldest went
    EXPECT_FALSE(memory.find(long_key + '1', t0));
    EXPECT_TRUE(memory.find(long_key + '4', t0));
    EXPECT_LE(memory.bytes(), 3 * one);
    // Taking the pending header gives its bytes back.
    memory.store("ar", {"PREPEND x", true, "value"}, t0);
    size_t before = memory.bytes();
    // Taking the value empties it in the entry; "value" has 5 characters, hence the 5 on the next
    // line.
    EXPECT_EQ(memory.take_auth_results("ar", t0), "value");
    EXPECT_EQ(memory.bytes(), before - 5);
}

// The fake checker with the operator's exceptions: a HELO name on the
// list names the client 192.0.2.10; fwd.example passes 192.0.2.50.
class ExceptionChecker : public FakeChecker {
  public:
    bool helo_names_client(const varden_tool::DomainList &names, const std::string &client,
                           const std::string &helo) override {
        calls.push_back("names " + client + " " + helo);
        return varden_tool::domain_in_list(helo, names) && client == "192.0.2.10";
    }
    std::string trusted_forwarder(const varden_tool::DomainList &forwarders, const std::string &client) override {
        calls.push_back("forwarder " + client);
        return client == "192.0.2.50" && varden_tool::domain_in_list("fwd.example", forwarders) ? "fwd.example"
                                                                                                : "";
    }
};

// The operator's exceptions come before any SPF check, and each decision
// has its log line with the reason.
TEST(PolicyDecide, ExceptionsAndTheirLines) {
    vardend::PolicySettings s = vardend::PolicySettings::defaults();
    // The leading dot covers names below skip.example, such as mx.skip.example in the cases.
    s.skip_helo = {".skip.example"};
    s.trusted_forwarders = {"fwd.example"};
    s.skip_senders = {"lists.example"};
    struct Case {
        const char *name;
        PolicyRequest request;
        std::string want_action;  // its start
        std::vector<std::string> want_calls;
        std::string want_reason;
    };
    // The calls show the order: sender domain, HELO name, forwarder, then the SPF checks, with a
    // skip ending the search. The first case would also match on its HELO name, but that is not
    // asked. For a trusted forwarder the HELO check is left out and the sender's fail becomes a
    // header instead of a 550.
    const Case cases[] = {
        {"a skipped sender domain: nothing asked", request("a@lists.example", "mx.skip.example"), "DUNNO", {},
         "reason=skip-sender"},
        {"a HELO name that names the client", request("a@fail.example", "mx.skip.example"), "DUNNO",
         {"names 192.0.2.10 mx.skip.example"}, "reason=skip-helo"},
        {"the same name from another client: checked",
         request("a@fail.example", "mx.skip.example", "192.0.2.11"), "550 5.7.23 explanation of fail.example",
         {"names 192.0.2.11 mx.skip.example", "forwarder 192.0.2.11", "helo 192.0.2.11 mx.skip.example",
          "mailfrom 192.0.2.11 mx.skip.example <a@fail.example>"},
         "reason=checked"},
        {"a trusted forwarder's client: the sender's own result, accepted",
         request("a@fail.example", "relay.example", "192.0.2.50"),
         "PREPEND Received-SPF: fail (trusted forwarder fwd.example; comment on fail.example)",
         {"names 192.0.2.50 relay.example", "forwarder 192.0.2.50",
          "mailfrom 192.0.2.50 relay.example <a@fail.example>"},
         "reason=trusted-forwarder forwarder=fwd.example"},
    };
    for (const Case &c : cases) {
        ExceptionChecker checker;
        vardend::PolicyDecider decider(s, checker, 16, std::chrono::seconds(60));
        vardend::PolicyDecision d = decider.decide(c.request);
        EXPECT_EQ(d.action.rfind(c.want_action, 0), 0u) << c.name << ": " << d.action;
        EXPECT_EQ(checker.calls, c.want_calls) << c.name;
        EXPECT_NE(d.record.find(c.want_reason), std::string::npos) << c.name << ": " << d.record;
        EXPECT_EQ(d.record.rfind("spf client=" + *c.request.client_address + " ", 0), 0u) << d.record;
    }
    // A skip at another state than the check's is not a decision: no line.
    ExceptionChecker checker;
    vardend::PolicyDecider decider(s, checker, 16, std::chrono::seconds(60));
    PolicyRequest at_data = request("a@lists.example", "x.example", "192.0.2.10", "DATA");
    // The request now has two reasons to be skipped, an authenticated user and a listed sender
    // domain. At DATA neither leaves a record; at RCPT sasl is the reason given, so it takes
    // precedence over the sender domain.
    at_data.sasl_username = "alice";
    EXPECT_EQ(decider.decide(at_data).record, "");
    at_data.protocol_state = "RCPT";
    EXPECT_NE(decider.decide(at_data).record.find("reason=sasl"), std::string::npos);
}

}  // namespace
