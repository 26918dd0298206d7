// The daemon's command line and configuration file: option forms,
// numbers, users and groups, the flags list and the usage errors.
#include "options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "support/tool_test_support.h"

#include "support/vardend_flags.h"

namespace {

using vardend::Config;

// Printed by parse_options to its out stream on --help and on usage errors. StopsWithStatusOne
// compares it byte for byte, so adding or rewording an option means changing vt::kVardendFlags
// too.
const char *const kFlags = vt::kVardendFlags;

// Output of one parse: what it printed and what it decided.
struct Parsed {
    Config config;
    // When run is false the daemon must not start and status is its exit code: 1 after --help or
    // an error, 0 after --version.
    vardend::ParseOutcome outcome;
    std::string out;
    std::string err;
};

// Closes a memory stream and returns what was written to it. buf and len are references because
// open_memstream stores them on a flush or close: passed by value, they would still hold null and
// 0. The close therefore has to come before the read.
std::string drain(FILE *f, char *&buf, size_t &len) {
    std::fclose(f);
    std::string s = buf != nullptr ? std::string(buf, len) : std::string();
    // The buffer belongs to the caller once the stream is closed; the string above already holds a
    // copy, and free accepts null.
    std::free(buf);
    return s;
}

// Calls parse_options as main would: a program name, the arguments, then a null pointer. args is
// taken by value because argv needs writable strings that live until the call returns.
Parsed parse(std::vector<std::string> args) {
    // Inserted before any pointer is taken: inserting can move the strings, and pointers collected
    // earlier would dangle.
    args.insert(args.begin(), "vardend");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char *out_buf = nullptr, *err_buf = nullptr;
    size_t out_len = 0, err_len = 0;
    FILE *out = open_memstream(&out_buf, &out_len);
    FILE *err = open_memstream(&err_buf, &err_len);
    Parsed p;
    // The count comes from args, not argv, which has the closing null as well: for {"--tcp=26"}
    // argc is 2 and argv holds 3 pointers.
    p.outcome = vardend::parse_options(static_cast<int>(args.size()), argv.data(), p.config, out, err);
    p.out = drain(out, out_buf, out_len);
    p.err = drain(err, err_buf, err_len);
    return p;
}

// INET_ADDRSTRLEN leaves room for the longest dotted form with its NUL. inet_ntop returns text
// itself, which is copied into the string before the array goes out of scope.
std::string address_of(const Config &c) {
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &c.address, text, sizeof text);
}

TEST(Options, DefaultsListenNowhereAndBindLoopback) {
    Parsed p = parse({});
    ASSERT_TRUE(p.outcome.run);
    EXPECT_EQ(p.config.tcp_port, 0);
    EXPECT_EQ(p.config.udp_port, 0);
    EXPECT_FALSE(p.config.path);
    EXPECT_FALSE(p.config.set_user);
    EXPECT_FALSE(p.config.path_mode);
    EXPECT_EQ(address_of(p.config), "127.0.0.1");
    EXPECT_EQ(p.config.workers, vardend::default_workers());
    EXPECT_FALSE(p.config.check_timeout);  // the library's default budget
    EXPECT_EQ(p.out + p.err, "");
}

// An explicit 0 has to stay distinct from an option that was not given, so the field is an
// optional. The last case sets 5 through a prefix and then 7 through the full name, and the later
// one counts.
TEST(Options, CheckTimeout) {
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{"--check-timeout=3"}, 3},
        {{"--check-timeout", "0"}, 0},
        {{"--check=86400"}, 86400},
        // "--c" is ambiguous since --config came.
        {{"--ch=5", "--check-timeout=7"}, 7},
    };
    for (const auto &c : cases) {
        Parsed p = parse(c.first);
        ASSERT_TRUE(p.outcome.run) << c.first[0] << p.err;
        // -1 is outside the accepted range of 0 to 86400, so an unset field cannot pass for an
        // expected value here.
        EXPECT_EQ(p.config.check_timeout.value_or(-1), c.second) << c.first[0];
    }
}

struct PortCase {
    const char *name;
    std::vector<std::string> args;
    int tcp, udp, debug;
};

// Ports are read strictly, as StopsWithStatusOne shows, but the debug level takes whatever number
// the text starts with: "-4x" gives -4. The prefixes --t, --u and --d work only while no other
// long name starts with those letters.
TEST(Options, NumberForms) {
    const PortCase cases[] = {
        {"long name with =", {"--tcpport=825"}, 825, 0, 0},
        {"long name, value apart", {"--udpport", "53"}, 0, 53, 0},
        {"unique prefix", {"--tcp=26", "--udp", "27", "--deb=2"}, 26, 27, 2},
        {"shortest prefixes of the first options", {"--t=26", "--u", "27", "--d=2"}, 26, 27, 2},
        {"letters", {"-t", "825", "-p825", "-d1"}, 825, 825, 1},
        {"last occurrence wins", {"-t1", "--tcpport=2", "-t", "3"}, 3, 0, 0},
        {"ports at the ends of their range", {"--tcpport=1", "--udpport=65535"}, 1, 65535, 0},
        {"the debug level reads like atoi", {"-d", "-4x"}, 0, 0, -4},
    };
    for (const auto &c : cases) {
        Parsed p = parse(c.args);
        ASSERT_TRUE(p.outcome.run) << c.name;
        EXPECT_EQ(p.config.tcp_port, c.tcp) << c.name;
        EXPECT_EQ(p.config.udp_port, c.udp) << c.name;
        EXPECT_EQ(p.config.debug, c.debug) << c.name;
    }
}

// Skips blanks, takes a sign, then digits up to the first other character, and gives 0 when there
// are none. Values beyond int are held at INT_MAX or INT_MIN, where plain atoi has no defined
// result.
TEST(Options, ReadNumberLikeAtoi) {
    const std::pair<const char *, int> cases[] = {
        {"825", 825}, {"cpport", 0}, {" 12x", 12}, {"+7", 7}, {"-5", -5}, {"", 0},
        {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
    };
    for (const auto &c : cases) EXPECT_EQ(vardend::read_number(c.first), c.second) << c.first;
}

TEST(Options, PathModeAddressWorkers) {
    Parsed p = parse({"--path=/run/x.sock", "--pathmode=660", "--address=0.0.0.0", "--workers=3"});
    ASSERT_TRUE(p.outcome.run);
    EXPECT_EQ(p.config.path.value_or(""), "/run/x.sock");
    // The digits are octal: 660 becomes 0660, which is 432 in decimal, not 660.
    EXPECT_EQ(p.config.path_mode.value_or(0), 0660u);
    EXPECT_EQ(address_of(p.config), "0.0.0.0");
    EXPECT_EQ(p.config.workers, 3);
    EXPECT_EQ(p.config.client_share, 100);
    EXPECT_EQ(parse({"--client-share=100"}).config.client_share, 100);
    EXPECT_EQ(parse({"--client-share=1"}).config.client_share, 1);
    // The policy service's clients are strangers: bounded by default; the
    // waiting deadline is on by default, well inside Postfix's 100 s.
    EXPECT_EQ(p.config.policy_client_share, 25);
    EXPECT_EQ(parse({"--policy-client-share=100"}).config.policy_client_share, 100);
    EXPECT_EQ(p.config.queue_wait, 10);
    EXPECT_EQ(parse({"--queue-wait=0"}).config.queue_wait, 0);
    EXPECT_EQ(parse({"--queue-wait=3600"}).config.queue_wait, 3600);
    // Four octal digits are allowed, so the set-group-ID bit can be given with the permissions:
    // 2750 is 02000 plus 0750.
    EXPECT_EQ(parse({"-m", "2750"}).config.path_mode.value_or(0), 02750u);
    EXPECT_EQ(parse({"-a", "192.0.2.7"}).config.address.s_addr, inet_addr("192.0.2.7"));
}

// The two limits treat 0 differently: --idle-timeout=0 is accepted, while --max-connections=0 is
// refused in StopsWithStatusOne. A metrics port of 0 exists only as the default, because the
// option itself takes 1 to 65535.
TEST(Options, ConnectionLimitsAndMetrics) {
    Parsed d = parse({});
    EXPECT_EQ(d.config.max_connections, 4096);
    EXPECT_EQ(d.config.idle_timeout, 300);
    EXPECT_EQ(d.config.metrics_port, 0);
    Parsed p = parse({"--max-connections=10", "--idle-timeout=0", "--metrics-port=9100"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_EQ(p.config.max_connections, 10);
    EXPECT_EQ(p.config.idle_timeout, 0);
    EXPECT_EQ(p.config.metrics_port, 9100);
    // Unique prefixes select the new options too; the old ones keep theirs.
    Parsed q = parse({"--max=7", "--idle=5", "--met=81", "--tcp=26", "--pathm=660"});
    ASSERT_TRUE(q.outcome.run) << q.err;
    EXPECT_EQ(q.config.max_connections, 7);
    EXPECT_EQ(q.config.idle_timeout, 5);
    EXPECT_EQ(q.config.metrics_port, 81);
    EXPECT_EQ(q.config.tcp_port, 26);
    EXPECT_EQ(q.config.path_mode.value_or(0), 0660u);
}

TEST(Options, Rfc7208) {
    EXPECT_FALSE(parse({}).config.rfc7208);
    Parsed p = parse({"--rfc7208", "--udpport=53"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_TRUE(p.config.rfc7208);
    EXPECT_EQ(p.config.udp_port, 53);
    EXPECT_TRUE(parse({"--rfc"}).config.rfc7208);
}

// --nameserver differs from the number options, where the last occurrence wins: its values are
// joined with commas in the order given, so the two uses below become one list of three servers.
TEST(Options, ResolverAndDnsServers) {
    Parsed p = parse({});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_TRUE(p.config.resolver == varden_tool::Resolver::kAres);
    EXPECT_EQ(p.config.dns_servers, "");
    p = parse({"--resolver=libresolv"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_TRUE(p.config.resolver == varden_tool::Resolver::kLibresolv);
    // Unique prefixes; the values of repeated --nameserver add up.
    p = parse({"--res", "ares", "--name=127.0.0.1:5353", "--nameserver", "[::1]:53,192.0.2.53"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_TRUE(p.config.resolver == varden_tool::Resolver::kAres);
    EXPECT_EQ(p.config.dns_servers, "127.0.0.1:5353,[::1]:53,192.0.2.53");
    // The documented prefix of --rfc7208 stays unique beside --resolver.
    EXPECT_TRUE(parse({"--rf"}).config.rfc7208);
    Parsed bad = parse({"--resolver=bind"});
    EXPECT_FALSE(bad.outcome.run);
    EXPECT_EQ(bad.err, "Invalid resolver bind: give ares or libresolv\n");
    EXPECT_EQ(parse({"--r=ares"}).err, "Invalid argument\n");  // --resolver or --rfc7208
}

// Needs a system with a user and a group called root, both numbered 0. value_or(1) turns an unset
// field into 1, so a lookup that was skipped cannot look like a found 0.
TEST(Options, UsersAndGroupsByNameAndNumber) {
    Parsed p = parse({"--setuser=root", "--setgroup=0", "--pathuser=0", "--pathgroup=root"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_EQ(p.config.set_user.value_or(1), 0u);
    EXPECT_EQ(p.config.set_user_group, 0u);
    EXPECT_EQ(p.config.set_group.value_or(1), 0u);
    EXPECT_EQ(p.config.path_user.value_or(1), 0u);
    EXPECT_EQ(p.config.path_group.value_or(1), 0u);
}

struct StopCase {
    const char *name;
    std::vector<std::string> args;
    std::string out, err;
};

// Two kinds of stop share status 1. Usage problems and --help print the flags list on out; a bad
// value leaves out empty and is explained on err. The -h letter requires a value, which is why
// "-h" alone is an invalid argument while "-h x" is help.
TEST(Options, StopsWithStatusOne) {
    // Some inputs sit just past a limit: port 65536 would become 0 in 16 bits, and 17777 has a bit
    // above the twelve of a file mode. "-tcpport" is the letter t with the rest as its value,
    // hence "Invalid port cpport". "--pa" fits path, pathmode, pathuser and pathgroup, so it
    // selects none.
    const StopCase cases[] = {
        {"help", {"--help"}, kFlags, "\n"},
        {"help letter with a value", {"-h", "x"}, kFlags, "\n"},
        {"help letter without its value", {"-h"}, kFlags, "Invalid argument\n"},
        {"missing value", {"--tcpport"}, kFlags, "Invalid argument\n"},
        {"unknown option", {"--bogus"}, kFlags, "Invalid argument\n"},
        {"ambiguous prefix", {"--pa=1"}, kFlags, "Invalid argument\n"},
        {"unknown user", {"-u", "no-such-user-vd"}, "", "Failed to find user no-such-user-vd\nUnknown user\n"},
        {"unknown user number", {"--pathuser=4000000000"}, "",
         "Failed to find user 4000000000\nUnknown user\n"},
        {"unknown group", {"-g", "no-such-group-vd"}, "", "Failed to find user no-such-group-vd\nUnknown group\n"},
        {"unknown path group", {"--pathgroup=no-such-group-vd"}, "",
         "Failed to find user no-such-group-vd\nUnknown group\n"},
        {"mode not octal", {"--pathmode=98"}, "", "Invalid mode 98: give an octal mode such as 660\n"},
        {"mode too large", {"--pathmode=17777"}, "", "Invalid mode 17777: give an octal mode such as 660\n"},
        {"address not IPv4", {"--address=::1"}, "",
         "Invalid address ::1: give an IPv4 address such as 127.0.0.1\n"},
        {"no workers", {"--workers=0"}, "", "Invalid number of workers 0: give 1 to 4096\n"},
        {"too many workers", {"-w", "4097"}, "", "Invalid number of workers 4097: give 1 to 4096\n"},
        {"workers not a number", {"-w", "4x"}, "", "Invalid number of workers 4x: give 1 to 4096\n"},
        {"no client share", {"--client-share=0"}, "", "Invalid client share 0: give 1 to 100 percent\n"},
        {"client share past the whole", {"--client-share=101"}, "", "Invalid client share 101: give 1 to 100 percent\n"},
        {"no policy client share", {"--policy-client-share=0"}, "", "Invalid client share 0: give 1 to 100 percent\n"},
        {"queue wait past an hour", {"--queue-wait=3601"}, "",
         "Invalid queue wait 3601: give whole seconds from 0 (no limit) to 3600\n"},
        {"queue wait not a number", {"--queue-wait=5s"}, "",
         "Invalid queue wait 5s: give whole seconds from 0 (no limit) to 3600\n"},
        {"port that would wrap", {"--udpport=65536"}, "", "Invalid port 65536: give 1 to 65535\n"},
        {"port zero", {"--tcpport=0"}, "", "Invalid port 0: give 1 to 65535\n"},
        {"port not a number", {"--tcpport=abc"}, "", "Invalid port abc: give 1 to 65535\n"},
        {"port with trailing text", {"-t", "82x5"}, "", "Invalid port 82x5: give 1 to 65535\n"},
        {"negative port", {"-p", "-1"}, "", "Invalid port -1: give 1 to 65535\n"},
        {"one dash long name is the letter with a value that is no port", {"-tcpport", "825"}, "",
         "Invalid port cpport: give 1 to 65535\n"},
        {"metrics port out of range", {"--metrics-port=70000"}, "", "Invalid port 70000: give 1 to 65535\n"},
        {"empty socket path", {"--path="}, "", "Invalid socket path: give the name of a file\n"},
        {"no connections", {"--max-connections=0"}, "", "Invalid number of connections 0: give 1 to 1048576\n"},
        {"idle time-out not a number", {"--idle-timeout=5m"}, "",
         "Invalid idle time-out 5m: give 0 to 86400 seconds\n"},
        {"ambiguous new prefix", {"--m=1"}, kFlags, "Invalid argument\n"},
        {"check time-out over a day", {"--check-timeout=86401"}, "",
         "Invalid check time-out 86401: give whole seconds from 0 (no limit) to 86400\n"},
        {"check time-out not whole seconds", {"--check-timeout=2.5"}, "",
         "Invalid check time-out 2.5: give whole seconds from 0 (no limit) to 86400\n"},
        {"check time-out negative", {"--check-timeout=-1"}, "",
         "Invalid check time-out -1: give whole seconds from 0 (no limit) to 86400\n"},
    };
    for (const auto &c : cases) {
        Parsed p = parse(c.args);
        EXPECT_FALSE(p.outcome.run) << c.name;
        EXPECT_EQ(p.outcome.status, 1) << c.name;
        EXPECT_EQ(p.out, c.out) << c.name;
        EXPECT_EQ(p.err, c.err) << c.name;
    }
}

// Fetching ahead is on unless switched off, and the last of several settings counts:
// --fetch-ahead=no followed by --fetch=yes leaves it on. The configuration file accepts off as
// well as no.
TEST(Options, FetchAhead) {
    EXPECT_TRUE(parse({}).config.fetch_ahead);
    Parsed p = parse({"--fetch-ahead=no"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_FALSE(p.config.fetch_ahead);
    EXPECT_TRUE(parse({"--fetch-ahead=no", "--fetch=yes"}).config.fetch_ahead);
    Parsed bad = parse({"--fetch-ahead=maybe"});
    EXPECT_FALSE(bad.outcome.run);
    EXPECT_EQ(bad.err, "Invalid fetch-ahead maybe: give yes or no\n");
    vt::TextFile file("fetch-ahead = off\n");
    p = parse({"--config=" + file.path()});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_FALSE(p.config.fetch_ahead);
}

// Every long option is a key of the file; the command line wins over it,
// wherever --config stands.
TEST(Options, ConfigurationFileUnderTheCommandLine) {
    // The spacing varies between lines: blanks around the = are optional, and those at the ends of
    // a line are dropped, so path must come out without its two trailing blanks. Lines starting
    // with # are skipped. Values follow the command line's rules, such as the octal pathmode.
    vt::TextFile file(
        "# vardend test settings\n"
        "tcpport = 8825\n"
        "udpport=8826\n"
        "  path = /run/vardend/vardend.sock  \n"
        "pathmode = 660\n"
        "setuser = 0\n"
        "rfc7208 = yes\n"
        "policy-reject = fail,permerror\n"
        "authserv-id = mx.example.org\n"
        "idle-timeout = 30\n"
        "client-share = 50\n"
        "policy-client-share = 40\n"
        "queue-wait = 5\n");
    Parsed p = parse({"--config=" + file.path()});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_EQ(p.config.tcp_port, 8825);
    EXPECT_EQ(p.config.udp_port, 8826);
    EXPECT_EQ(p.config.path.value_or(""), "/run/vardend/vardend.sock");
    EXPECT_EQ(p.config.path_mode.value_or(0), 0660u);
    EXPECT_EQ(p.config.set_user.value_or(1), 0u);
    EXPECT_TRUE(p.config.rfc7208);
    EXPECT_EQ(p.config.policy.settings.reject, (std::set<std::string>{"fail", "permerror"}));
    EXPECT_EQ(p.config.policy.authserv_id.value_or(""), "mx.example.org");
    EXPECT_EQ(p.config.idle_timeout, 30);
    EXPECT_EQ(p.config.client_share, 50);
    EXPECT_EQ(p.config.policy_client_share, 40);
    EXPECT_EQ(p.config.queue_wait, 5);

    // The file is named in the middle. Its tcpport of 8825 must lose to -t 9001, and its
    // policy-reject to the empty --policy-reject= that stands before --conf. The second is the
    // telling one: applying the file where --conf stands would bring fail and permerror back.
    p = parse({"--tcpport=9000", "--policy-reject=", "--conf", file.path(), "-t", "9001"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_EQ(p.config.tcp_port, 9001);
    EXPECT_EQ(p.config.udp_port, 8826);
    EXPECT_TRUE(p.config.policy.settings.reject.empty());

    vt::TextFile off("rfc7208 = no\npolicy-stdio = off\n");
    p = parse({"--config=" + off.path()});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_FALSE(p.config.rfc7208);
    EXPECT_FALSE(p.config.policy.stdio);
}

// A bad line stops the start with the file, its line and the problem.
TEST(Options, BadConfigurationLinesGiveFileAndLine) {
    const std::pair<const char *, std::string> cases[] = {
        {"tcpport = 8825\nudpport 8825\n", ":2: expected key = value"},
        {"\n# c\ntcpprt = 1\n", ":3: unknown key tcpprt"},
        {"tcp = 1\n", ":1: unknown key tcp"},
        {"config = /etc/other.conf\n", ":1: unknown key config"},
        {"help = yes\n", ":1: unknown key help"},
        {"tcpport = 8825\ntcpport = eighty\n", ":2: Invalid port eighty: give 1 to 65535"},
        {"setuser = no-such-user-vd\n", ":1: Failed to find user no-such-user-vd\nUnknown user"},
        {"rfc7208 = maybe\n", ":1: rfc7208: give yes or no, not maybe"},
        {"policy-reject = fail,bad\n",
         ":1: Invalid result bad in --policy-reject: give a list of pass, fail, softfail, neutral, "
         "none, temperror, permerror"},
    };
    for (const auto &[text, error] : cases) {
        SCOPED_TRACE(text);
        vt::TextFile file(text);
        // --tcpport=1 overrides the file's tcpport, yet "eighty" must still be reported: a value
        // is checked even when the command line wins over it.
        Parsed p = parse({"--config=" + file.path(), "--tcpport=1"});
        EXPECT_FALSE(p.outcome.run);
        EXPECT_EQ(p.outcome.status, 1);
        EXPECT_EQ(p.err, file.path() + error + "\n");
    }
    Parsed p = parse({"--config=/nonexistent/vardend.conf"});
    EXPECT_FALSE(p.outcome.run);
    EXPECT_EQ(p.outcome.status, 1);
    EXPECT_EQ(p.err, "cannot read /nonexistent/vardend.conf: No such file or directory\n");
}

TEST(Options, VersionStopsWithZero) {
    Parsed p = parse({"--version"});
    EXPECT_FALSE(p.outcome.run);
    // Printing the version counts as success, unlike --help above, so the status is 0.
    EXPECT_EQ(p.outcome.status, 0);
    // rfind with position 0 looks only at the start of the string, which makes this a test for a
    // prefix.
    EXPECT_EQ(p.out.rfind("vardend version information:\n", 0), 0u) << p.out;
    EXPECT_NE(p.out.find("Running with SPF library version: 1.2.1\n"), std::string::npos) << p.out;
    EXPECT_EQ(p.err, "");
}

}  // namespace
