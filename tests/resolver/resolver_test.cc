// The programs behind a real recursive resolver: Unbound (the fixture in
// unbound_fixture.h) between them and the test DNS server, as on a mail
// host. Checks through it give what they give without it; its failures
// (SERVFAIL, no answer in time) are the temporary failures of the mode;
// an answer too long for UDP still arrives (over TCP); in the RFC 7208
// mode an answer lives as long as its TTL. Names:
// tests/dns/zones/resolver.zone and the conformance table's zone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dns/query_log.h"
#include "resolver/unbound_fixture.h"
#include "support/launch.h"
#include "system/conformance_cases.h"
#include "system/vardend_process.h"

namespace {

using resolver::Unbound;

// vardenask's arguments for one conformance row, as the conformance
// system test gives them, in the RFC 7208 mode or the default one.
std::vector<std::string> ask_args(const vt::ConformanceCase &c, bool rfc7208) {
    std::vector<std::string> args = {"-ip=" + c.ip, "-default-explanation=" + vt::kReceiverExplanation,
                                     "-name=" + vt::kReceivingHost};
    if (rfc7208) args.insert(args.begin(), "-rfc7208");
    if (c.identity == vt::Identity::kHelo) {
        args.insert(args.end(), {"-identity=helo", "-sender=u@fail.conformance.test"});
    } else {
        args.push_back("-sender=" + c.sender);
    }
    if (!c.helo.empty()) args.push_back("-helo=" + c.helo);
    return args;
}

// Every row of the conformance table, in both modes, gives the same
// output and exit status asked directly and through Unbound. A row whose
// explanation holds the time of the check may differ in that second, so
// its result line alone is compared. Under a wrapper (valgrind) every
// tenth row runs: each run costs a second or more there.
class ThroughUnbound : public testing::TestWithParam<bool> {};

TEST_P(ThroughUnbound, ConformanceTableGivesTheSameResults) {
    VT_REQUIRE_TEST_DNS();
    Unbound unbound;
    ASSERT_TRUE(unbound.ok()) << unbound.error();
    const size_t step = vt::under_wrapper() ? 10 : 1;
    const auto &cases = vt::conformance_cases();
    size_t compared = 0;
    for (size_t i = 0; i < cases.size(); i += step) {
        const vt::ConformanceCase &c = cases[i];
        const auto args = ask_args(c, GetParam());
        vdt::Finished direct = vdt::run_to_exit(VARDEN_VARDENASK, args);
        vdt::Finished through = vdt::run_to_exit(VARDEN_VARDENASK, args, unbound.through());
        EXPECT_EQ(through.status, direct.status) << c.name << "\n" << through.err;
        if (c.name == "lookup_formerr_temperror" && !GetParam()) {
            // A resolver answers SERVFAIL for a server's FORMERR: the
            // default mode then names a temporary failure, not the
            // server's own error.
            EXPECT_NE(through.out.find("Error: Temporary DNS failure for 'formerr.conformance.test'.\n"),
                      std::string::npos)
                << through.out;
        } else if (c.explanation == vt::kTimeExplanation) {
            EXPECT_EQ(through.out.substr(0, through.out.find('\n')), direct.out.substr(0, direct.out.find('\n')))
                << c.name;
        } else {
            EXPECT_EQ(through.out, direct.out) << c.name;
        }
        EXPECT_EQ(through.err, direct.err) << c.name;
        ++compared;
    }
    EXPECT_GT(compared, 20u);
    // Every check went through Unbound: it answered at least once per run.
    EXPECT_GE(unbound.stats()["total.num.queries"], static_cast<double>(compared)) << unbound.log();
}

INSTANTIATE_TEST_SUITE_P(Modes, ThroughUnbound, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "Rfc7208" : "Default"; });

// What the resolver's failures give. Unbound answers SERVFAIL both when
// the server does (servfail.*) and when the server does not answer in
// time (slow.*, held back 30 s); the client's own time-out comes to the
// same temporary failure.
struct FailureCase {
    const char *name;
    std::string sender;
    bool rfc7208;
    std::string first_line;  // vardenask's result line
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class UnboundFails : public testing::TestWithParam<FailureCase> {};

TEST_P(UnboundFails, VardenaskGivesTheTemporaryFailure) {
    VT_REQUIRE_TEST_DNS();
    const FailureCase &c = GetParam();
    Unbound unbound;
    ASSERT_TRUE(unbound.ok()) << unbound.error();
    std::vector<std::string> args = {"-ip=192.0.2.7", "-sender=" + c.sender};
    if (c.rfc7208) args.insert(args.begin(), "-rfc7208");
    vdt::Finished f = vdt::run_to_exit(VARDEN_VARDENASK, args, unbound.through(), 60);
    if (c.rfc7208) {
        EXPECT_EQ(f.out.substr(0, f.out.find('\n')), c.first_line) << f.out << f.err;
        EXPECT_EQ(f.status, 6) << f.out;
        EXPECT_NE(f.out.find("problem=\"DNS lookup failure\""), std::string::npos) << f.out;
    } else {
        // The error block comes first, then the result line.
        const std::string end = "EndError\n";
        const size_t after = f.out.find(end);
        ASSERT_NE(after, std::string::npos) << f.out;
        const std::string rest = f.out.substr(after + end.size());
        EXPECT_EQ(rest.substr(0, rest.find('\n')), c.first_line) << f.out << f.err;
        EXPECT_NE(f.out.find("ErrorCode: (26) DNS lookup failure\n"), std::string::npos) << f.out;
    }
}

const FailureCase kFailureCases[] = {
    {"record_servfail_rfc", "u@servfail.resolver.test", true, "temperror"},
    {"record_timeout_rfc", "u@slow.resolver.test", true, "temperror"},
    {"include_servfail_rfc", "u@inc-servfail.resolver.test", true, "temperror"},
    {"include_timeout_rfc", "u@inc-slow.resolver.test", true, "temperror"},
    {"a_servfail_rfc", "u@a-servfail.resolver.test", true, "temperror"},
    // The default mode: no usable record is "(invalid)"; a mechanism's
    // failed lookup ends the check with error (temporary).
    {"record_servfail_default", "u@servfail.resolver.test", false, "(invalid)"},
    {"record_timeout_default", "u@slow.resolver.test", false, "(invalid)"},
    {"include_servfail_default", "u@inc-servfail.resolver.test", false, "error (temporary)"},
    {"include_timeout_default", "u@inc-slow.resolver.test", false, "error (temporary)"},
    {"a_servfail_default", "u@a-servfail.resolver.test", false, "error (temporary)"},
};

INSTANTIATE_TEST_SUITE_P(Resolver, UnboundFails, testing::ValuesIn(kFailureCases),
                         [](const testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

// vardend in the default mode: the sender's record that the resolver
// could not fetch is reported as a DNS lookup failure, whatever the cause.
TEST(UnboundFailsVardend, SendersRecordIsADnsLookupFailure) {
    VT_REQUIRE_TEST_DNS();
    Unbound unbound;
    ASSERT_TRUE(unbound.ok()) << unbound.error();
    const int port = vdt::free_port();
    vdt::Daemon d({"--udpport=" + std::to_string(port)}, unbound.through());
    ASSERT_TRUE(d.wait_for_stderr("Accepting datagrams on")) << d.err();
    for (const std::string sender : {"u@servfail.resolver.test", "u@slow.resolver.test"}) {
        const std::string reply = vdt::ask_udp(port, "ip=192.0.2.7\nsender=" + sender + "\n");
        EXPECT_NE(reply.find("\nerror=DNS lookup failure\n"), std::string::npos) << sender << ":\n" << reply;
        EXPECT_NE(reply.find("\nresult=unknown\n"), std::string::npos) << sender << ":\n" << reply;
    }
}

// A TXT answer over 512 bytes: the server truncates it over UDP, Unbound
// fetches it again over TCP; Unbound's own answer is too long for the
// client's UDP as well, so the client asks again over TCP too.
TEST(UnboundTcp, TruncatedAnswerIsFetchedOverTcp) {
    VT_REQUIRE_TEST_DNS();
    Unbound unbound;
    ASSERT_TRUE(unbound.ok()) << unbound.error();
    for (bool rfc7208 : {false, true}) {
        std::vector<std::string> args = {"-ip=192.0.2.7", "-sender=u@big.resolver.test"};
        if (rfc7208) args.push_back("-rfc7208");
        vdt::Finished f = vdt::run_to_exit(VARDEN_VARDENASK, args, unbound.through());
        EXPECT_EQ(f.status, 2) << f.out << f.err;
        EXPECT_EQ(f.out.rfind("pass\n", 0), 0u) << f.out << f.err;
    }
    auto stats = unbound.stats();
    EXPECT_GE(stats["num.query.tcpout"], 1) << "Unbound asked the server over TCP";
    EXPECT_GE(stats["num.query.tcp"], 1) << "the client asked Unbound over TCP";
}

// A test DNS server of the test's own, on an address of its own, serving
// one folder of zones that the test rewrites: stop, rewrite, start again.
class OwnZoneServer {
  public:
    OwnZoneServer() : address_(resolver::own_loopback(54)) {}
    ~OwnZoneServer() { stop(); }
    const std::string &address() const { return address_; }
    const std::string &zones() const { return zones_.path(); }
    bool start() {
        const std::string ready = zones_.path() + "/ready";
        unlink(ready.c_str());
        pid_ = fork();
        if (pid_ == 0) {
            execl("/usr/bin/python3", "python3", VARDEN_TEST_DNS_DIR "/server/zone_server.py", "--zones",
                  zones_.path().c_str(), "--address", address_.c_str(), "--port", "53", "--ready", ready.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 300; ++i) {
            if (!vdt::read_file(ready).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    std::string address_;
    vdt::TempDir zones_;
    pid_t pid_ = -1;
};

// A record of 2 s at a server of the test's own, Unbound in front of
// it; change() puts another record in its place.
class TtlRig {
  public:
    TtlRig() {
        write("v=spf1 ip4:192.0.2.0/24 -all");
        started_ = server_.start();
        unbound_ = std::make_unique<Unbound>(resolver::UnboundOptions{server_.address(), {}});
    }
    bool ready() const { return started_ && unbound_->ok(); }
    std::string why() const { return started_ ? unbound_->error() : "the zone server did not start"; }
    const Unbound &unbound() const { return *unbound_; }
    // The record that fails the client from now on; true once served.
    bool change() {
        server_.stop();
        write("v=spf1 -all");
        return server_.start();
    }
    // Waits past the TTL of the first record.
    static void wait_past_ttl() { std::this_thread::sleep_for(std::chrono::seconds(3)); }

  private:
    void write(const std::string &record) {
        std::ofstream(server_.zones() + "/ttl.zone") << "ttl.resolver.test 2 TXT \"" << record << "\"\n";
    }
    OwnZoneServer server_;
    bool started_ = false;
    std::unique_ptr<Unbound> unbound_;
};

// Unbound keeps an answer no longer than its TTL: a check once the TTL
// of the old record has passed sees the new one.
TEST(UnboundTtl, ChangedRecordIsSeenAfterItsTtl) {
    VT_REQUIRE_TEST_DNS();
    TtlRig rig;
    ASSERT_TRUE(rig.ready()) << rig.why();
    const std::vector<std::string> args = {"-rfc7208", "-ip=192.0.2.7", "-sender=u@ttl.resolver.test"};
    vdt::Finished before = vdt::run_to_exit(VARDEN_VARDENASK, args, rig.unbound().through());
    ASSERT_EQ(before.out.rfind("pass\n", 0), 0u) << before.out << before.err;
    ASSERT_TRUE(rig.change());
    TtlRig::wait_past_ttl();
    vdt::Finished after = vdt::run_to_exit(VARDEN_VARDENASK, args, rig.unbound().through());
    EXPECT_EQ(after.out.rfind("fail\n", 0), 0u) << after.out << after.err;
}

// The RFC 7208 mode keeps each answer as long as its TTL in the daemon's
// own cache too: one vardend sees the changed record once the old one's
// TTL has passed.
TEST(UnboundTtl, DaemonSeesChangedRecordAfterItsTtl) {
    VT_REQUIRE_TEST_DNS();
    TtlRig rig;
    ASSERT_TRUE(rig.ready()) << rig.why();
    const int port = vdt::free_port();
    vdt::Daemon d({"--rfc7208", "--udpport=" + std::to_string(port)}, rig.unbound().through());
    ASSERT_TRUE(d.wait_for_stderr("Accepting datagrams on")) << d.err();
    const std::string request = "ip=192.0.2.7\nsender=u@ttl.resolver.test\n";
    const std::string before = vdt::ask_udp(port, request);
    ASSERT_NE(before.find("\nresult=pass\n"), std::string::npos) << before;
    ASSERT_TRUE(rig.change());
    TtlRig::wait_past_ttl();
    const std::string after = vdt::ask_udp(port, request);
    EXPECT_NE(after.find("\nresult=fail\n"), std::string::npos) << after;
}

}  // namespace
