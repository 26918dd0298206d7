// The results the programs report, end to end: vardenask -rfc7208 and
// vardend --rfc7208 as processes, asking the loopback DNS server for the
// names of tests/dns/zones/rfc7208.zone through the real resolver layer,
// beside the same checks without the mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/query_log.h"
#include "system/tools_run.h"
#include "vardend_process.h"

namespace {

// One row of the -rfc7208 table. The word and the number are checked apart, the word in three
// output lines and the number as the exit status, so a program that changes only one of them still
// fails.
struct AskCase {
    const char *name;
    std::vector<std::string> args;
    std::string first_line;  // the result line
    int status;              // the result's enumeration value
};

// A string shorter than the prefix simply compares unequal: compare() cuts the range at the end of
// the string, and position 0 is valid even when the string is empty.
bool starts_with(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(Rfc7208System, VardenaskResults) {
    VT_REQUIRE_TEST_DNS();
    const std::vector<std::string> mode = {"-rfc7208", "-ip=192.0.2.10", "-helo=mail.rfc7208.test"};
    // Copies the common options on each call, so one row's sender never reaches the next. Rows
    // that need another client, HELO name or identity spell out their whole argument list.
    auto with = [&mode](const std::string &sender) {
        std::vector<std::string> args = mode;
        args.push_back("-sender=" + sender);
        return args;
    };
    // The HELO identity row takes its sender from two.rfc7208.test, which gives permerror as a
    // sender above; a pass therefore shows that the HELO name was checked instead.
    const AskCase cases[] = {
        {"pass", with("u@pass.rfc7208.test"), "pass", 2},
        {"no such domain is none", with("u@nx.rfc7208.test"), "none", 5},
        {"server failure is temperror", with("u@servfail.rfc7208.test"), "temperror", 6},
        {"unparsable answer is temperror", with("u@formerr.rfc7208.test"), "temperror", 6},
        {"two records are permerror", with("u@two.rfc7208.test"), "permerror", 7},
        {"syntax error after a match is permerror", with("u@syntax.rfc7208.test"), "permerror", 7},
        {"third void lookup is permerror", with("u@void.rfc7208.test"), "permerror", 7},
        {"redirect after the mechanisms", with("u@redirect.rfc7208.test"), "pass", 2},
        {"include of a domain without record", with("u@include.rfc7208.test"), "permerror", 7},
        {"domain that is no name", with("u@[192.0.2.1]"), "none", 5},
        {"null MX matches nothing", with("u@nullmx.rfc7208.test"), "fail", 3},
        {"null sender is postmaster at the HELO name",
         {"-rfc7208", "-ip=192.0.2.12", "-helo=mail.rfc7208.test", "-sender="}, "pass", 2},
        {"HELO identity", {"-rfc7208", "-identity=helo", "-ip=192.0.2.12",
                           "-helo=mail.rfc7208.test", "-sender=u@two.rfc7208.test"}, "pass", 2},
        {"HELO identity of an address literal", {"-rfc7208", "-identity=helo", "-ip=192.0.2.12",
                                                 "-helo=[192.0.2.12]", "-sender=u@pass.rfc7208.test"},
         "none", 5},
        {"no localhost shortcut", {"-rfc7208", "-ip=127.0.0.1", "-sender=u@pass.rfc7208.test"},
         "fail", 3},
    };
    for (const auto &c : cases) {
        vt::ProgramRun run = vt::run_program(VARDEN_VARDENASK, "vardenask", c.args, "");
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out << run.err;
        const std::vector<std::string> lines = vt::lines_of(run.out);
        // Result, SMTP comment, header comment, Received-SPF and
        // Authentication-Results: nothing before, nothing after.
        ASSERT_EQ(lines.size(), 5u) << c.name << "\n" << run.out;
        // lines_of counts an unfinished last line too, so five lines alone do not prove the final
        // newline. The assertion before this also keeps back() off an empty string.
        EXPECT_EQ(run.out.back(), '\n') << c.name << ": the last line is whole";
        EXPECT_EQ(lines[0], c.first_line) << c.name;
        // The space after the result makes the whole word match, not just the start of a longer
        // one.
        EXPECT_TRUE(starts_with(lines[3], "Received-SPF: " + c.first_line + " ")) << lines[3];
        EXPECT_TRUE(starts_with(lines[4], "Authentication-Results: vardenask; spf=" +
                                              c.first_line + " "))
            << lines[4];
        EXPECT_EQ(run.err, "") << c.name;
    }
}

// Without the mode the same checks keep the library's results: a failure
// to get a record is reported and leaves the result unset.
TEST(Rfc7208System, VardenaskWithoutTheMode) {
    VT_REQUIRE_TEST_DNS();
    // Three of these senders also stand in the table above, where the mode changes the outcome:
    // two.rfc7208.test gives permerror and 7 there, but "(invalid)" and 0 here.
    const struct {
        const char *sender;
        std::string first_line;
        int status;
    } cases[] = {
        {"u@pass.rfc7208.test", "pass", 2},
        {"u@servfail.rfc7208.test", "(invalid)", 0},
        {"u@two.rfc7208.test", "(invalid)", 0},
        {"u@include.rfc7208.test", "error (temporary)", 6},
    };
    for (const auto &c : cases) {
        vt::ProgramRun run = vt::run_program(VARDEN_VARDENASK, "vardenask",
                                             {"-ip=192.0.2.10", std::string("-sender=") + c.sender}, "");
        EXPECT_EQ(run.status, c.status) << c.sender << "\n" << run.out;
        std::vector<std::string> lines = vt::lines_of(run.out);
        // An error report may come first; the result line follows it.
        size_t at = 0;
        if (!lines.empty() && lines[0] == "StartError") {
            while (at < lines.size() && lines[at] != "EndError") ++at;
            // Steps past EndError to the result: with StartError, one detail line and EndError,
            // the index goes from 0 to 2 and then to 3. If EndError never comes, the index ends
            // beyond the last line and the assertion below stops the test before lines[at] is
            // read.
            ++at;
        }
        ASSERT_LT(at, lines.size()) << run.out;
        EXPECT_EQ(lines[at], c.first_line) << c.sender;
        EXPECT_EQ(run.out.find("Authentication-Results"), std::string::npos) << run.out;
    }
}

// The reply of vardend --rfc7208 names the RFC result, also when the
// library mode would have answered with a failure.
TEST(Rfc7208System, VardendResults) {
    VT_REQUIRE_TEST_DNS();
    const struct {
        const char *name;
        std::string request;
        std::string result;
    } cases[] = {
        {"pass", "ip=192.0.2.10\nhelo=mail.rfc7208.test\nsender=u@pass.rfc7208.test\n", "pass"},
        {"none", "ip=192.0.2.10\nsender=u@nx.rfc7208.test\n", "none"},
        {"temperror", "ip=192.0.2.10\nsender=u@servfail.rfc7208.test\n", "temperror"},
        {"permerror", "ip=192.0.2.10\nsender=u@two.rfc7208.test\n", "permerror"},
        {"null sender", "ip=192.0.2.12\nhelo=mail.rfc7208.test\nsender=\n", "pass"},
    };
    // One daemon serves every case. The wait for its message matters because a datagram sent
    // before the socket is bound would be lost, and the first case would get no reply.
    int port = vdt::free_port();
    vdt::Daemon d({"--rfc7208", "--udpport=" + std::to_string(port)});
    ASSERT_TRUE(d.wait_for_stderr("Accepting datagrams on")) << d.err();
    for (const auto &c : cases) {
        const std::string reply = vdt::ask_udp(port, c.request);
        const std::vector<std::string> lines = vt::lines_of(reply);
        // Must stop the test on a short reply, since lines[2] is read next.
        ASSERT_GE(lines.size(), 4u) << c.name << "\n" << reply;
        EXPECT_EQ(lines[2], "result=" + c.result) << c.name << "\n" << reply;
        // The leading newline ties the key to the start of a line, so the same text inside another
        // value does not count.
        EXPECT_NE(reply.find("\nreceived_spf=" + c.result + " "), std::string::npos) << reply;
        // The error key is expected in every reply, a pass included; its value is left open.
        EXPECT_NE(reply.find("\nerror="), std::string::npos) << reply;
    }
}

}  // namespace
