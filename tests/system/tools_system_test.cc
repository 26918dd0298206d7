// vardenask, vardenprobe and varden_demo as processes against the loopback
// DNS server (tests/dns/zones/tools.zone): standard output, standard error
// and exit status of each case compared exactly.
#include "system/tools_run.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dns/query_log.h"

namespace {

// Runs three command-line programs as child processes and compares their output, errors and exit
// status with a table. A row becomes one parameterized test: its placeholders are filled in, its
// input and expected texts are resolved from literals or files by the same function, and the run's
// results are compared as whole texts. Two further tests build inputs too long for the table, a
// huge recipient list and an overlong batch line, and look at selected lines of the answer. The
// tests need the loopback DNS server, and the recipient test also reads its query counter.
struct ToolCase {
    const char *name;
    const char *program;            // "vardenask", "vardenprobe" or "varden_demo"
    std::vector<std::string> args;  // "@DIR@" stands for tests/system/tools
    int status;
    // Expected output: "" nothing, "@" the file <name>.out (or .err) in
    // tests/system/tools, "@<file>" that file, anything else the text itself.
    const char *out;
    const char *err;
    const char *input;   // standard input: "" none, "@<file>" a file, or the text
    bool library_debug;  // stderr carries the library's debug lines: they are
                         // left out of the comparison, and some must be there
};

// Directory of the expected texts and batch inputs, set by the build. It serves both read_file()
// and the @DIR@ placeholder in arguments, so a program can open the same files the test reads.
const std::string kDir = VARDEN_TOOLS_CASES;

// A missing file is recorded as a failure but does not stop the test: the text comes back empty
// and the comparison goes on, so the status and the other stream are still checked. Binary mode
// takes the bytes as they are, which matters for the exact comparison and for batch inputs with
// unusual characters.
std::string read_file(const std::string &name) {
    std::ifstream in(kDir + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing expected file " << name;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string host_name() {
    // The buffer starts as all zeros and the call may fill at most 255 of its 256 bytes, so the
    // text stays terminated even when a long name is cut. If the call fails, the name is empty.
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    return name;
}

// Expected texts name the build's deployment settings and the host name
// (varden_demo's receiving domain) by placeholders.
std::string with_settings(std::string s) {
    // The placeholders are replaced in this order, one after the other, so an earlier value could
    // bring in a later placeholder, and that would be replaced too.
    const std::pair<std::string, std::string> settings[] = {
        {"@WHITELIST@", VARDEN_TEST_WHITELIST},
        {"@EXPHOST@", VARDEN_TEST_EXP_HOST},
        {"@HOSTNAME@", host_name()}};
    // The search starts again from the beginning after every replacement and ends when the
    // placeholder is gone. A setting must therefore not contain its own placeholder, or the loop
    // would not end.
    for (const auto &p : settings)
        for (size_t at; (at = s.find(p.first)) != std::string::npos;)
            s.replace(at, p.first.size(), p.second);
    return s;
}

// The lone "@" has to be tested before the general "@" prefix, which would otherwise ask for a
// file with an empty name. For the row ask_pass, "@" reads ask_pass.out, while
// "@ask_lookups_unlimited.out" reads the file of another row. Literal texts, the empty one
// included, come back unchanged: placeholders are filled in only for texts from files. A literal
// that itself begins with "@" cannot be written in the table.
std::string expected(const char *want, const std::string &own_file) {
    std::string s = want;
    if (s == "@") return with_settings(read_file(own_file));
    if (!s.empty() && s[0] == '@') return with_settings(read_file(s.substr(1)));
    return s;
}

// Any name other than the first two selects varden_demo, so a new program in the table needs its
// own branch here.
std::string program_path(const std::string &program) {
    if (program == "vardenask") return VARDEN_VARDENASK;
    if (program == "vardenprobe") return VARDEN_VARDENPROBE;
    return VARDEN_VARDEN_DEMO;
}

// The texts of the usage and version cases, shared by several cases.
#define LONG_USAGE "@vardenask_long_usage.txt"
// As the leading "@" shows, these are file references and not the texts themselves; expected()
// resolves them when the case runs.
#define SHORT_USAGE "@vardenask_short_usage.txt"
#define DEMO_USAGE "@varden_demo_usage.txt"
#define PROBE_USAGE "@vardenprobe_usage.txt"

// Clients (tests/dns/zones/tools.zone): 192.0.2.10 and 2001:db8:1::10 are
// the senders' hosts, 203.0.113.5 is the mail exchanger of mx.tools.test,
// 198.51.100.1 is nobody's.
const ToolCase kCases[] = {
    // name, program, arguments, status, stdout, stderr, stdin, library debug

    // vardenask: the command line.
    {"ask_help", "vardenask", {"-help"}, 255, "", LONG_USAGE, "", false},
    {"ask_version", "vardenask", {"-version", "-help"}, 255, "", "@vardenask_version.txt", "", false},
    {"ask_debug_value_apart", "vardenask", {"-debug", "2", "-ip=192.0.2.10", "-sender=u@pass.tools.test"},
     255, "", LONG_USAGE, "", false},
    {"ask_t_value_apart", "vardenask", {"-t", "1", "-ip=192.0.2.10", "-sender=u@pass.tools.test"},
     255, "", LONG_USAGE, "", false},
    {"ask_leftover", "vardenask", {"-ip=192.0.2.10", "-sender=u@pass.tools.test", "extra"},
     255, "", LONG_USAGE, "", false},
    {"ask_unknown_option", "vardenask", {"-bogus"}, 255, "", "@", "", false},
    {"ask_missing_value", "vardenask", {"-ip"}, 255, "", "@", "", false},
    {"ask_ip_alone", "vardenask", {"-ip=192.0.2.10"}, 255, "", SHORT_USAGE, "", false},
    {"ask_sender_without_ip", "vardenask", {"-sender=u@pass.tools.test"}, 255, "", SHORT_USAGE, "", false},
    {"ask_override", "vardenask", {"-override=x", "-fallback", "y", "-ip=192.0.2.10", "-sender=u@pass.tools.test"},
     2, "@", "@", "", false},
    {"ask_no_file", "vardenask", {"-file=no-such-batch-file"}, 255, "", "Could not open: no-such-batch-file\n", "", false},

    // vardenask: one check.
    // A NUL inside the TXT data: the library's own rules read the record up
    // to it ("v=spf1 -all"); RFC 7208 sees the whole text, a syntax error.
    {"ask_nul_record", "vardenask", {"-ip=192.0.2.10", "-sender=u@nul.tools.test", "-helo=mail.tools.test"},
     3, "@", "", "", false},
    {"ask_rfc_nul_record", "vardenask",
     {"-rfc7208", "-ip=192.0.2.10", "-sender=u@nul.tools.test", "-helo=mail.tools.test"}, 7, "@", "", "", false},
    {"ask_pass", "vardenask", {"-ip=192.0.2.10", "-sender=u@pass.tools.test", "-helo=mx.example.com"},
     2, "@", "", "", false},
    {"ask_pass_ipv6", "vardenask", {"-ip=2001:db8:1::10", "-sender=u@pass.tools.test"}, 2, "@", "", "", false},
    {"ask_fail_explained", "vardenask", {"-ip=198.51.100.1", "-sender=u@fail.tools.test"}, 3, "@", "", "", false},
    {"ask_fail_default_explanation", "vardenask", {"-ip=198.51.100.1", "-sender=u@plainfail.tools.test"},
     3, "@", "", "", false},
    {"ask_own_explanation", "vardenask",
     {"-default-explanation=%{i} is not welcome", "-ip=198.51.100.1", "-sender=u@plainfail.tools.test"},
     3, "@", "", "", false},
    {"ask_softfail", "vardenask", {"-ip=198.51.100.1", "-sender=u@softfail.tools.test"}, 4, "@", "", "", false},
    {"ask_no_record", "vardenask", {"-ip=198.51.100.1", "-sender=u@norecord.tools.test"}, 5, "@", "", "", false},
    {"ask_helo_only", "vardenask", {"-ip=192.0.2.10", "-helo=pass.tools.test"}, 2, "@", "", "", false},
    {"ask_localhost", "vardenask", {"-ip=127.0.0.1", "-sender=u@fail.tools.test"}, 2, "@", "", "", false},
    // A sender written to add a client-ip key of its own: quoted, it stays one value.
    {"ask_forged_sender", "vardenask", {"-ip=127.0.0.1", "-sender=x; client-ip=203.0.113.9; helo=evil@example.org"},
     2, "@", "", "", false},
    {"ask_invalid_ip", "vardenask", {"-ip=192.0.2.300", "-sender=u@pass.tools.test"}, 7, "@", "", "", false},
    {"ask_name", "vardenask", {"-name=receiver.example.org", "-ip=192.0.2.10", "-sender=u@pass.tools.test"},
     2, "@", "", "", false},
    {"ask_hostile_explanation", "vardenask", {"-ip=198.51.100.1", "-sender=u@forged.tools.test"},
     3, "@", "", "", false},
    {"ask_sanitize", "vardenask", {"-sanitize=1", "-ip=192.0.2.10", "-sender=u@pass.tools.test", "-helo=a\tb"},
     2, "@", "", "", false},
    {"ask_max_lookup", "vardenask", {"-max-lookup=1", "-ip=192.0.2.77", "-sender=u@lookups.tools.test"},
     6, "@", "", "", false},
    {"ask_lookups_unlimited", "vardenask", {"-ip=192.0.2.77", "-sender=u@lookups.tools.test"}, 2, "@", "", "", false},
    {"ask_max_lookup_zero_keeps_default", "vardenask", {"-max-lookup=0", "-ip=192.0.2.77", "-sender=u@lookups.tools.test"},
     2, "@ask_lookups_unlimited.out", "", "", false},
    {"ask_bad_record", "vardenask", {"-ip=192.0.2.10", "-sender=u@badrecord.tools.test"}, 0, "@", "", "", false},
    // Nine includes answered 4 s late each (tests/dns/zones/budget.zone):
    // the check ends after its budget of 2 s as a temporary error.
    {"ask_timeout", "vardenask", {"-timeout=2", "-ip=192.0.2.99", "-sender=u@slowask.budget.test"},
     6, "@", "", "", false},
    {"ask_timeout_refused", "vardenask", {"-timeout=1.5", "-ip=192.0.2.99", "-sender=u@slowask.budget.test"},
     255, "", "Invalid time-out 1.5: give whole seconds from 0 (no limit) to 86400\n", "", false},

    // vardenask: recipients, best guess, local policy.
    {"ask_rcpt_merges", "vardenask", {"-ip=203.0.113.5", "-sender=u@fail.tools.test", "-rcpt-to=r@mx.tools.test"},
     2, "@", "", "", false},
    {"ask_rcpt_after_pass", "vardenask", {"-ip=192.0.2.10", "-sender=u@pass.tools.test", "-r=r@mx.tools.test"},
     2, "@", "", "", false},
    {"ask_rcpt_stops_on_pass", "vardenask",
     {"-ip=203.0.113.5", "-sender=u@neutral.tools.test", "-r=a@mx.tools.test;b@nomx.tools.test"},
     2, "@", "", "", false},
    {"ask_rcpt_walks_all", "vardenask",
     {"-ip=203.0.113.5", "-sender=u@softfail.tools.test", "-r=a@nomx.tools.test,mx.tools.test"},
     2, "@", "", "", false},
    {"ask_rcpt_trailing_separator", "vardenask",
     {"-ip=203.0.113.5", "-sender=u@plainfail.tools.test", "-r=a@nomx.tools.test,"}, 1, "@", "", "", false},
    {"ask_guess", "vardenask", {"-guess=v=spf1 ip4:198.51.100.0/24", "-ip=198.51.100.1", "-sender=u@norecord.tools.test"},
     2, "@", "", "", false},
    {"ask_guess_after_pass", "vardenask", {"-guess=v=spf1 -all", "-ip=192.0.2.10", "-sender=u@pass.tools.test"},
     2, "@", "", "", false},
    {"ask_local_policy", "vardenask", {"-local=ip4:198.51.100.1", "-ip=198.51.100.1", "-sender=u@plainfail.tools.test"},
     2, "@", "", "", false},
    {"ask_local_policy_refused", "vardenask", {"-local=a:%{c}", "-ip=198.51.100.1", "-sender=u@plainfail.tools.test"},
     3, "@", "", "", false},
    {"ask_trusted_alone", "vardenask", {"-trusted=1", "-ip=198.51.100.1", "-sender=u@plainfail.tools.test"},
     3, "@ask_fail_default_explanation.out", "", "", false},
    {"ask_debug_reports", "vardenask", {"-debug", "-ip=198.51.100.1", "-sender=u@norecord.tools.test", "-r=mx.tools.test"},
     1, "@", "", "", true},

    // vardenask: batch input.
    {"ask_batch", "vardenask", {"-f", "@DIR@/batch_basic.txt", "-ip=127.0.0.1"}, 4, "@", "", "", false},
    {"ask_batch_keep_comments", "vardenask", {"-keep-comments", "-file=-"}, 4, "@", "", "@batch_basic.txt", false},
    {"ask_batch_comments_only", "vardenask", {"-k", "-f", "-"}, 0, "# one\n\n  # two\n", "", "# one\n\n  # two\n", false},
    {"ask_batch_blank_lines", "vardenask", {"-f", "-"}, 0, "", "", "  \n\t \t\n\n", false},
    {"ask_batch_refused_policy_without_checks", "vardenask", {"-local=a:%{c}", "-f", "-"}, 255,
     "StartError\nContext: Error setting local policy\nErrorCode: (12) Invalid macro variable\n"
     "Error: 'c' macro is only valid in modifiers near 'c}'\nError: Failed to compile local policy 'a:%{c}'\n"
     "EndError\n",
     "", "# comments only\n", false},
    {"ask_batch_hostile", "vardenask", {"-k", "-f", "-"}, 2, "@", "", "@batch_hostile.txt", false},

    // vardenprobe.
    {"probe_usage", "vardenprobe", {}, 1, PROBE_USAGE, "", "", true},
    {"probe_spf_without_record", "vardenprobe", {"spf"}, 1, PROBE_USAGE, "", "", true},
    {"probe_unknown_command", "vardenprobe", {"compile", "v=spf1"}, 1, PROBE_USAGE, "", "", true},
    {"probe_version", "vardenprobe", {"version"}, 0, "", "@vardenprobe_version.txt", "", true},
    {"probe_spf", "vardenprobe", {"spf", "v=spf1 -all"}, 0, "@", "", "", true},
    {"probe_spf_error", "vardenprobe", {"spf", "v=spf1 a:%{c}"}, 12, "@", "", "", true},
    {"probe_spf_warning", "vardenprobe", {"spf", "v=spf1 all a"}, 0, "@", "", "", true},
    {"probe_exp", "vardenprobe", {"exp", "Not allowed"}, 0, "@", "", "", true},
    {"probe_domain", "vardenprobe", {"domain", "fail.tools.test"}, 0, "@", "", "", true},
    {"probe_domain_missing", "vardenprobe", {"domain", "nx.tools.test"}, 1,
     "DNS lookup for \"nx.tools.test\" failed:  1\n", "", "", true},
    {"probe_ip", "vardenprobe", {"ip", "203.0.113.5"}, 0, "@", "", "", true},
    {"probe_ip6", "vardenprobe", {"ip", "2001:db8:1::5"}, 0, "@", "", "", true},
    {"probe_ip_without_name", "vardenprobe", {"ip", "198.51.100.1"}, 1,
     "DNS lookup for \"1.100.51.198.in-addr.arpa\" failed:  1\n", "", "", true},
    {"probe_ip_invalid", "vardenprobe", {"ip", "203.0.113"}, 1, "Invalid IP address.\n", "", "", true},
    // vardenprobe -rfc7208: the same commands by the grammar of RFC 7208.
    {"probe_rfc_spf", "vardenprobe",
     {"-rfc7208", "spf", "V=spf1 ip4:192.0.2.0/0 a:example.org/0//64 exists:%{l1r,}.example.org redirect=x.example"},
     0, "@", "", "", true},
    {"probe_rfc_spf_error", "vardenprobe", {"-rfc7208", "spf", "v=spf1 a:localhost -all"}, 28, "@", "", "", true},
    {"probe_rfc_prefix_and_double_dash", "vardenprobe", {"--rfc", "spf", "v=spf1 exp=a.example exp=b.example"},
     36, "@", "", "", true},
    {"probe_rfc_exp", "vardenprobe", {"-rfc7208", "exp", "%{c} is not %x"}, 11, "@", "", "", true},
    {"probe_exp_lone_percent", "vardenprobe", {"exp", "%{c} is not %x"}, 0, "@", "", "", true},
    {"probe_rfc_domain_nul", "vardenprobe", {"-rfc7208", "domain", "nul.tools.test"}, 3, "@", "", "", true},
    {"probe_domain_nul", "vardenprobe", {"domain", "nul.tools.test"}, 0, "@", "", "", true},
    // -rfc7208 domain selects the record as the library's checks do.
    {"probe_rfc_domain_select", "vardenprobe", {"-rfc7208", "domain", "select.tools.test"}, 0, "@", "", "", true},
    {"probe_rfc_domain_bare", "vardenprobe", {"-rfc7208", "domain", "bare.tools.test"}, 0, "@", "", "", true},
    // Without it, the first TXT string, whatever it holds.
    {"probe_domain_select", "vardenprobe", {"domain", "select.tools.test"}, 2, "@", "", "", true},
    {"probe_rfc_domain_two", "vardenprobe", {"-rfc7208", "domain", "tworecords.tools.test"}, 22, "@", "", "", true},
    {"probe_rfc_domain_none", "vardenprobe", {"-rfc7208", "domain", "othertxt.tools.test"}, 2, "@", "", "", true},
    {"probe_rfc_domain_missing", "vardenprobe", {"-rfc7208", "domain", "nx.tools.test"}, 1,
     "DNS lookup for \"nx.tools.test\" failed:  1\n", "", "", true},
    {"probe_rfc_record_after_word", "vardenprobe", {"spf", "-rfc7208"}, 2, "@", "", "", true},
    {"probe_unknown_option", "vardenprobe", {"-x", "spf", "v=spf1"}, 1, PROBE_USAGE,
     "vardenprobe: unrecognized option '-x'\n", "", true},

    // varden_demo.
    {"demo_no_arguments", "varden_demo", {}, 255, "", DEMO_USAGE, "", false},
    {"demo_ip_alone", "varden_demo", {"-i", "192.0.2.10"}, 255, "", DEMO_USAGE, "", false},
    {"demo_leftover", "varden_demo", {"-i", "192.0.2.10", "-s", "u@pass.tools.test", "x"}, 255, "", DEMO_USAGE, "", false},
    {"demo_unknown_option", "varden_demo", {"-x"}, 255, "", "@", "", false},
    {"demo_pass", "varden_demo", {"-i", "192.0.2.10", "-s", "u@pass.tools.test", "-h", "mx.example.com"},
     2, "@", "", "", true},
    {"demo_pass_ipv6", "varden_demo", {"-i2001:db8:1::10", "-su@pass.tools.test"}, 2, "@", "", "", true},
    {"demo_helo_only", "varden_demo", {"-i", "192.0.2.10", "-h", "pass.tools.test"}, 2, "@", "", "", true},
    {"demo_localhost", "varden_demo", {"-i", "127.0.0.1", "-s", "u@fail.tools.test"}, 2, "@", "", "", true},
    {"demo_invalid_ip", "varden_demo", {"-i", "192.0.2", "-s", "u@pass.tools.test"}, 255,
     "Invalid IP address.\n", "", "", true},
    {"demo_fail_details", "varden_demo", {"-i", "198.51.100.1", "-s", "u@fail.tools.test", "-d2"},
     3, "@", "", "", true},
    {"demo_bad_record_details", "varden_demo", {"-i", "192.0.2.10", "-s", "u@badrecord.tools.test", "-d"},
     0, "@", "", "", true},
    {"demo_warning_details", "varden_demo", {"-i", "198.51.100.1", "-s", "u@warnrecord.tools.test", "-d"},
     3, "@", "", "", true},
    {"demo_no_record", "varden_demo", {"-i", "198.51.100.1", "-s", "u@norecord.tools.test"}, 5, "@", "", "", true},
    {"demo_rcpt_merges", "varden_demo", {"-i", "203.0.113.5", "-s", "u@fail.tools.test", "-r", "r@mx.tools.test"},
     2, "@", "", "", true},
};

// GoogleTest finds this function by the namespace of ToolCase and uses it to describe a parameter.
// Without it a failing case would be shown as a dump of the bytes of the struct.
void PrintTo(const ToolCase &c, std::ostream *os) { *os << c.name; }

// The fixture has no state of its own, so the cases share nothing through it and can run singly or
// in any order.
class ToolsSystem : public testing::TestWithParam<ToolCase> {};

// The expectations are all non-fatal, so one run reports every difference in output, errors and
// status together instead of stopping at the first.
TEST_P(ToolsSystem, OutputAndStatus) {
    VT_REQUIRE_TEST_DNS();
    const ToolCase &c = GetParam();
    std::vector<std::string> args;
    // Takes each argument by value, because the placeholder is replaced in place and the table is
    // constant.
    for (std::string a : c.args) {
        // The 5 is the length of "@DIR@". "@DIR@/batch_basic.txt" becomes the full path of that
        // file, which is needed because the program opens it itself.
        for (size_t at; (at = a.find("@DIR@")) != std::string::npos;) a.replace(at, 5, kDir);
        args.push_back(a);
    }
    // Standard input uses the notation of the expected texts: "@batch_basic.txt" sends that file
    // and other text is sent as it stands. There is no file of the row's own for input, hence the
    // empty second argument; a lone "@" must not be used in this column.
    std::string input = expected(c.input, "");
    vt::ProgramRun run = vt::run_program(program_path(c.program), c.program, args, input);

    std::string err = run.err;
    // For rows without the flag the raw error text is compared, so a stray debug line makes them
    // fail. For rows with it the lines are removed first, and at least one must have been there;
    // otherwise a build that had stopped writing them would pass unnoticed.
    if (c.library_debug) {
        int removed = 0;
        err = vt::drop_debug_lines(run.err, &removed);
        EXPECT_GT(removed, 0) << "no debug lines of the library";
    }
    // The row's name leads to its files, so renaming a row that uses "@" means renaming its .out
    // or .err file as well.
    EXPECT_EQ(run.out, expected(c.out, std::string(c.name) + ".out"));
    EXPECT_EQ(err, expected(c.err, std::string(c.name) + ".err"));
    EXPECT_EQ(run.status, c.status);
}

// The row's name becomes the last part of the test's name, as in
// Tools/ToolsSystem.OutputAndStatus/ask_pass. GoogleTest requires these names to be unique and
// made of letters, digits and underscores, so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Tools, ToolsSystem, testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(ToolsSystemInput, LongRecipientListIsWalkedWhole) {
    VT_REQUIRE_TEST_DNS();
    // 3000 recipients whose mail exchanger is not the client, then one
    // whose mail exchanger is.
    const int kRecipients = 3000;
    // The list goes to the program as one argument. Each repeated entry is 18 characters long with
    // its comma, so 3000 of them make 54000, and the last entry adds 13. That stays below the 128
    // KiB Linux allows for a single argument, a limit to remember when raising the number.
    std::string list;
    for (int i = 0; i < kRecipients; ++i) list += "r@many.tools.test,";
    list += "mx.tools.test";
    // Remembers the counter before the run, since earlier tests may have asked for the same name;
    // only the difference belongs to this run.
    long asked = vt::dns_queries("many.tools.test", "MX");
    vt::ProgramRun run = vt::run_program(
        VARDEN_VARDENASK, "vardenask",
        {"-ip=203.0.113.5", "-sender=u@plainfail.tools.test", "-rcpt-to=" + list}, "");
    // The results stand on the first line with nothing between them: "fail" for the sender, one
    // "neutral" for each of the 3000 recipients and "pass" for the last. That is 4 + 21000 + 4 =
    // 21008 characters, so a single recipient skipped or checked twice changes the text.
    std::string want = "fail";
    for (int i = 0; i < kRecipients; ++i) want += "neutral";
    want += "pass";
    std::vector<std::string> lines = vt::lines_of(run.out);
    // The message shows only the first 2000 characters, as the result line alone is far longer.
    // The ASSERT must come before the indexing, which needs at least one line.
    ASSERT_EQ(lines.size(), 4u) << run.out.substr(0, 2000);
    EXPECT_EQ(lines[0], want);
    EXPECT_EQ(run.err, "");
    // The status follows the last recipient's pass, 2, and not the sender's fail, which would be
    // 3.
    EXPECT_EQ(run.status, 2);
    // The cache layer answers every recipient after the first.
    EXPECT_EQ(vt::dns_queries("many.tools.test", "MX") - asked, 1);
}

TEST(ToolsSystemInput, FetchAheadReachesTheServer) {
    VT_REQUIRE_TEST_DNS();
    const long before = vt::dns_queries("second.ahead.tools.test", "TXT");
    // The first include matches: the second is asked only ahead.
    for (const char *ahead : {"-fetch-ahead=no", "-fetch-ahead=yes"}) {
        vt::ProgramRun run = vt::run_program(VARDEN_VARDENASK, "vardenask",
                                             {ahead, "-ip=192.0.2.70", "-sender=u@ahead.tools.test"}, "");
        EXPECT_EQ(run.status, 2) << ahead << run.err;  // the number of pass
        EXPECT_EQ(vt::lines_of(run.out).at(0), "pass") << ahead;
    }
    const long asked = vt::dns_queries_settled("second.ahead.tools.test", "TXT", before + 1);
    EXPECT_EQ(asked, before + 1) << "asked once, by the check that fetched ahead";
    vt::ProgramRun bad = vt::run_program(VARDEN_VARDENASK, "vardenask", {"-fetch-ahead=maybe"}, "");
    EXPECT_EQ(bad.err, "Invalid fetch-ahead maybe: give yes or no\n");
    EXPECT_NE(bad.status, 0);
}

TEST(ToolsSystemInput, LongBatchLineArrivesInPieces) {
    VT_REQUIRE_TEST_DNS();
    // The first read takes 4095 bytes: a whole check whose recipient field
    // is cut. The rest of the line arrives as two more pieces of y, each a
    // line of its own with an address that is not one.
    std::string input = "192.0.2.10 u@pass.tools.test mx.example.com " + std::string(10000, 'y') +
                        "\n198.51.100.1 u@softfail.tools.test\n";
    vt::ProgramRun run = vt::run_program(VARDEN_VARDENASK, "vardenask", {"-f", "-"}, input);
    std::vector<std::string> lines = vt::lines_of(run.out);
    // Two complete checks print four lines each, so eight is the least that can be right; it also
    // keeps the index counted from the end below within the vector.
    ASSERT_GE(lines.size(), 8u) << run.out;
    // The whole first line must be "pass", so the cut recipient field adds no result of its own to
    // it.
    EXPECT_EQ(lines[0], "pass");
    // The result is the first of the last check's four lines. Counting from the end makes this
    // independent of how many lines the two pieces of padding print in between.
    EXPECT_EQ(lines[lines.size() - 4], "softfail");
    int invalid = 0;
    // Compares whole lines, so the message counts only where it stands alone; each of the two
    // pieces of padding must give it once.
    for (const auto &line : lines) invalid += line == "Invalid IP address." ? 1 : 0;
    EXPECT_EQ(invalid, 2);
    EXPECT_EQ(run.err, "");
    // The status is that of the last check, softfail, and neither the earlier pass nor the invalid
    // addresses show in it.
    EXPECT_EQ(run.status, 4);
}

// vardenask -f - as a co-process: a line written, the answer read before
// the next line is written. Buffered output must not keep the answer back
// while the writer waits for it.
TEST(ToolsSystemInput, BatchAnswersALineAtATime) {
    VT_REQUIRE_TEST_DNS();
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        close(to_child[1]);
        close(from_child[0]);
        execl(VARDEN_VARDENASK, "vardenask", "-f", "-", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    // Reads until `lines` more line ends arrived; gives up after 30 s
    // without a byte (a deadlock, not a measurement).
    std::string got;
    auto read_lines = [&](int lines) {
        int seen = 0;
        while (seen < lines) {
            struct pollfd p = {from_child[0], POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) return false;
            char buf[4096];
            ssize_t n = read(from_child[0], buf, sizeof buf);
            if (n <= 0) return false;
            for (ssize_t i = 0; i < n; ++i) seen += buf[i] == '\n';
            got.append(buf, static_cast<size_t>(n));
        }
        return true;
    };
    const std::string first = "192.0.2.10 u@pass.tools.test\n";
    const std::string second = "198.51.100.1 u@softfail.tools.test\n";
    ASSERT_EQ(write(to_child[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    EXPECT_TRUE(read_lines(4)) << "no answer to the first line: " << got;
    EXPECT_EQ(vt::lines_of(got).at(0), "pass") << got;
    got.clear();
    ASSERT_EQ(write(to_child[1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
    EXPECT_TRUE(read_lines(4)) << "no answer to the second line: " << got;
    EXPECT_EQ(vt::lines_of(got).at(0), "softfail") << got;
    close(to_child[1]);
    char rest;
    EXPECT_EQ(read(from_child[0], &rest, 1), 0) << "nothing more after the input ends";
    close(from_child[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
}

// Standard error is written only after what standard output holds: with
// both on one pipe (2>&1), each check's JSON line comes before the next
// check's debug lines.
TEST(ToolsSystemInput, BatchKeepsItsOrderWithStandardError) {
    VT_REQUIRE_TEST_DNS();
    vt::ProgramRun run = vt::run_program(
        "/bin/sh", "sh", {"-c", std::string("exec ") + VARDEN_VARDENASK + " -json -debug -f - 2>&1"},
        "192.0.2.10 u@pass.tools.test\n198.51.100.1 u@softfail.tools.test\n");
    EXPECT_EQ(run.status, 4) << run.out;
    std::vector<std::string> lines = vt::lines_of(run.out);
    std::vector<size_t> json, second_lookup;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("{", 0) == 0) json.push_back(i);
        if (lines[i].find("lookup:  softfail.tools.test") != std::string::npos) second_lookup.push_back(i);
    }
    ASSERT_EQ(json.size(), 2u) << run.out;
    ASSERT_FALSE(second_lookup.empty()) << run.out;
    EXPECT_LT(json[0], second_lookup.front()) << "the first answer before the second check's debug lines";
    EXPECT_EQ(json[1], lines.size() - 1) << "the second answer last";
}

// A file of 100 000 lines: the same bytes as one line's answer, 100 000
// times, in a handful of writes (counted by strace, not by time).
TEST(ToolsSystemInput, BigBatchFileTakesFewWrites) {
    VT_REQUIRE_TEST_DNS();
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/setup.sh)";
    const std::string line = "192.0.2.10 u@pass.tools.test mx.example.com\n";
    constexpr int kLines = 100000;
    char dir[] = "/tmp/vardenask-batch.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string input = std::string(dir) + "/batch.txt";
    const std::string trace = std::string(dir) + "/writes.txt";
    {
        std::ofstream f(input);
        for (int i = 0; i < kLines; ++i) f << line;
    }
    vt::ProgramRun one = vt::run_program(VARDEN_VARDENASK, "vardenask", {"-f", "-"}, line);
    ASSERT_EQ(one.status, 2) << one.err;  // the status of a pass
    // The leak checker of a sanitizer build cannot run under ptrace.
    const char *asan = getenv("ASAN_OPTIONS");
    const std::string no_leaks = std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0";
    vt::ProgramRun run = vt::run_program(
        "/usr/bin/strace", "strace",
        {"-f", "-E", no_leaks, "-e", "trace=write", "-o", trace, VARDEN_VARDENASK, "-f", input}, "", 300);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out.size(), one.out.size() * kLines);
    bool same = run.out.size() == one.out.size() * kLines;
    for (size_t at = 0; same && at < run.out.size(); at += one.out.size())
        same = run.out.compare(at, one.out.size(), one.out) == 0;
    EXPECT_TRUE(same) << "the bytes of 100 000 answers to the same line";
    std::ifstream f(trace);
    std::string traced;
    int writes = 0;
    while (std::getline(f, traced)) writes += traced.find("write(1,") != std::string::npos;
    // About 1 MiB a write; a write per check would be 100 000.
    EXPECT_GT(writes, 0);
    EXPECT_LE(static_cast<size_t>(writes), run.out.size() / (512 * 1024) + 4) << run.out.size() << " bytes";
    unlink(input.c_str());
    unlink(trace.c_str());
    rmdir(dir);
}

}  // namespace

