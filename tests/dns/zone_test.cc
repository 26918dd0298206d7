// The in-memory layer: the zone format, answers, outcomes, counts, and the
// validated client host name built on top of it.
#include <varden/spf_dns.h>
#include <varden/spf_request.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "dns/dns_cases.h"
#include "dns/dns_print.h"

namespace {

using vt::LayerPtr;
using vt::print_rr;
using vt::RrPtr;

// Keeps just the printed form and frees the container; tests that look at the source or the TTL
// hold the container themselves.
std::string ask(SPF_dns_server_t *layer, const char *domain, int type) {
    RrPtr rr(SPF_dns_lookup(layer, domain, type, 1));
    return print_rr(rr.get());
}

// Runs the same case list as the resolver tests against a zone loaded from a file, so the
// in-memory layer and the real lookups are held to one set of expected answers.
class ZoneFileTest : public testing::TestWithParam<vt::DnsCase> {};

TEST_P(ZoneFileTest, AnswersLikeTheServer) {
    LayerPtr zone(SPF_dns_zone_new(nullptr, nullptr, 0));
    int line = 0;
    // The macro is a string literal that the compiler joins with the file name. `line` receives
    // the place of a syntax error, for the failure message.
    ASSERT_EQ(SPF_dns_zone_load_file(zone.get(), VARDEN_TEST_ZONES "/dns.zone", &line), SPF_E_NONE)
        << "line " << line;
    const auto &c = GetParam();
    RrPtr rr(SPF_dns_lookup(zone.get(), c.domain, c.rr_type, 1));
    EXPECT_EQ(print_rr(rr.get()), c.want);
    EXPECT_STREQ(rr->domain, c.domain);
    EXPECT_EQ(rr->rr_type, c.rr_type);
    EXPECT_EQ(rr->source, zone.get());
}

INSTANTIATE_TEST_SUITE_P(DnsZone, ZoneFileTest, testing::ValuesIn(vt::zone_cases()),
                         [](const auto &p) { return std::string(p.param.name); });

// The loopback server's own reading of a zone file: its exit status and
// what it said.
struct ServerCheck {
    // Stays -1 when the command could not be started or did not exit normally, which keeps that
    // apart from 0 (accepted) and 1 (refused).
    int status = -1;
    std::string message;
};

ServerCheck server_check(const std::string &path) {
    // Standard error is merged into standard output because the pipe carries just the latter, and
    // callers search the message for the reported line number.
    std::string cmd = "/usr/bin/python3 " VARDEN_TEST_DNS_DIR "/server/zone_server.py --check '" + path + "' 2>&1";
    ServerCheck out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) out.message += buf;
    // The output is read to its end before this, so the child is not cut off while writing. pclose
    // waits for it and returns a wait status, which has to be unpacked to get the exit code.
    int rc = pclose(p);
    out.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Writes `text` to a fresh file and returns its path.
std::string temp_zone(const std::string &text) {
    // mkstemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal. The caller removes the file.
    char path[] = "/tmp/varden-zone-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    FILE *f = fdopen(fd, "w");
    fputs(text.c_str(), f);
    // Flushes the text and closes the descriptor as well, so the server process started next sees
    // the whole file.
    fclose(f);
    return path;
}

TEST(Zone, EveryZoneFileLoadsInBothReaders) {
    // The zone files of every area are read by the server too; a bad line
    // in any of them would stop it.
    int files = 0;
    for (const auto &e : std::filesystem::directory_iterator(VARDEN_TEST_ZONES)) {
        if (e.path().extension() != ".zone") continue;
        ++files;
        LayerPtr zone(SPF_dns_zone_new(nullptr, nullptr, 0));
        int line = 0;
        EXPECT_EQ(SPF_dns_zone_load_file(zone.get(), e.path().c_str(), &line), SPF_E_NONE)
            << e.path() << " line " << line;
        // A file has to pass both readers: syntax that just one of them knows fails here, with the
        // server's own words in the message.
        ServerCheck check = server_check(e.path());
        EXPECT_EQ(check.status, 0) << check.message;
    }
    // Without this an empty or wrong directory would pass, since the loop would have checked
    // nothing.
    EXPECT_GE(files, 1);
}

TEST(Zone, RecordTtlAndMissingFile) {
    LayerPtr zone(SPF_dns_zone_new(nullptr, "mine", 0));
    EXPECT_STREQ(zone->name, "mine");
    ASSERT_EQ(SPF_dns_zone_load_text(zone.get(), "t.test 3600 TXT a\nt.test 60 TXT b\n", nullptr),
              SPF_E_NONE);
    RrPtr rr(SPF_dns_lookup(zone.get(), "t.test", SPF_DNS_RR_TXT, 1));
    EXPECT_EQ(rr->ttl, 60);  // the shortest-lived record
    // A file that cannot be opened has an error code of its own, distinct from the syntax error,
    // and a null line pointer is accepted.
    EXPECT_EQ(SPF_dns_zone_load_file(zone.get(), "/nonexistent/zone", nullptr), SPF_E_NOT_CONFIGURED);
}

// The text is a std::string, not a C string, because one case builds a value of 256 characters at
// run time.
struct BadLine {
    std::string text;
    int want_line;
};

TEST(Zone, SyntaxErrorsNameTheirLine) {
    // Several cases sit just past a limit. An MX preference has 16 bits, so 70000 is too large; a
    // character-string holds at most 255 bytes, so 256 is one too many; "\# 2 00" announces two
    // bytes and gives one. A delay of 60.000 is accepted further down, while 60.5, 61 and four
    // decimals are refused here. The case with a good first line shows that the count goes on to
    // 2.
    const BadLine cases[] = {
        {"x.test A 300.1.1.1", 1},
        {"x.test A", 1},
        {"ok.test A 192.0.2.1\nx.test AAAA 192.0.2.1", 2},
        {"x.test BOGUS data", 1},
        {"x.test TXT \"unterminated", 1},
        {"x.test TXT \"bad \\999 escape\"", 1},
        {"x.test TXT \"a\" bare", 1},
        {"x.test TXT \\# 2 00", 1},
        {"x.test TXT \\# 1 zz", 1},
        {"x.test MX 70000 mx.test", 1},
        {"x.test MX 10 mx.test extra", 1},
        {"x.test NXDOMAIN extra", 1},
        {"\"\" A 192.0.2.1", 1},
        {"\"x.test A 192.0.2.1", 1},
        {"x.test ANY 192.0.2.1", 1},
        {"x.test TXT EXTRA", 1},
        {"x.test TXT \"" + std::string(256, 'a') + "\"", 1},
        {"x.test DELAY", 1},
        {"x.test DELAY 4s", 1},
        {"x.test DELAY 60.5", 1},
        {"x.test DELAY 61", 1},
        {"x.test DELAY 1.2345", 1},
        {"x.test DELAY -1", 1},
        {"x.test DELAY 4 5", 1},
        {"x.test DELAY \"4\"", 1},
    };
    for (const auto &c : cases) {
        LayerPtr zone(SPF_dns_zone_new(nullptr, nullptr, 0));
        // Reset for each case, so a loader that fails without setting it reports 0, which matches
        // no expected line.
        int line = 0;
        EXPECT_EQ(SPF_dns_zone_load_text(zone.get(), c.text.c_str(), &line), SPF_E_SYNTAX) << c.text;
        EXPECT_EQ(line, c.want_line) << c.text;
        // The server refuses the same line.
        std::string path = temp_zone(c.text + "\n");
        ServerCheck check = server_check(path);
        // The server has already exited by now, and removing the file before the checks leaves
        // none behind when one of them fails.
        unlink(path.c_str());
        EXPECT_EQ(check.status, 1) << c.text;
        // The status alone proves little, since a Python script that dies of an uncaught exception
        // also exits with 1. The line number between colons, such as ":2:", shows that the server
        // refused the intended line.
        EXPECT_NE(check.message.find(":" + std::to_string(c.want_line) + ":"), std::string::npos)
            << c.text << " -> " << check.message;
    }
}

// A DELAY line only slows the loopback server; the in-memory layer reads
// it and answers at once, and the delay alone makes no name exist.
TEST(Zone, DelayLinesInBothReaders) {
    // The values cover a whole number, a fraction, and the upper end of 60 written with three
    // decimals.
    const std::string text =
        "late.test DELAY 4\nlate.test A 192.0.2.1\nhalf.test DELAY 0.5\nlong.test DELAY 60.000\n";
    LayerPtr zone(SPF_dns_zone_new(nullptr, nullptr, 0));
    ASSERT_EQ(SPF_dns_zone_load_text(zone.get(), text.c_str(), nullptr), SPF_E_NONE);
    RrPtr late(SPF_dns_lookup(zone.get(), "late.test", SPF_DNS_RR_A, 1));
    EXPECT_EQ(print_rr(late.get()), "herrno=0 [192.0.2.1]");
    RrPtr half(SPF_dns_lookup(zone.get(), "half.test", SPF_DNS_RR_A, 1));
    EXPECT_EQ(half->herrno, SPF_DNS_HOST_NOT_FOUND);
    std::string path = temp_zone(text);
    ServerCheck check = server_check(path);
    unlink(path.c_str());
    EXPECT_EQ(check.status, 0) << check.message;
}

TEST(Zone, CommentsBlankLinesAndBareWords) {
    LayerPtr zone(SPF_dns_zone_new(nullptr, nullptr, 0));
    // An unquoted # starts a comment even after data, while one inside quotes belongs to the text.
    // Lines that are empty or hold just spaces are skipped, and the two TXT records come back as
    // two items in the order loaded.
    ASSERT_EQ(SPF_dns_zone_load_text(zone.get(),
                                     "# a comment\n\n   \nw.test TXT v=spf1 # trailing comment\n"
                                     "w.test TXT \"#not a comment\"\n",
                                     nullptr),
              SPF_E_NONE);
    EXPECT_EQ(ask(zone.get(), "w.test", SPF_DNS_RR_TXT), "herrno=0 [v=spf1] [#not a comment]");
}

TEST(Zone, AddAndOutcomesThroughTheApi) {
    LayerPtr zone(SPF_dns_zone_new(nullptr, nullptr, 0));
    ASSERT_EQ(SPF_dns_zone_add(zone.get(), "api.test", SPF_DNS_RR_MX, "mx.api.test"), SPF_E_NONE);
    // The two quoted strings form one record and are joined with nothing between them; the space
    // in "v=spf1 mx -all" comes from the end of the first string.
    ASSERT_EQ(SPF_dns_zone_add(zone.get(), "api.test", SPF_DNS_RR_TXT, "\"v=spf1 \" \"mx -all\""),
              SPF_E_NONE);
    EXPECT_EQ(SPF_dns_zone_add(zone.get(), "api.test", SPF_DNS_RR_A, "not-an-address"), SPF_E_SYNTAX);
    EXPECT_EQ(SPF_dns_zone_add(zone.get(), "", SPF_DNS_RR_A, "192.0.2.1"), SPF_E_SYNTAX);
    // An outcome is set per type: asking api.test for A now gives "herrno=2", while its MX and TXT
    // records still answer.
    ASSERT_EQ(SPF_dns_zone_set_outcome(zone.get(), "api.test", SPF_DNS_RR_A, SPF_DNS_TRY_AGAIN),
              SPF_E_NONE);
    // Type ANY makes the outcome hold whatever type is asked; the lookup below asks for TXT and
    // gets 3.
    ASSERT_EQ(SPF_dns_zone_set_outcome(zone.get(), "down.test", SPF_DNS_RR_ANY, SPF_DNS_NO_RECOVERY),
              SPF_E_NONE);
    EXPECT_EQ(ask(zone.get(), "api.test", SPF_DNS_RR_MX), "herrno=0 [mx.api.test]");
    EXPECT_EQ(ask(zone.get(), "api.test", SPF_DNS_RR_TXT), "herrno=0 [v=spf1 mx -all]");
    EXPECT_EQ(ask(zone.get(), "api.test", SPF_DNS_RR_A), "herrno=2");
    EXPECT_EQ(ask(zone.get(), "down.test", SPF_DNS_RR_TXT), "herrno=3");
}

TEST(Zone, CountsTheLookupsItAnswers) {
    LayerPtr zone(SPF_dns_zone_new(nullptr, nullptr, 0));
    ASSERT_EQ(SPF_dns_zone_load_text(zone.get(), "c.test A 192.0.2.1\n", nullptr), SPF_E_NONE);
    ask(zone.get(), "c.test", SPF_DNS_RR_A);
    // Counted together with "c.test": letter case and a trailing dot make no difference to the
    // counters.
    ask(zone.get(), "C.test.", SPF_DNS_RR_A);
    // Lookups that find nothing are counted as well, both for a type the name lacks and for a name
    // that is not in the zone.
    ask(zone.get(), "c.test", SPF_DNS_RR_TXT);
    ask(zone.get(), "other.test", SPF_DNS_RR_A);
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone.get(), "c.test", SPF_DNS_RR_A), 2);
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone.get(), "c.test", SPF_DNS_RR_TXT), 1);
    // ANY sums over the types of the name, 2 + 1 = 3; a null name below adds other.test and gives
    // 4.
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone.get(), "c.test", SPF_DNS_RR_ANY), 3);
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone.get(), "other.test", SPF_DNS_RR_ANY), 1);
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone.get(), nullptr, SPF_DNS_RR_ANY), 4);
    SPF_dns_zone_reset_counts(zone.get());
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone.get(), nullptr, SPF_DNS_RR_ANY), 0);
}

TEST(Zone, OnlyNamesThatDoNotExistGoToTheLayerBelow) {
    SPF_dns_server_t *below = SPF_dns_zone_new(nullptr, "below", 0);
    ASSERT_EQ(SPF_dns_zone_load_text(below,
                                     "only-below.test A 192.0.2.50\nboth.test A 192.0.2.51\n"
                                     "gone.test A 192.0.2.52\nempty.test TXT x\n",
                                     nullptr),
              SPF_E_NONE);
    LayerPtr top(SPF_dns_zone_new(below, "top", 0));
    // An explicit NXDOMAIN is treated like an unknown name and goes on to the layer below, while
    // NODATA is a final answer.
    ASSERT_EQ(SPF_dns_zone_load_text(top.get(),
                                     "both.test A 192.0.2.1\ngone.test NXDOMAIN\nempty.test NODATA\n",
                                     nullptr),
              SPF_E_NONE);
    RrPtr rr(SPF_dns_lookup(top.get(), "only-below.test", SPF_DNS_RR_A, 1));
    EXPECT_EQ(print_rr(rr.get()), "herrno=0 [192.0.2.50]");
    EXPECT_EQ(rr->source, below);
    EXPECT_EQ(ask(top.get(), "both.test", SPF_DNS_RR_A), "herrno=0 [192.0.2.1]");
    EXPECT_EQ(ask(top.get(), "gone.test", SPF_DNS_RR_A), "herrno=0 [192.0.2.52]");
    EXPECT_EQ(ask(top.get(), "empty.test", SPF_DNS_RR_TXT), "herrno=4");
    // Just only-below.test and gone.test came through; both.test and empty.test were settled in
    // the top layer.
    EXPECT_EQ(SPF_dns_zone_lookup_count(below, nullptr, SPF_DNS_RR_ANY), 2);
}

// ---- Validated client host names -------------------------------------

struct HostnameCase {
    const char *name;
    const char *zone;
    int family;
    const char *address;
    const char *want;
    // One PTR question plus one address question for each name examined, which shows where the
    // search stops as well as what it returns.
    long want_lookups;
};

// googletest finds this by argument type. Without it a failing case would be shown as the raw
// bytes of the struct, pointers included.
void PrintTo(const HostnameCase &c, std::ostream *os) { *os << c.address; }

class HostnameTest : public testing::TestWithParam<HostnameCase> {};

TEST_P(HostnameTest, ConfirmsPtrNamesByForwardLookup) {
    const auto &c = GetParam();
    LayerPtr zone(SPF_dns_zone_new(nullptr, nullptr, 0));
    int line = 0;
    ASSERT_EQ(SPF_dns_zone_load_text(zone.get(), c.zone, &line), SPF_E_NONE) << line;
    // Stays all zero for a family that is neither IPv4 nor IPv6, since inet_pton could not fill
    // it.
    unsigned char addr[16] = {};
    if (c.family == AF_INET || c.family == AF_INET6) {
        ASSERT_EQ(inet_pton(c.family, c.address, addr), 1);
    }
    char *got = SPF_dns_validated_hostname(zone.get(), c.family, addr);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.want);
    free(got);
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone.get(), nullptr, SPF_DNS_RR_ANY), c.want_lookups);
}

const char kSixNames[] =
    "25.2.0.192.in-addr.arpa PTR n1.test\n25.2.0.192.in-addr.arpa PTR n2.test\n"
    "25.2.0.192.in-addr.arpa PTR n3.test\n25.2.0.192.in-addr.arpa PTR n4.test\n"
    "25.2.0.192.in-addr.arpa PTR n5.test\n25.2.0.192.in-addr.arpa PTR n6.test\n"
    "n1.test A 198.51.100.1\n";
// A named object and not a temporary, because the test case keeps the pointer that c_str returns.
// The sixth name would match, yet the result is "unknown" after 6 lookups: the PTR question and
// names one to five.
const std::string kSixthMatches = std::string(kSixNames) + "n6.test A 192.0.2.25\n";
// Also 6 lookups, but the last of them confirms n5.test. Together the two cases fix the limit at
// exactly five names.
const std::string kFifthMatches = std::string(kSixNames) + "n5.test A 192.0.2.25\n";
// The owner name is 2001:db8::1 as 32 hex digits in reverse. The first host has no AAAA record and
// cannot be confirmed; the second matches with its second address. That makes 3 lookups: PTR,
// v4only.test and v6.test.
const char kV6[] =
    "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa PTR v4only.test\n"
    "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa PTR v6.test\n"
    "v4only.test A 192.0.2.25\nv6.test AAAA 2001:db8::2\nv6.test AAAA 2001:db8::1\n";

// The counts trace the search. "Ipv4Confirmed" asks for the PTR, wrong.test and mail.test, so 3.
// "FirstConfirmedNameWins" stops after a.test with 2 and never asks about b.test. A failed or
// missing PTR costs just that one question, and a family other than the two IP ones costs none.
INSTANTIATE_TEST_SUITE_P(
    DnsZone, HostnameTest,
    testing::Values(
        HostnameCase{"Ipv4Confirmed",
                     "25.2.0.192.in-addr.arpa PTR wrong.test\n25.2.0.192.in-addr.arpa PTR mail.test\n"
                     "wrong.test A 192.0.2.26\nmail.test A 192.0.2.9\nmail.test A 192.0.2.25\n",
                     AF_INET, "192.0.2.25", "mail.test", 3},
        HostnameCase{"FirstConfirmedNameWins",
                     "25.2.0.192.in-addr.arpa PTR a.test\n25.2.0.192.in-addr.arpa PTR b.test\n"
                     "a.test A 192.0.2.25\nb.test A 192.0.2.25\n",
                     AF_INET, "192.0.2.25", "a.test", 2},
        HostnameCase{"FifthNameStillExamined", kFifthMatches.c_str(), AF_INET, "192.0.2.25", "n5.test", 6},
        HostnameCase{"SixthNameNotExamined", kSixthMatches.c_str(), AF_INET, "192.0.2.25", "unknown", 6},
        HostnameCase{"PtrFailure", "25.2.0.192.in-addr.arpa SERVFAIL\n", AF_INET, "192.0.2.25", "unknown", 1},
        HostnameCase{"NoPtr", "", AF_INET, "192.0.2.25", "unknown", 1},
        HostnameCase{"Ipv6ConfirmedByAaaa", kV6, AF_INET6, "2001:db8::1", "v6.test", 3},
        HostnameCase{"OtherFamilyAsksNothing", kV6, AF_UNSPEC, "", "unknown", 0}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(Hostname, ReadsTheRequestsClientAddress) {
    LayerPtr zone(SPF_dns_zone_new(nullptr, nullptr, 0));
    ASSERT_EQ(SPF_dns_zone_load_text(zone.get(), kV6, nullptr), SPF_E_NONE);
    // A second load adds to the zone instead of replacing it: the IPv4 case needs this PTR record
    // and also the A record of v4only.test from the first load.
    ASSERT_EQ(SPF_dns_zone_load_text(zone.get(),
                                     "25.2.0.192.in-addr.arpa PTR v4only.test\n", nullptr),
              SPF_E_NONE);
    const std::pair<int, const char *> cases[] = {
        {AF_INET, "v4only.test"}, {AF_INET6, "v6.test"}, {0, "unknown"}};
    for (const auto &c : cases) {
        SPF_request_t sr{};
        // Both addresses are filled in every time, so the family field alone decides which one is
        // looked up; with family 0 neither is used.
        sr.client_family = c.first;
        inet_pton(AF_INET, "192.0.2.25", &sr.client_ipv4);
        inet_pton(AF_INET6, "2001:db8::1", &sr.client_ipv6);
        char *got = SPF_dns_client_hostname(zone.get(), &sr);
        EXPECT_STREQ(got, c.second);
        free(got);
    }
}

// A layer of its own whose AAAA answers hold a 4-byte item: the
// confirmation must skip it rather than compare 16 bytes (AddressSanitizer
// shows the over-read).
SPF_dns_rr_t *short_item_lookup(SPF_dns_server_t *layer, const char *domain, int rr_type, int) {
    SPF_dns_rr_t *rr = SPF_dns_rr_new_for(layer, domain, rr_type, 0, 0);
    // On a failed reservation the container is returned as it is, with its count not yet raised,
    // so the unfilled slot is not offered as an item.
    if (rr == nullptr || SPF_dns_rr_reserve(rr, 0, 4) != SPF_E_NONE) return rr;
    memset(rr->items[0], 0, 4);
    // Three bytes include the terminating NUL and fit the 4-byte item. A PTR question thus yields
    // the host name "v6", and any other type yields four zero bytes.
    if (rr_type == SPF_DNS_RR_PTR) memcpy(rr->items[0], "v6", 3);
    rr->count = 1;
    return rr;
}

TEST(Hostname, ForwardItemShorterThanTheAddressIsSkipped) {
    // Built on the stack with just the two members this test sets, and the rest zero. It is not
    // held in an owning pointer, so nothing tries to destroy it.
    SPF_dns_server_t layer{};
    layer.lookup = short_item_lookup;
    layer.name = "short";
    unsigned char addr[16] = {};  // "::", whose first four bytes the item holds
    // The PTR answer leads to "v6", whose AAAA item is four zero bytes. Comparing just those four
    // with "::" would succeed and return "v6", so "unknown" shows that the item's size is taken
    // into account.
    char *got = SPF_dns_validated_hostname(&layer, AF_INET6, addr);
    EXPECT_STREQ(got, "unknown");
    free(got);
}

TEST(HostnameDeath, RequiredArguments) {
    LayerPtr zone(SPF_dns_zone_new(nullptr, nullptr, 0));
    in_addr a{};
    // Each call passes one null and keeps the other argument valid, so the message tells which
    // check ended the process.
    EXPECT_DEATH(SPF_dns_validated_hostname(nullptr, AF_INET, &a), "spf_dns_server is NULL");
    EXPECT_DEATH(SPF_dns_validated_hostname(zone.get(), AF_INET, nullptr), "addr is NULL");
    SPF_request_t sr{};
    EXPECT_DEATH(SPF_dns_client_hostname(nullptr, &sr), "spf_dns_server is NULL");
    EXPECT_DEATH(SPF_dns_client_hostname(zone.get(), nullptr), "sr is NULL");
}

}  // namespace
