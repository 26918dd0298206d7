// Macro expansion: every variable, the transformers in their order, URL
// escaping, and the buffer the caller lends; then the whole-query tables
// with a column per mode (expansion through explanations, and the cut of
// expanded names).
#include "eval/eval_fixture.h"
#include "support/mode_cases.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using vt::EvalTest;
using vt::MacroPtr;

struct ExpandCase {
    const char *name;
    const char *macro;
    const char *want;            // expected text when err is 0
    SPF_errcode_t err = SPF_E_NONE;
    const char *client = "192.0.2.1";
    const char *sender = "user@example.org";  // nullptr: no sender at all
    const char *domain = "mail.example.org";  // the current domain
    const char *helo = nullptr;
};

class ExpandBase : public EvalTest {
  protected:
    // Expands a compiled macro for the request; returns the code and
    // leaves the text in *text.
    SPF_errcode_t Expand(const SPF_macro_t *m, std::string *text) {
        char *buf = nullptr;
        size_t len = 0;
        SPF_errcode_t err = SPF_data_expand(server_, request_, nullptr,
                                            reinterpret_cast<const SPF_data_t *>(m->data),
                                            m->length, &buf, &len);
        if (err == SPF_E_NONE) *text = buf;
        free(buf);
        return err;
    }
};

class ExpandTest : public ExpandBase, public testing::WithParamInterface<ExpandCase> {};

const std::vector<ExpandCase> kExpandCases = {
    // Right-hand labels and reversal: reversal first, then the labels.
    {"DomainWhole", "%{d}", "mail.example.org"},
    {"DomainTwoLabels", "%{d2}", "example.org"},
    {"DomainOneLabel", "%{d1}", "org"},
    {"DomainMoreLabelsThanThereAre", "%{d5}", "mail.example.org"},
    {"DomainReversed", "%{dr}", "org.example.mail"},
    {"DomainReversedThenTwoLabels", "%{d2r}", "example.mail"},
    {"EmptyLabelKeptWhenReversed", "%{dr}", "b..a", SPF_E_NONE, "192.0.2.1", "u@example.org",
     "a..b"},
    // Delimiters: the selected ones become dots; label keeping counts every
    // dot afterwards, also those that were not delimiters.
    {"DashBecomesDot", "%{l-}", "a.b.c", SPF_E_NONE, "192.0.2.1", "a-b.c@example.org"},
    {"ReversedAtDashOnly", "%{lr-}", "b.c.a", SPF_E_NONE, "192.0.2.1", "a-b.c@example.org"},
    {"KeepCountsUnselectedDots", "%{l1-}", "c", SPF_E_NONE, "192.0.2.1", "a-b.c@example.org"},
    {"PlusAndEquals", "%{l+=}", "a.b.c", SPF_E_NONE, "192.0.2.1", "a+b=c@example.org"},
    {"UnderscoreAndBarReversed", "%{lr_|}", "c.b.a", SPF_E_NONE, "192.0.2.1",
     "a_b|c@example.org"},
    {"ReverseDashesKeepTwo", "%{l2r-}", "b.a", SPF_E_NONE, "192.0.2.1", "a-b-c-d@example.org"},
    {"UnselectedDelimiterStays", "%{l}", "a-b", SPF_E_NONE, "192.0.2.1", "a-b@example.org"},
    // The sender's parts, HELO, receiving domain, literals and escapes.
    {"SenderLocalPartDomain", "%{s} %{l} %{o}", "user@example.org user example.org"},
    {"HeloDomain", "%{h}", "helo.example.org", SPF_E_NONE, "192.0.2.1", "u@example.org",
     "mail.example.org", "helo.example.org"},
    {"ReceivingDomain", "%{r}", "mx.example.net"},
    {"LiteralsAndEscapes", "a%%b%_c%-d.%{d1}", "a%b c%20d.org"},
    // URL escaping of upper-case letters: blank, "/", "@" and 0xE9 escape in
    // lower-case hex; letters, digits and the nine marks stay.
    {"EscapedSender", "%{S}", "a%20b%2fc%e9%40example.org", SPF_E_NONE, "192.0.2.1",
     "a b/c\xe9@example.org"},
    {"UnreservedStay", "%{L}", "Az09-.!'()*_~", SPF_E_NONE, "192.0.2.1",
     "Az09-.!'()*_~@example.org"},
    {"EscapingAfterLabels", "%{L1r}", "a%3d", SPF_E_NONE, "192.0.2.1", "a=.b@example.org"},
    // The client address: IPv4 forms, and the IPv6 forms (nibbles for i,
    // the standard text for c, the word ip6 for v).
    {"Ipv4", "%{i} %{c} %{v}", "192.0.2.1 192.0.2.1 in-addr"},
    {"Ipv4Reversed", "%{ir}.%{v}.arpa", "1.2.0.192.in-addr.arpa"},
    {"Ipv4OctetWidths", "%{i} %{ir}", "0.10.100.255 255.100.10.0", SPF_E_NONE, "0.10.100.255"},
    {"Ipv6Nibbles", "%{i}",
     "2.0.0.1.0.d.b.8.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.c.b.0.1", SPF_E_NONE,
     "2001:db8::cb01"},
    {"Ipv6NibblesReversed", "%{ir}.%{v}.arpa",
     "1.0.b.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa", SPF_E_NONE,
     "2001:db8::cb01"},
    {"Ipv6TextForm", "%{c} %{v}", "2001:db8::cb01 ip6", SPF_E_NONE, "2001:db8::cb01"},
    {"Ipv6TextEscaped", "%{C}", "2001%3adb8%3a%3a1", SPF_E_NONE, "2001:db8::1"},
    {"Ipv4MappedIsIpv4", "%{i} %{v}", "192.0.2.7 in-addr", SPF_E_NONE, "::ffff:192.0.2.7"},
    // Variables without a value.
    {"NoSender", "%{s}", "", SPF_E_UNINITIALIZED, "192.0.2.1", nullptr},
    {"NoLocalPartEither", "x%{l}", "", SPF_E_UNINITIALIZED, "192.0.2.1", nullptr},
    {"NoHelo", "%{h}", "", SPF_E_UNINITIALIZED},
    {"NoCurrentDomain", "%{d}", "", SPF_E_UNINITIALIZED, "192.0.2.1", "u@example.org", nullptr},
    {"NoClientForI", "%{i}", "", SPF_E_UNINITIALIZED, nullptr},
    {"NoClientForV", "%{v}", "", SPF_E_UNINITIALIZED, nullptr},
};

TEST_P(ExpandTest, Expands) {
    const ExpandCase &c = GetParam();
    SPF_request_free(request_);
    request_ = SPF_request_new(server_);
    if (c.client != nullptr) {
        Client(c.client);
    }
    if (c.sender != nullptr) {
        Sender(c.sender);
    }
    if (c.helo != nullptr) {
        ASSERT_EQ(SPF_request_set_helo(request_, c.helo), SPF_E_NONE);
    }
    request_->current_domain = c.domain;
    MacroPtr m = CompileMacro(c.macro);
    ASSERT_NE(m, nullptr);
    std::string got;
    EXPECT_EQ(Expand(m.get(), &got), c.err) << c.macro;
    if (c.err == SPF_E_NONE) {
        EXPECT_EQ(got, c.want) << c.macro;
    }
}

INSTANTIATE_TEST_SUITE_P(Macro, ExpandTest, testing::ValuesIn(kExpandCases),
                         [](const testing::TestParamInfo<ExpandCase> &i) { return i.param.name; });

using ExpandBufferTest = ExpandBase;

// An empty run gives the empty text in a buffer of at least 4 bytes; a
// buffer that is too small is enlarged, one that is large enough is kept.
TEST_F(ExpandBufferTest, EmptyRunAndBufferGrowth) {
    char *buf = nullptr;
    size_t len = 0;
    SPF_data_t dummy{};
    ASSERT_EQ(SPF_data_expand(server_, request_, nullptr, &dummy, 0, &buf, &len), SPF_E_NONE);
    ASSERT_NE(buf, nullptr);
    EXPECT_GE(len, 4u);
    EXPECT_STREQ(buf, "");

    std::string local(300, 'x');
    Sender((local + "@example.org").c_str());
    MacroPtr m = CompileMacro("%{l}");
    ASSERT_EQ(SPF_data_expand(server_, request_, nullptr,
                              reinterpret_cast<const SPF_data_t *>(m->data), m->length, &buf,
                              &len),
              SPF_E_NONE);
    EXPECT_EQ(std::string(buf), local);
    EXPECT_GE(len, 3 * local.size());
    const size_t grown = len;
    MacroPtr small = CompileMacro("%{o}");
    ASSERT_EQ(SPF_data_expand(server_, request_, nullptr,
                              reinterpret_cast<const SPF_data_t *>(small->data), small->length,
                              &buf, &len),
              SPF_E_NONE);
    EXPECT_STREQ(buf, "example.org");
    EXPECT_EQ(len, grown);
    free(buf);
}

// Long values expand in full: a 200-character domain, and a huge sender
// whose every byte escapes, many times over (the estimate must hold three
// bytes per value byte).
TEST_F(ExpandBufferTest, LongAndHugeValues) {
    std::string domain;
    while (domain.size() < 200) domain += "label.";
    domain.resize(200);
    request_->current_domain = domain.c_str();
    std::string got;
    MacroPtr d = CompileMacro("%{d}");
    ASSERT_EQ(Expand(d.get(), &got), SPF_E_NONE);
    EXPECT_EQ(got, domain);

    std::string local(20000, '\x01');
    Sender((local + "@example.org").c_str());
    std::string macro;
    for (int i = 0; i < 40; ++i) macro += "%{L}";
    MacroPtr m = CompileMacro(macro);
    ASSERT_EQ(Expand(m.get(), &got), SPF_E_NONE);
    ASSERT_EQ(got.size(), 40u * 3 * local.size());
    EXPECT_EQ(got.substr(0, 6), "%01%01");
}

// t is the time in seconds: at most 10 digits, between two readings of the
// clock.
TEST_F(ExpandBufferTest, TimeIsTheCurrentSecond) {
    MacroPtr m = CompileMacro("%{t}");
    const long before = static_cast<long>(time(nullptr));
    std::string got;
    ASSERT_EQ(Expand(m.get(), &got), SPF_E_NONE);
    const long after = static_cast<long>(time(nullptr));
    ASSERT_LE(got.size(), 10u);
    ASSERT_EQ(got.find_first_not_of("0123456789"), std::string::npos) << got;
    EXPECT_GE(std::stol(got), before);
    EXPECT_LE(std::stol(got), after);
}

// p is the validated host name: a PTR name confirmed by its forward answer
// (A for IPv4, AAAA for IPv6), looked up once per client and cached.
TEST_F(ExpandBufferTest, ValidatedHostName) {
    Zone("1.2.0.192.in-addr.arpa PTR fake.example.org\n"
         "1.2.0.192.in-addr.arpa PTR mail.example.org\n"
         "fake.example.org A 192.0.2.99\n"
         "mail.example.org A 192.0.2.1\n"
         "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa PTR "
         "v6.example.org\n"
         "v6.example.org AAAA 2001:db8::1\n");
    MacroPtr m = CompileMacro("%{p}");
    std::string got;
    ASSERT_EQ(Expand(m.get(), &got), SPF_E_NONE);
    EXPECT_EQ(got, "mail.example.org");
    ASSERT_EQ(Expand(m.get(), &got), SPF_E_NONE);
    EXPECT_EQ(Lookups("1.2.0.192.in-addr.arpa", SPF_DNS_RR_PTR), 1);

    Client("2001:db8::1");
    ASSERT_EQ(Expand(m.get(), &got), SPF_E_NONE);
    EXPECT_EQ(got, "v6.example.org");
    EXPECT_EQ(Lookups("v6.example.org", SPF_DNS_RR_AAAA), 1);

    Client("192.0.2.50");
    ASSERT_EQ(Expand(m.get(), &got), SPF_E_NONE);
    EXPECT_EQ(got, "unknown");
}

// Element kinds that are neither variables, strings nor CIDR lengths are
// refused; CIDR elements are skipped.
TEST_F(ExpandBufferTest, ElementKinds) {
    alignas(4) uint8_t data[12] = {SPF_DATA_CIDR, 24, 0, 0, SPF_VAR_D, 0, SPF_VARF_DOT, 0,
                                   13, 0, 0, 0};
    request_->current_domain = "example.org";
    char *buf = nullptr;
    size_t len = 0;
    const auto *d = reinterpret_cast<const SPF_data_t *>(data);
    EXPECT_EQ(SPF_data_expand(server_, request_, nullptr, d, 8, &buf, &len), SPF_E_NONE);
    EXPECT_STREQ(buf, "example.org");
    EXPECT_EQ(SPF_data_expand(server_, request_, nullptr, d, 12, &buf, &len),
              SPF_E_BAD_VARIABLE);
    // A run that stops inside an element is not taken for text.
    alignas(4) uint8_t cut[4] = {SPF_DATA_STRING, 10, 0, 0};
    EXPECT_EQ(SPF_data_expand(server_, request_, nullptr,
                              reinterpret_cast<const SPF_data_t *>(cut), 4, &buf, &len),
              SPF_E_INTERNAL);
    free(buf);
}

using ExpandDeathTest = ExpandBufferTest;

TEST_F(ExpandDeathTest, RequiredArguments) {
    char *buf = nullptr;
    size_t len = 0;
    SPF_data_t d{};
    EXPECT_DEATH(SPF_data_expand(nullptr, request_, nullptr, &d, 0, &buf, &len),
                 "spf_server is NULL");
    EXPECT_DEATH(SPF_data_expand(server_, request_, nullptr, nullptr, 0, &buf, &len),
                 "data is NULL");
    EXPECT_DEATH(SPF_data_expand(server_, request_, nullptr, &d, 0, nullptr, &len),
                 "bufp is NULL");
    EXPECT_DEATH(SPF_data_expand(server_, request_, nullptr, &d, 0, &buf, nullptr),
                 "buflenp is NULL");
}

}  // namespace

// RFC 7208 section 7 in both modes: macro expansion, shown through the
// explanation of a failing check (the TXT text of the exp domain is the
// macro string under test), and the cutting of expanded names to 253
// characters. The sender, client and PTR name are those of the RFC's own
// examples in 7.4.
namespace {
namespace both_modes {

using vt::RfcCase;
using vt::Want;

struct MacroRow {
    const char *name;
    const char *macro;   // the explanation text
    const char *library; // its expansion with the mode off (nullptr: the default text)
    const char *rfc;     // and on (nullptr: the same)
    const char *client = "192.0.2.3";
    const char *sender = "strong-bad@email.example.com";
};

const char kZone[] = R"(
email.example.com        TXT "v=spf1 -all exp=why.example.net"
3.2.0.192.in-addr.arpa   PTR mx.example.org
3.2.0.192.in-addr.arpa   PTR mail.email.example.com
mx.example.org           A   192.0.2.3
mx.example.org           AAAA 2001:db8::cb01
mail.email.example.com   A   192.0.2.3
1.0.b.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa PTR mx.example.org
)";

const std::vector<MacroRow> kRows = {
    // 7.4, the table of single macros.
    {"Sender", "%{s}", "strong-bad@email.example.com", nullptr},
    {"SenderDomain", "%{o}", "email.example.com", nullptr},
    {"Domain", "%{d}", "email.example.com", nullptr},
    {"DomainFourParts", "%{d4}", "email.example.com", nullptr},
    {"DomainThreeParts", "%{d3}", "email.example.com", nullptr},
    {"DomainTwoParts", "%{d2}", "example.com", nullptr},
    {"DomainOnePart", "%{d1}", "com", nullptr},
    {"DomainReversed", "%{dr}", "com.example.email", nullptr},
    {"DomainReversedTwoParts", "%{d2r}", "example.email", nullptr},
    {"LocalPart", "%{l}", "strong-bad", nullptr},
    {"LocalPartDash", "%{l-}", "strong.bad", nullptr},
    {"LocalPartReversed", "%{lr}", "strong-bad", nullptr},
    {"LocalPartReversedDash", "%{lr-}", "bad.strong", nullptr},
    {"LocalPartOneReversedDash", "%{l1r-}", "strong", nullptr},
    // 7.4, the table of macro strings.
    {"ReverseIpV", "%{ir}.%{v}._spf.%{d2}", "3.2.0.192.in-addr._spf.example.com", nullptr},
    {"LocalPartAndDomain", "%{lr-}.lp._spf.%{d2}", "bad.strong.lp._spf.example.com", nullptr},
    {"LocalPartIpDomain", "%{lr-}.lp.%{ir}.%{v}._spf.%{d2}",
     "bad.strong.lp.3.2.0.192.in-addr._spf.example.com", nullptr},
    {"IpLocalPartDomain", "%{ir}.%{v}.%{l1r-}.lp._spf.%{d2}",
     "3.2.0.192.in-addr.strong.lp._spf.example.com", nullptr},
    {"DomainPrefix", "%{d2}.trusted-domains.example.net",
     "example.com.trusted-domains.example.net", nullptr},
    {"Ipv6ReverseNibbles", "%{ir}.%{v}._spf.%{d2}",
     "1.0.b.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6._spf.example.com",
     nullptr, "2001:db8::cb01"},
    // 7.1: the three escapes; c, r and h.
    {"Escapes", "100%% sure%_%-", "100% sure %20", nullptr},
    {"ReadableIpv6", "%{c}", "2001:db8::cb01", nullptr, "2001:db8::cb01"},
    {"ReceivingHost", "%{r}", "mx.example.net", nullptr},
    // 7.3: parts split at the chosen delimiters only, so a dot that is
    // not one stays inside its part.
    {"KeepPartsNotDots", "%{l1-}", "c", "b.c", "192.0.2.3", "a-b.c@email.example.com"},
    {"ReverseKeepsDots", "%{lr-}", "b.c.a", nullptr, "192.0.2.3", "a-b.c@email.example.com"},
    // 7.1: "," and "/" are delimiters too (the library mode refuses the
    // explanation and gives its default one).
    {"CommaDelimiter", "%{l1,}", nullptr, "b.c", "192.0.2.3", "a,b.c@email.example.com"},
    {"SlashDelimiter", "%{lr/}", nullptr, "c.b.a", "192.0.2.3", "a/b/c@email.example.com"},
    // 7.3: upper-case macros are URL-escaped: RFC 3986 "unreserved" only,
    // upper-case hex.
    {"UrlEscape", "%{L}", "a!b%2fc", "a%21b%2Fc", "192.0.2.3", "a!b/c@email.example.com"},
    {"UrlEscapeUnreserved", "%{L}", "a-b.c_d~e", nullptr, "192.0.2.3",
     "a-b.c_d~e@email.example.com"},
    // 7.3, 5.5: %{p} prefers a validated name within the domain.
    {"ValidatedName", "%{p}", "mx.example.org", "mail.email.example.com"},
    {"ValidatedNameOtherwiseAny", "%{p}", "mx.example.org", nullptr, "2001:db8::cb01"},
    {"ValidatedNameUnknown", "%{p}", "unknown", nullptr, "192.0.2.77"},
};

// The sender as the library mode's %{S} writes it.
std::string escaped(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || strchr("-.!'()*_~", c) != nullptr) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02x", c);
            out += hex;
        }
    }
    return out;
}

std::deque<std::string> g_texts;  // the rows' zones and expected texts

const char *keep(std::string s) {
    g_texts.push_back(std::move(s));
    return g_texts.back().c_str();
}

std::vector<RfcCase> MacroCases() {
    std::vector<RfcCase> out;
    for (const MacroRow &r : kRows) {
        const char *zone = keep(std::string(kZone) + "why.example.net TXT \"" + r.macro + "\"\n");
        // No library text: the library mode gives its default explanation.
        const std::string lib_text =
            r.library != nullptr ? r.library
                                 : std::string("Please see http://") + VARDEN_EXP_HOST +
                                       "/why.html?sender=" + escaped(r.sender) + "&ip=" +
                                       r.client + "&receiver=mx.example.net";
        const char *lib = keep(lib_text + " : Reason: mechanism");
        // The mode's SMTP comment is the explanation alone.
        const char *rfc = keep(r.rfc != nullptr ? r.rfc : r.library);
        out.push_back({r.name, zone, r.client, r.sender, "mail.example.org",
                       Want{SPF_RESULT_FAIL, SPF_REASON_MECHANISM, 0, lib},
                       Want{SPF_RESULT_FAIL, SPF_REASON_MECHANISM, 0, rfc}});
    }
    return out;
}

VT_RFC_CASE_SUITE(Rfc7208Section7, Macros, MacroCases());

// 7.3: an expanded name of more than 253 characters loses whole labels on
// the left until it fits; the library mode looks the long name up as it
// is. Four labels of 63 characters and ".example.org" make 267.
const std::string kLabel(63, 'a');
const std::string kCutZone = "example.org TXT \"v=spf1 exists:%{l}.%{l}.%{l}.%{l}.example.org -all\"\n" +
                             kLabel + "." + kLabel + "." + kLabel + ".example.org A 127.0.0.2\n";
const std::string kCutSender = kLabel + "@example.org";
const std::string kFitZone = "example.org TXT \"v=spf1 exists:%{l}.%{l}.%{l}.example.org -all\"\n" +
                             kLabel + "." + kLabel + "." + kLabel + ".example.org A 127.0.0.2\n";

const std::vector<RfcCase> kTruncationCases = {
    {"LongNameCutOnTheLeft", kCutZone.c_str(), "192.0.2.1", kCutSender.c_str(), nullptr,
     {SPF_RESULT_FAIL, SPF_REASON_MECHANISM, 0}, {SPF_RESULT_PASS, SPF_REASON_MECHANISM, 0}},
    {"NameThatFitsIsKept", kFitZone.c_str(), "192.0.2.1", kCutSender.c_str(), nullptr,
     {SPF_RESULT_PASS, SPF_REASON_MECHANISM, 0}, {SPF_RESULT_PASS, SPF_REASON_MECHANISM, 0}},
};

VT_RFC_CASE_SUITE(Rfc7208Section7_3, Truncation, kTruncationCases);

}  // namespace both_modes
}  // namespace
