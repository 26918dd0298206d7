// The policy service's options: their values, their errors, and the
// abbreviations of the daemon's older options, which must keep working.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "options.h"
#include "support/tool_test_support.h"

namespace {

struct Parsed {
    vardend::Config config;
    bool run = false;
    std::string err;
};

// parse_options takes an output stream as well as an error stream, but the output text is not
// kept; these tests look at run, err and the configuration.
Parsed parse(std::vector<std::string> args) {
    vt::Argv argv("vardend", std::move(args));
    vt::MemStream out, err;
    Parsed p;
    p.run = vardend::parse_options(argv.argc(), argv.argv(), p.config, out.file(), err.file()).run;
    p.err = err.text();
    return p;
}

// What a configuration says about the policy service, in one line.
std::string show(const vardend::Config &c) {
    // Unset optional fields print as "-", so a missing path differs from an empty one, which would
    // print nothing. Only the number of skip networks is shown, not the networks.
    const auto &p = c.policy;
    std::string out = "port=" + std::to_string(p.port) + " path=" + p.path.value_or("-") +
                      " stdio=" + std::to_string(p.stdio) + " reject=";
    // The set iterates in sorted order and a comma follows each name, so "temperror,permerror"
    // shows as "permerror,temperror," and an empty list as nothing.
    for (const auto &r : p.settings.reject) out += r + ",";
    out += " defer=";
    for (const auto &r : p.settings.defer) out += r + ",";
    out += " skip=" + std::to_string(p.settings.skip.size()) + " state=" + p.settings.state +
           " authserv=" + p.authserv_id.value_or("-") + " ar=" + std::to_string(p.settings.auth_results);
    return out;
}

// Each case compares the whole line, so an option that also changed another shown field would
// fail. Giving a list replaces the default instead of adding to it: three networks in
// --policy-skip give skip=3, not 5. Result names lose their case and blanks, a state is stored in
// capitals, and --authserv-id also turns auth_results on.
TEST(PolicyOptions, Values) {
    const std::string defaults = "port=0 path=- stdio=0 reject=fail, defer= skip=2 state=RCPT authserv=- ar=0";
    struct {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{}, defaults},
        {{"--policy-port=10025"}, "port=10025 path=- stdio=0 reject=fail, defer= skip=2 state=RCPT authserv=- ar=0"},
        {{"--policy-po", "1"}, "port=1 path=- stdio=0 reject=fail, defer= skip=2 state=RCPT authserv=- ar=0"},
        {{"--policy-pa=/run/p"}, "port=0 path=/run/p stdio=0 reject=fail, defer= skip=2 state=RCPT authserv=- ar=0"},
        {{"--policy-std"}, "port=0 path=- stdio=1 reject=fail, defer= skip=2 state=RCPT authserv=- ar=0"},
        {{"--policy-reject=Fail, softfail", "--policy-defer=temperror,permerror"},
         "port=0 path=- stdio=0 reject=fail,softfail, defer=permerror,temperror, skip=2 state=RCPT authserv=- ar=0"},
        {{"--policy-reject="}, "port=0 path=- stdio=0 reject= defer= skip=2 state=RCPT authserv=- ar=0"},
        {{"--policy-skip=192.0.2.0/24,2001:db8::/32,198.51.100.1"},
         "port=0 path=- stdio=0 reject=fail, defer= skip=3 state=RCPT authserv=- ar=0"},
        {{"--policy-skip="}, "port=0 path=- stdio=0 reject=fail, defer= skip=0 state=RCPT authserv=- ar=0"},
        {{"--policy-state=mail"}, "port=0 path=- stdio=0 reject=fail, defer= skip=2 state=MAIL authserv=- ar=0"},
        {{"--authserv-id=mx.example.org"},
         "port=0 path=- stdio=0 reject=fail, defer= skip=2 state=RCPT authserv=mx.example.org ar=1"},
    };
    for (const auto &c : cases) {
        Parsed p = parse(c.args);
        EXPECT_TRUE(p.run) << p.err;
        // The first case has no arguments, so args[0] may not be read for it.
        EXPECT_EQ(show(p.config), c.want) << (c.args.empty() ? "(none)" : c.args[0]);
    }
}

// "--policy-defer=fail" is refused although no reject list was given, because the default reject
// list already contains fail. Values are refused whole rather than cut short: 25x is not port 25.
// A stdio service accepts no listener beside it, be it the daemon's own TCP port or a policy port.
TEST(PolicyOptions, Errors) {
    struct {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"--policy-port=0"}, "Invalid port 0 in --policy-port: give 1 to 65535\n"},
        {{"--policy-port=65536"}, "Invalid port 65536 in --policy-port: give 1 to 65535\n"},
        {{"--policy-port=25x"}, "Invalid port 25x in --policy-port: give 1 to 65535\n"},
        {{"--policy-reject=fial"},
         "Invalid result fial in --policy-reject: give a list of pass, fail, softfail, neutral, none, "
         "temperror, permerror\n"},
        {{"--policy-defer=fail"}, "Result fail is in both --policy-reject and --policy-defer\n"},
        {{"--policy-skip=10.0.0.0/33"},
         "Invalid network 10.0.0.0/33 in --policy-skip: give addresses or networks such as 127.0.0.0/8,::1\n"},
        {{"--policy-state=CONNECT"}, "Invalid state CONNECT in --policy-state: give MAIL, RCPT or DATA\n"},
        {{"--authserv-id=mx;x=y"},
         "Invalid name mx;x=y in --authserv-id: give a host name such as mx.example.org\n"},
        {{"--authserv-id="}, "Invalid name  in --authserv-id: give a host name such as mx.example.org\n"},
        {{"--policy-stdio", "--tcpport=825"},
         "--policy-stdio serves standard input alone: give no other listener\n"},
        {{"--policy-stdio", "--policy-port=825"},
         "--policy-stdio serves standard input alone: give no other listener\n"},
    };
    for (const auto &c : cases) {
        Parsed p = parse(c.args);
        EXPECT_FALSE(p.run) << c.args[0];
        EXPECT_EQ(p.err, c.want) << c.args[0];
    }
    // Abbreviations shared by two policy options are ambiguous.
    for (const char *ambiguous : {"--policy-p=1", "--policy-st"}) {
        // --policy-p fits --policy-port and --policy-path; --policy-st fits --policy-state and
        // --policy-stdio. One letter more is enough, as --policy-po and --policy-std in Values
        // show.
        Parsed p = parse({ambiguous});
        EXPECT_FALSE(p.run) << ambiguous;
        EXPECT_NE(p.err.find("Invalid argument"), std::string::npos) << ambiguous << ": " << p.err;
    }
}

// The daemon's own options keep their abbreviations beside the policy ones.
TEST(PolicyOptions, OlderAbbreviationsStillWork) {
    // "--path" is an exact name and wins even though pathmode, pathuser and pathgroup start the
    // same way. A new option whose name begins with one of the shortened forms would make that
    // form ambiguous and break existing command lines.
    Parsed p = parse({"--tcp=825", "--udp=826", "--path=/run/s", "--pathm=660", "--pathu=0",
                      "--pathg=0", "--setu=0", "--setg=0", "--deb=0"});
    ASSERT_TRUE(p.run) << p.err;
    EXPECT_EQ(p.config.tcp_port, 825);
    EXPECT_EQ(p.config.udp_port, 826);
    EXPECT_EQ(p.config.path.value_or(""), "/run/s");
    EXPECT_EQ(p.config.path_mode.value_or(0), 0660u);
    // The fallback 1 makes an unset field fail, as the expected value is 0.
    EXPECT_EQ(p.config.path_user.value_or(1), 0u);
    EXPECT_EQ(p.config.path_group.value_or(1), 0u);
    EXPECT_EQ(p.config.set_user.value_or(1), 0u);
    EXPECT_EQ(p.config.set_group.value_or(1), 0u);
    // None of the abbreviations may land on a policy option, since those also start with --p.
    EXPECT_EQ(p.config.policy.port, 0);
    EXPECT_FALSE(p.config.policy.path);
}

// The operator's settings: HELO lists, exceptions, dry run, headers, the
// reply text and the log destination.
TEST(PolicyOptions, OperatorSettings) {
    Parsed p = parse({"--policy-helo-reject=fail,softfail", "--policy-helo-defer=", "--policy-skip-helo=mx.example.org, .Example.NET",
                      "--policy-trusted-forwarders=fwd.example", "--policy-skip-senders=.lists.example",
                      "--policy-dry-run", "--policy-header=authentication-results",
                      "--policy-reply-text=SPF %{result}: %{explanation}", "--policy-syslog"});
    ASSERT_TRUE(p.run) << p.err;
    const vardend::PolicySettings &s = p.config.policy.settings;
    EXPECT_EQ(s.helo_reject, (std::set<std::string>{"fail", "softfail"}));
    EXPECT_EQ(s.helo_defer, std::set<std::string>());
    // Names are turned to small letters and lose the blank after the comma, but keep a leading
    // dot, which stands for the names below the domain.
    EXPECT_EQ(s.skip_helo, (varden_tool::DomainList{"mx.example.org", ".example.net"}));
    EXPECT_EQ(s.trusted_forwarders, varden_tool::DomainList{"fwd.example"});
    EXPECT_EQ(s.skip_senders, varden_tool::DomainList{".lists.example"});
    EXPECT_TRUE(s.dry_run);
    EXPECT_EQ(s.header_choice(), varden_tool::MtaHeaders::kAuthResults);
    // The template is stored as typed; its %{...} parts are not filled in at this stage.
    EXPECT_EQ(s.reply_template, "SPF %{result}: %{explanation}");
    EXPECT_TRUE(p.config.policy.syslog);
    // Unset: the HELO lists are the main ones; the headers follow the
    // authserv-id.
    Parsed d = parse({});
    EXPECT_FALSE(d.config.policy.settings.helo_reject);
    EXPECT_EQ(d.config.policy.settings.header_choice(), varden_tool::MtaHeaders::kReceivedSpf);
    EXPECT_EQ(d.config.policy.settings.reply_template, "%{explanation}");
    // An authserv-id alone moves the default from Received-SPF to both headers.
    EXPECT_EQ(parse({"--authserv-id=mx.example.org"}).config.policy.settings.header_choice(),
              varden_tool::MtaHeaders::kBoth);

    // The first case gives a single option and still conflicts: the HELO reject list is unset, so
    // the main list with its default fail takes its place. "a..b" fails for its empty label, and
    // "fwd.example/24" because these lists hold names, not networks.
    const std::pair<std::vector<std::string>, std::string> errors[] = {
        {{"--policy-helo-defer=fail"},
         "Result fail is in both the HELO reject and defer lists (--policy-helo-reject, --policy-helo-defer)\n"},
        {{"--policy-helo-reject=bad"},
         "Invalid result bad in --policy-helo-reject: give a list of pass, fail, softfail, neutral, none, "
         "temperror, permerror\n"},
        {{"--policy-skip-helo=a..b"},
         "Invalid name a..b in --policy-skip-helo: give domain names, or .example.org for every name below it\n"},
        {{"--policy-trusted-forwarders=fwd.example/24"},
         "Invalid name fwd.example/24 in --policy-trusted-forwarders: give domain names, or .example.org for "
         "every name below it\n"},
        {{"--policy-header=all"},
         "Invalid header all in --policy-header: give received-spf, authentication-results, both or none\n"},
    };
    for (const auto &[args, want] : errors) {
        Parsed e = parse(args);
        EXPECT_FALSE(e.run) << args[0];
        EXPECT_EQ(e.err, want) << args[0];
    }
}

}  // namespace
