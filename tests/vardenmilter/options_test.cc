// vardenmilter's settings: option forms, the socket forms, result lists,
// users, the configuration file and the one-line start-up errors.
#include "options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/tool_test_support.h"

namespace {

using vardenmilter::Settings;
using vardenmilter::SocketSpec;

// What one run of the option parser leaves behind: the filled settings, the outcome (whether to
// run, and the exit status if not) and the text written to each stream. Keeping both texts lets a
// test pin the exact error line as well as the values.
struct Parsed {
    Settings settings;
    vardenmilter::ParseOutcome outcome;
    std::string out;
    std::string err;
};

// Runs parse_options in-process, with memory streams in place of stdout and stderr. Each call
// starts from a fresh Settings, so nothing set by an earlier parse in the same test carries over,
// even where a test assigns the result to the same variable again.
Parsed parse(std::vector<std::string> args) {
    vt::Argv argv("vardenmilter", std::move(args));
    vt::MemStream out, err;
    Parsed p;
    p.outcome = vardenmilter::parse_options(argv.argc(), argv.argv(), &p.settings, out.file(),
                                            err.file());
    // The streams are read only after parse_options has returned, so the texts hold everything it
    // wrote.
    p.out = out.text();
    p.err = err.text();
    return p;
}

// A configuration file in a private temporary folder.
using ConfigFile = vt::TextFile;

bool skipped(const Settings &s, const char *address) {
    vardenmilter::Address a;
    a.family = std::string(address).find(':') == std::string::npos ? AF_INET : AF_INET6;
    EXPECT_EQ(inet_pton(a.family, address, a.bytes), 1);
    return s.skip.contains(a);
}

// Gives nothing but the socket, the one setting that has no default, so every other value seen
// here is what a user gets without asking.
TEST(MilterOptions, DefaultsRejectFailAndSkipLoopback) {
    Parsed p = parse({"-p", "inet:8894@127.0.0.1"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    // Joining both texts checks in one step that a good command line prints nothing on either
    // stream.
    EXPECT_EQ(p.out + p.err, "");
    EXPECT_EQ(p.settings.reject.text(), "fail");
    EXPECT_EQ(p.settings.defer.text(), "");
    EXPECT_EQ(p.settings.authserv_id, "");
    EXPECT_EQ(p.settings.check_timeout_seconds, vardenmilter::kDefaultCheckTimeoutSeconds);
    EXPECT_EQ(p.settings.max_checks, vardenmilter::kDefaultMaxChecks);
    EXPECT_FALSE(p.settings.foreground);
    EXPECT_FALSE(p.settings.user);
    EXPECT_EQ(p.settings.pidfile, "");
    EXPECT_TRUE(skipped(p.settings, "127.0.0.1"));
    EXPECT_TRUE(skipped(p.settings, "::1"));
    EXPECT_FALSE(skipped(p.settings, "192.0.2.1"));
}

// The same settings written three ways: single letters mixed with one-dash names, two-dash names,
// and shortened names. Values come both after "=" and as the next argument. All three rows must
// end in the same settings, so a new row has to keep the same values.
TEST(MilterOptions, LettersLongNamesAndPrefixes) {
    const std::vector<std::vector<std::string>> forms = {
        {"-p", "unix:/run/m.sock", "-f", "-P", "/run/m.pid", "-reject=fail,softfail",
         "-defer=temperror", "-authserv-id=mx.example.com", "-skip=192.0.2.0/24",
         "-check-timeout=5"},
        {"--socket=unix:/run/m.sock", "--foreground", "--pidfile", "/run/m.pid", "--reject",
         "fail,softfail", "--defer=temperror", "--authserv-id=mx.example.com",
         "--skip=192.0.2.0/24", "--check-timeout=5"},
        // -skip in full: -skip-helo and -skip-senders share every prefix of it.
        {"-sock=unix:/run/m.sock", "-fore", "-pid=/run/m.pid", "-rej=fail softfail", "-def=TEMPERROR",
         "-auth=mx.example.com", "-skip=192.0.2.0/24", "-ch=5"},
    };
    for (const auto &args : forms) {
        SCOPED_TRACE(args[0]);
        Parsed p = parse(args);
        ASSERT_TRUE(p.outcome.run) << p.err;
        EXPECT_EQ(p.settings.socket.kind, SocketSpec::kUnix);
        EXPECT_EQ(p.settings.socket.path, "/run/m.sock");
        EXPECT_TRUE(p.settings.foreground);
        EXPECT_EQ(p.settings.pidfile, "/run/m.pid");
        // The third row separates the two results with a blank, not a comma, and writes TEMPERROR
        // in capitals; text() still gives the comma-separated, lower-case form.
        EXPECT_EQ(p.settings.reject.text(), "fail,softfail");
        EXPECT_EQ(p.settings.defer.text(), "temperror");
        EXPECT_EQ(p.settings.authserv_id, "mx.example.com");
        EXPECT_TRUE(skipped(p.settings, "192.0.2.9"));
        EXPECT_FALSE(skipped(p.settings, "127.0.0.1")) << "the list replaces the default";
        EXPECT_EQ(p.settings.check_timeout_seconds, 5);
    }
}

// The resolver choice and its servers. Repeated -dns-server options add up in the order given,
// joined by commas, where -resolver takes a single word from a fixed pair.
TEST(MilterOptions, ResolverAndDnsServers) {
    Parsed p = parse({"-p", "unix:/x"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_TRUE(p.settings.resolver == varden_tool::Resolver::kAres);
    EXPECT_EQ(p.settings.dns_servers, "");
    p = parse({"-p", "unix:/x", "-res=libresolv", "-dns=127.0.0.1:5353", "--dns-server", "[::1]:53"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_TRUE(p.settings.resolver == varden_tool::Resolver::kLibresolv);
    EXPECT_EQ(p.settings.dns_servers, "127.0.0.1:5353,[::1]:53");
    Parsed bad = parse({"-p", "unix:/x", "-resolver=bind"});
    EXPECT_FALSE(bad.outcome.run);
    EXPECT_EQ(bad.err, "vardenmilter: -resolver: give ares or libresolv, not 'bind'\n");
    // An "=" with nothing after it is an empty value, which the option itself turns down. That
    // differs from a bare -reject at the end of the line, which is reported as needing a value.
    bad = parse({"-p", "unix:/x", "-dns-server="});
    EXPECT_EQ(bad.err, "vardenmilter: -dns-server: give ADDR[:PORT], not ''\n");
}

TEST(MilterOptions, SocketForms) {
    // One accepted socket value and its expected parts. host_or_path holds the path for a Unix
    // socket and the host for the two inet kinds; port is 0 for a Unix socket.
    struct Case {
        std::string value;
        SocketSpec::Kind kind;
        const char *host_or_path;
        int port;
    };
    // Covers both ends of the port range, 1 and 65535, a host name in place of an address, a
    // relative path under "local:", and IPv6 addresses with and without brackets.
    const Case good[] = {
        {"unix:/run/vardenmilter/vardenmilter.sock", SocketSpec::kUnix,
         "/run/vardenmilter/vardenmilter.sock", 0},
        {"local:relative.sock", SocketSpec::kUnix, "relative.sock", 0},
        {"inet:8891@127.0.0.1", SocketSpec::kInet, "127.0.0.1", 8891},
        {"inet:65535@localhost", SocketSpec::kInet, "localhost", 65535},
        {"inet6:8891@[::1]", SocketSpec::kInet6, "::1", 8891},
        {"inet6:1@2001:db8::5", SocketSpec::kInet6, "2001:db8::5", 1},
    };
    for (const Case &c : good) {
        SCOPED_TRACE(c.value);
        Parsed p = parse({"-p", c.value});
        ASSERT_TRUE(p.outcome.run) << p.err;
        const SocketSpec &s = p.settings.socket;
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(c.kind == SocketSpec::kUnix ? s.path : s.host, c.host_or_path);
        EXPECT_EQ(s.port, c.port);
        // The text is kept exactly as the user wrote it: for inet6:8891@[::1] the host loses its
        // brackets, but the text keeps them.
        EXPECT_EQ(s.text, c.value);
    }
    const std::string forms = " (give unix:PATH, inet:PORT@ADDRESS or inet6:PORT@ADDRESS)\n";
    // Each value breaks one rule. Ports 0 and 65536 lie just outside the range, and brackets are
    // refused around an IPv4 address. The last path is a slash plus 107 letters, 108 bytes, one
    // over the limit: on Linux a Unix socket address has 108 bytes for the path, including its
    // closing null.
    const std::pair<std::string, std::string> bad[] = {
        {"inet:8891", "'inet:8891' names no address: write inet:8891@127.0.0.1\n"},
        {"inet6:8891", "'inet6:8891' names no address: write inet6:8891@[::1]\n"},
        {"inet:0@127.0.0.1", "'inet:0@127.0.0.1' has a bad port (give 1 to 65535)\n"},
        {"inet:65536@127.0.0.1", "'inet:65536@127.0.0.1' has a bad port (give 1 to 65535)\n"},
        {"inet:-1@127.0.0.1", "'inet:-1@127.0.0.1' has a bad port (give 1 to 65535)\n"},
        {"inet6:1@127.0.0.1", "'inet6:1@127.0.0.1' has a bad address" + forms},
        {"inet:1@[127.0.0.1]", "'inet:1@[127.0.0.1]' has a bad address" + forms},
        {"inet:1@bad_name", "'inet:1@bad_name' has a bad address" + forms},
        {"/run/m.sock", "'/run/m.sock' is not in a known form" + forms},
        {"tcp:1@127.0.0.1", "'tcp:1@127.0.0.1' is not in a known form" + forms},
        {"unix:", "path '' is empty or longer than 107 bytes\n"},
        {"unix:/" + std::string(107, 'x'),
         "path '/" + std::string(107, 'x') + "' is empty or longer than 107 bytes\n"},
    };
    for (const auto &[value, error] : bad) {
        SCOPED_TRACE(value);
        Parsed p = parse({"-p", value});
        EXPECT_FALSE(p.outcome.run);
        EXPECT_EQ(p.outcome.status, 1);
        // The message names the option by its long name, -socket, although the test gave -p.
        EXPECT_EQ(p.err, "vardenmilter: -socket: " + error);
    }
}

TEST(MilterOptions, ResultLists) {
    // text() lists results in a fixed order, not the order typed, so "softfail,fail" comes back as
    // "fail,softfail". Case, blanks, tabs and empty items between commas do not matter. An empty
    // list is valid and replaces the default "fail" with no result at all.
    const std::pair<const char *, const char *> good[] = {
        {"fail", "fail"},
        {"softfail,fail", "fail,softfail"},
        {" FAIL ,, SoftFail\t", "fail,softfail"},
        {"pass,fail,softfail,neutral,none,temperror,permerror",
         "pass,fail,softfail,neutral,none,temperror,permerror"},
        {"", ""},
    };
    for (const auto &[list, want] : good) {
        SCOPED_TRACE(list);
        Parsed p = parse({"-p", "unix:/x", std::string("-reject=") + list});
        ASSERT_TRUE(p.outcome.run) << p.err;
        EXPECT_EQ(p.settings.reject.text(), want);
    }
    // The last case gives no -reject: its "fail" collides with the default reject list. The clash
    // is thus judged on the final settings, not just on the options typed.
    const std::pair<const char *, const char *> bad[] = {
        {"-reject=fial", "vardenmilter: -reject: unknown result 'fial' (give pass, fail, "
                         "softfail, neutral, none, temperror or permerror)\n"},
        // The library's own names are not the RFC's.
        {"-defer=error", "vardenmilter: -defer: unknown result 'error' (give pass, fail, "
                         "softfail, neutral, none, temperror or permerror)\n"},
        {"-defer=fail", "vardenmilter: result fail is both in -reject and in -defer\n"},
    };
    for (const auto &[arg, error] : bad) {
        SCOPED_TRACE(arg);
        Parsed p = parse({"-p", "unix:/x", arg});
        EXPECT_FALSE(p.outcome.run);
        EXPECT_EQ(p.outcome.status, 1);
        EXPECT_EQ(p.err, error);
    }
}

// The user may be a name or a number, with an optional group after a colon. Without a group, the
// gid comes from the user's own entry, which is 0 for root.
TEST(MilterOptions, UserAndGroup) {
    Parsed p = parse({"-p", "unix:/x", "-u", "root"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    // This must be an ASSERT, because the lines below dereference user.
    ASSERT_TRUE(p.settings.user);
    EXPECT_EQ(p.settings.user->name, "root");
    EXPECT_EQ(p.settings.user->uid, 0u);
    EXPECT_EQ(p.settings.user->gid, 0u);

    // The number 0 is looked up and stored under its name, root, and the named group takes the
    // place of root's own. The test needs a group called nogroup on the machine.
    p = parse({"-p", "unix:/x", "-u", "0:nogroup"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_EQ(p.settings.user->name, "root");
    // The number of nogroup differs between systems, so the test checks only that it is not root's
    // group.
    EXPECT_NE(p.settings.user->gid, 0u);

    const std::pair<const char *, const char *> bad[] = {
        {"no-such-user", "vardenmilter: -user: unknown user 'no-such-user'\n"},
        {"root:no-such-group", "vardenmilter: -user: unknown group 'no-such-group'\n"},
        {":root", "vardenmilter: -user: give USER or USER:GROUP, not ':root'\n"},
        {"root:", "vardenmilter: -user: give USER or USER:GROUP, not 'root:'\n"},
    };
    for (const auto &[value, error] : bad) {
        SCOPED_TRACE(value);
        p = parse({"-p", "unix:/x", "-u", value});
        EXPECT_FALSE(p.outcome.run);
        EXPECT_EQ(p.err, error);
    }
}

TEST(MilterOptions, ValuesOutOfRange) {
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        {{"-check-timeout=3601"},
         "vardenmilter: -check-timeout: give whole seconds from 0 to 3600, not '3601'\n"},
        {{"-check-timeout=1.5"},
         "vardenmilter: -check-timeout: give whole seconds from 0 to 3600, not '1.5'\n"},
        {{"-max-checks=0"}, "vardenmilter: -max-checks: give a number from 1 to 4096, not '0'\n"},
        {{"-max-checks=4097"}, "vardenmilter: -max-checks: give a number from 1 to 4096, not '4097'\n"},
        {{"-authserv-id=mx example"},
         "vardenmilter: -authserv-id: 'mx example' is not a name of at most 255 printable "
         "characters without blanks or ()<>@,;:\\\"/[]?=\n"},
        {{"-authserv-id=mx;spf=pass"},
         "vardenmilter: -authserv-id: 'mx;spf=pass' is not a name of at most 255 printable "
         "characters without blanks or ()<>@,;:\\\"/[]?=\n"},
        {{"-skip=192.0.2.1/24"},
         "vardenmilter: -skip: '192.0.2.1/24' has address bits set beyond its prefix length\n"},
        {{"-x"}, "vardenmilter: unknown option '-x' (see vardenmilter -help)\n"},
        {{"--nosuch=1"}, "vardenmilter: unknown option '--nosuch=1' (see vardenmilter -help)\n"},
        {{"-reject"}, "vardenmilter: option -reject needs a value\n"},
        {{"stray"}, "vardenmilter: unexpected argument 'stray'\n"},
    };
    for (const auto &[args, error] : cases) {
        SCOPED_TRACE(args[0]);
        // A valid socket comes first, so the only thing left to complain about is the argument
        // under test.
        std::vector<std::string> argv{"-p", "unix:/x"};
        argv.insert(argv.end(), args.begin(), args.end());
        Parsed p = parse(argv);
        EXPECT_FALSE(p.outcome.run);
        EXPECT_EQ(p.outcome.status, 1);
        EXPECT_EQ(p.err, error);
    }
    // 0 is the lowest timeout allowed and passes, which leaves the missing socket as the sole
    // error.
    Parsed p = parse({"-check-timeout=0"});
    EXPECT_EQ(p.err, "vardenmilter: no socket given (-p unix:PATH, inet:PORT@ADDRESS or "
                     "inet6:PORT@ADDRESS)\n");
}

TEST(MilterOptions, FetchAhead) {
    EXPECT_TRUE(parse({"-p", "unix:/x"}).settings.fetch_ahead);
    Parsed p = parse({"-p", "unix:/x", "-fetch-ahead=no"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_FALSE(p.settings.fetch_ahead);
    // -f stays -foreground.
    p = parse({"-p", "unix:/x", "-f", "-fetch=no"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_TRUE(p.settings.foreground);
    EXPECT_FALSE(p.settings.fetch_ahead);
    Parsed bad = parse({"-p", "unix:/x", "-fetch-ahead=maybe"});
    EXPECT_FALSE(bad.outcome.run);
    EXPECT_EQ(bad.err, "vardenmilter: -fetch-ahead: give yes or no, not 'maybe'\n");
    // Keys in the file are the long option names without the dash. The socket may come from the
    // file too, so this parse needs no -p.
    ConfigFile file("socket = unix:/x\nfetch-ahead = no\n");
    p = parse({"-c", file.path()});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_FALSE(p.settings.fetch_ahead);
}

// The file alone can supply a full set of settings; options on the command line then override it
// one by one.
TEST(MilterOptions, ConfigurationFileUnderTheCommandLine) {
    ConfigFile file(
        "# test settings\n"
        "socket = inet:8894@127.0.0.1\n"
        "reject = fail, softfail\n"
        "defer = temperror\n"
        "foreground = yes\n"
        "authserv-id = mx.example.com\n"
        "check-timeout = 7\n");
    Parsed p = parse({"-c", file.path()});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_EQ(p.settings.socket.port, 8894);
    EXPECT_EQ(p.settings.reject.text(), "fail,softfail");
    EXPECT_EQ(p.settings.defer.text(), "temperror");
    EXPECT_TRUE(p.settings.foreground);
    EXPECT_EQ(p.settings.authserv_id, "mx.example.com");
    EXPECT_EQ(p.settings.check_timeout_seconds, 7);

    // Options win, wherever -c stands.
    p = parse({"-reject=fail", "-ch=2", "-c", file.path(), "-p", "unix:/x"});
    ASSERT_TRUE(p.outcome.run) << p.err;
    EXPECT_EQ(p.settings.socket.kind, SocketSpec::kUnix);
    // The option replaces the file's list as a whole; adding to it would have given
    // "fail,softfail". In the same way 2 seconds beats the file's 7.
    EXPECT_EQ(p.settings.reject.text(), "fail");
    EXPECT_EQ(p.settings.check_timeout_seconds, 2);
}

TEST(MilterOptions, BadConfigurationLinesGiveFileAndLine) {
    const std::pair<const char *, std::string> cases[] = {
        {"socket = unix:/x\nreject fail\n", ":2: expected key = value"},
        {"socket = unix:/x\n\nrejekt = fail\n", ":3: unknown key 'rejekt'"},
        {"config = /etc/other.conf\n", ":1: unknown key 'config'"},
        {"help = yes\n", ":1: unknown key 'help'"},
        {"check-timeout = soon\n",
         ":1: check-timeout: give whole seconds from 0 to 3600, not 'soon'"},
        {"foreground = maybe\n", ":1: foreground: give yes or no, not 'maybe'"},
        {"socket = inet:8891\n",
         ":1: socket: 'inet:8891' names no address: write inet:8891@127.0.0.1"},
    };
    for (const auto &[text, error] : cases) {
        SCOPED_TRACE(text);
        ConfigFile file(text);
        Parsed p = parse({"-c", file.path()});
        EXPECT_FALSE(p.outcome.run);
        EXPECT_EQ(p.outcome.status, 1);
        // The path goes between the program name and the case's text, giving "vardenmilter:
        // PATH:2: expected key = value" for the first case.
        EXPECT_EQ(p.err, "vardenmilter: " + file.path() + error + "\n");
    }
    Parsed p = parse({"-c", "/nonexistent/vardenmilter.conf"});
    EXPECT_FALSE(p.outcome.run);
    EXPECT_EQ(p.err, "vardenmilter: cannot read /nonexistent/vardenmilter.conf: No such file or "
                     "directory\n");
}

// Help and version also end with run false, but with status 0, where a bad option gives 1. Neither
// needs a socket.
TEST(MilterOptions, HelpAndVersionStopWithZero) {
    Parsed p = parse({"-help"});
    EXPECT_FALSE(p.outcome.run);
    EXPECT_EQ(p.outcome.status, 0);
    // rfind with position 0 can match only at the very start, so this checks that the output
    // begins with the usage line and leaves the rest of the help free to change.
    EXPECT_EQ(p.out.rfind("Usage: vardenmilter -p SOCKET [options]\n", 0), 0u) << p.out;
    p = parse({"-version"});
    EXPECT_FALSE(p.outcome.run);
    EXPECT_EQ(p.outcome.status, 0);
    EXPECT_NE(p.out.find("vardenmilter version information"), std::string::npos) << p.out;
}

}  // namespace
