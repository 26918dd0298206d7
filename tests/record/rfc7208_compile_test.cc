// The record compiler in both modes: one table of record texts, each with
// what the library's own language makes of it and what the RFC 7208 mode
// makes of it (RFC 7208 sections 4.5, 4.6.1, 5, 6, 7.1, 7.3 and 12), so
// every difference between the two shows in one row. Rows whose RFC column
// is kSame prove the mode leaves the library's reading alone where the two
// agree. Every record the RFC mode accepts must also come back from its
// canonical text unchanged, which proves /0, the "," and "/" delimiters and
// "redirect=" survive the compiled form.
#include "record/record_dump.h"

#include <varden/spf_record.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vt::compile;
using vt::dump;
using Msgs = std::vector<std::string>;

// What one compilation has to give. The code alone does not tell whether a record exists: a
// rejected term usually leaves one without that term, so " |" (a record with two empty blocks) and
// "none" (a null pointer) are different results.
struct Outcome {
    SPF_errcode_t code;
    std::string want;  // vt::dump of the record; "none" when no record is made
    Msgs messages;
    bool same = false;  // the RFC column only: as the default mode
};

// The RFC mode reads the text exactly as the default mode does.
const Outcome kSame{SPF_E_NONE, "", {}, true};

struct ModeCase {
    // Becomes part of the test name through CaseName, so it may hold only letters, digits and
    // underscores and must be unique within its table.
    const char *name;
    std::string text;
    Outcome legacy;
    Outcome rfc;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ModeCase. Without it a failing row would be printed as raw bytes instead of its record text.
void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.text; }
std::string CaseName(const ::testing::TestParamInfo<ModeCase> &info) { return info.param.name; }

// These strings, like kSame, must stay above the tables: objects in one source file are
// initialised from top to bottom, and the rows copy them. The warnings carry no "near" part, while
// the errors in the tables do, quoting at most 12 characters.
const std::string kBadTld = "W28:Hostname has a missing or invalid TLD";
const std::string kHostIsIp = "W27:Invalid hostname (an IP address?)";
const std::string kAfterAll = "W29:Mechanisms found after the \"all:\" mechanism will be ignored.";

// A server in the RFC 7208 mode that outlives the records compiled for it,
// so that stringify can see the mode they were compiled in.
struct RfcServer {
    SPF_server_t server{};
    // The braces on the member zero the other settings, so the mode is the one thing switched on.
    RfcServer() { server.rfc7208 = 1; }
};

// Compiles with the RFC server; the record keeps pointing at it.
vt::Compiled compile_for(SPF_server_t *server, const std::string &text) {
    // Takes the same steps as vt::compile() but does not clear the server pointer of the record.
    // The caller must therefore keep the server alive for as long as the record is used.
    vt::Compiled c;
    c.response.reset(SPF_response_create(nullptr));
    SPF_record_t *r = nullptr;
    c.code = SPF_compile_record(server, c.response.get(), &r, text.c_str());
    // Taken over before any check of the code, so a partial record made by a failed compile is
    // freed too.
    c.record.reset(r);
    c.messages = vt::messages(c.response.get());
    return c;
}

// Uses EXPECT for all three parts, so one run shows every difference in a row, each labelled with
// the mode it belongs to.
void expect_outcome(const vt::Compiled &got, const Outcome &want, const char *mode) {
    EXPECT_EQ(got.code, want.code) << mode;
    // A null record must not reach dump(), which reads its fields at once.
    EXPECT_EQ(got.record ? dump(got.record.get()) : "none", want.want) << mode;
    EXPECT_EQ(got.messages, want.messages) << mode;
}

// The first base supplies the test fixture, the second only GetParam(), which is what lets TEST_P
// run on a fixture that is not itself parameterised.
class BothModes : public vt::LogCaptureTest, public ::testing::WithParamInterface<ModeCase> {};

// A row drives up to three compilations: the text in the default mode, the text in the RFC mode
// and, if that succeeded, the canonical text in the RFC mode again.
TEST_P(BothModes, CodeRecordAndMessages) {
    const ModeCase &c = GetParam();
    expect_outcome(compile(c.text, 0, 0), c.legacy, "default mode");
    // kSame has an empty dump text that no record can match, since dump() writes at least " |". It
    // only serves as a marker and is replaced here by the default mode's outcome.
    const Outcome &rfc = c.rfc.same ? c.legacy : c.rfc;
    // Declared before the records so that it is destroyed after them; their server pointers stay
    // valid to the end of the test.
    RfcServer s;
    vt::Compiled got = compile_for(&s.server, c.text);
    expect_outcome(got, rfc, "RFC 7208 mode");

    // What the RFC mode accepts, its canonical text gives back unchanged.
    if (got.code == SPF_E_NONE && got.record) {
        std::string text = vt::stringify(got.record.get());
        vt::Compiled again = compile_for(&s.server, text);
        // The messages of the second pass are not compared, because they may rightly differ. In
        // the row "unknown_too_long_is_ignored" the first pass warns about foo, but the record no
        // longer holds it, so its canonical text has nothing left to warn about.
        EXPECT_EQ(again.code, SPF_E_NONE) << text;
        ASSERT_TRUE(again.record) << text;
        // Compares against the text in the table, so a canonical text that compiles to something
        // else fails even though it compiles.
        EXPECT_EQ(dump(again.record.get()), rfc.want) << text;
    }
}

// RFC 7208 4.5 and 12: the version section.
const ModeCase kVersion[] = {
    {"version_upper_case", "V=SPF1 -all",
     {SPF_E_NO_RECORD, "none", {"E2:Could not find a valid SPF record near 'V=SPF1 -all'"}},
     {SPF_E_NONE, "3,8,0 |", {}}},
    {"version_mixed_case", "v=Spf1 a",
     {SPF_E_NO_RECORD, "none", {"E2:Could not find a valid SPF record near 'v=Spf1 a'"}},
     {SPF_E_NONE, "2,1,0 |", {}}},
    {"version_alone", "v=spf1", {SPF_E_NONE, " |", {}}, kSame},
    {"version_spf10", "v=spf10 a",
     {SPF_E_NO_RECORD, "none", {"E2:Could not find a valid SPF record near '0 a'"}}, kSame},
    {"version_then_tab", "v=spf1\t-all",
     {SPF_E_NO_RECORD, "none", {"E2:Could not find a valid SPF record near '\t-all'"}}, kSame},
    {"trailing_spaces", "v=spf1 -all   ", {SPF_E_NONE, "3,8,0 |", {}}, kSame},
};
// In "3,8,0 |" the 3 is the prefix "-", the 8 is "all" and the 0 is its data length. The "near"
// text tells two failures apart. For "V=SPF1 -all" the default mode quotes the text from its
// start, as nothing matched. For "v=spf10 a" and a tab after the version, both modes quote what
// follows the six characters of "v=spf1", because only a space or the end of the text may come
// there. Trailing spaces add no term.
INSTANTIATE_TEST_SUITE_P(Version, BothModes, ::testing::ValuesIn(kVersion), CaseName);

// RFC 7208 5.6 and 12: CIDR lengths 0 to 32 and 0 to 128, no leading zeros;
// /0 is stored as SPF_CIDR_ZERO (255).
const ModeCase kCidr[] = {
    {"ip4_0", "v=spf1 ip4:192.0.2.0/0",
     {SPF_E_BAD_CIDR, " |", {"E8:Invalid IPv4 CIDR netmask (=0) near '/0'"}},
     {SPF_E_NONE, "2,5,255[@c0000200] |", {}}},
    {"ip6_0", "v=spf1 ip6:2001:db8::/0",
     {SPF_E_BAD_CIDR, " |", {"E8:Invalid IPv6 CIDR netmask (=0) near '/0'"}},
     {SPF_E_NONE, "2,6,255[@20010db8000000000000000000000000] |", {}}},
    {"a_ip4_0", "v=spf1 a/0",
     {SPF_E_BAD_CIDR, " |", {"E8:Invalid IPv4 CIDR netmask (=0) near '/0'"}},
     {SPF_E_NONE, "2,1,4[/255,0] |", {}}},
    {"mx_ip6_0", "v=spf1 mx:example.org//0",
     {SPF_E_BAD_CIDR, " |", {"E8:Invalid IPv6 CIDR netmask (=0) near '/0'"}},
     {SPF_E_NONE, "2,2,20[/0,255 'example.org'] |", {}}},
    {"a_both_0", "v=spf1 a:example.org/0//0",
     {SPF_E_BAD_CIDR, " |", {"E8:Invalid IPv6 CIDR netmask (=0) near '/0'"}},
     {SPF_E_NONE, "2,1,20[/255,255 'example.org'] |", {}}},
    {"a_leading_zero", "v=spf1 a/024",
     {SPF_E_NONE, "2,1,4[/24,0] |", {}},
     {SPF_E_BAD_CIDR, " |", {"E8:Invalid IPv4 CIDR netmask (leading zero) near '/024'"}}},
    {"ip4_double_zero", "v=spf1 ip4:192.0.2.0/00",
     {SPF_E_BAD_CIDR, " |", {"E8:Invalid IPv4 CIDR netmask (=0) near '/00'"}},
     {SPF_E_BAD_CIDR, " |", {"E8:Invalid IPv4 CIDR netmask (leading zero) near '/00'"}}},
    {"ip6_leading_zero", "v=spf1 ip6:::1/0128",
     {SPF_E_NONE, "2,6,0[@00000000000000000000000000000001] |", {}},
     {SPF_E_BAD_CIDR, " |", {"E8:Invalid IPv6 CIDR netmask (leading zero) near '/0128'"}}},
    {"ip4_32", "v=spf1 ip4:192.0.2.1/32", {SPF_E_NONE, "2,5,0[@c0000201] |", {}}, kSame},
    {"ip4_33", "v=spf1 ip4:192.0.2.1/33",
     {SPF_E_BAD_CIDR, " |", {"E8:Invalid IPv4 CIDR netmask (>32) near '/33'"}}, kSame},
    {"ip6_129", "v=spf1 a//129",
     {SPF_E_BAD_CIDR, " |", {"E8:Invalid IPv6 CIDR netmask (>128) near '/129'"}}, kSame},
    {"a_dual", "v=spf1 a:example.org/24//64", {SPF_E_NONE, "2,1,20[/24,64 'example.org'] |", {}}, kSame},
    {"ip4_dual_is_not_ip4", "v=spf1 ip4:192.0.2.0/24//64",
     {SPF_E_BAD_CIDR, " |", {"E8:Invalid IPv4 CIDR netmask (>32) near '/64'"}}, kSame},
    {"slash_without_digits", "v=spf1 a:example.org/",
     {SPF_E_NONE, "2,1,16['example.org/'] |", {kBadTld}},
     {SPF_E_BAD_TLD, " |", {"E28:Hostname has a missing or invalid TLD near 'example.org/'"}}},
};
// A stored 0 means that no length applies: "a/24" gives [/24,0], and a full ip4 /32 or ip6 /128 is
// stored as 0 too. A real /0 therefore needs a value of its own, so "a/0" gives [/255,0] and
// "mx:example.org//0" gives [/0,255 ...]. The size 20 in that row is 4 bytes of CIDR element plus
// 15 bytes of string padded to 16. A slash without digits is no CIDR suffix and stays in the name,
// which the default mode stores with a warning and the RFC mode refuses.
INSTANTIATE_TEST_SUITE_P(Cidr, BothModes, ::testing::ValuesIn(kCidr), CaseName);

// RFC 7208 5.1, 5.2, 5.5, 5.7: no CIDR on include, exists, all or ptr. The
// library reads the suffix of include and exists as part of the name.
const ModeCase kNoCidr[] = {
    {"exists_cidr", "v=spf1 exists:example.org/24",
     {SPF_E_NONE, "2,7,20['example.org/24'] |", {kBadTld}},
     {SPF_E_BAD_TLD, " |", {"E28:Hostname has a missing or invalid TLD near 'example.org/'"}}},
    {"include_cidr", "v=spf1 include:example.org/24",
     {SPF_E_NONE, "2,4,20['example.org/24'] |", {kBadTld}},
     {SPF_E_BAD_TLD, " |", {"E28:Hostname has a missing or invalid TLD near 'example.org/'"}}},
    {"ptr_domain_cidr", "v=spf1 ptr:example.org/24",
     {SPF_E_NONE, "2,3,20['example.org/24'] |", {kBadTld}},
     {SPF_E_BAD_TLD, " |", {"E28:Hostname has a missing or invalid TLD near 'example.org/'"}}},
    {"ptr_cidr", "v=spf1 ptr/24",
     {SPF_E_BAD_CIDR, " |", {"E8:Mechanism does not permit a CIDR. near '/24'"}}, kSame},
    {"all_cidr", "v=spf1 -all/24",
     {SPF_E_BAD_CIDR, " |", {"E8:Mechanism does not permit a CIDR. near '/24'"}}, kSame},
};
// What matters is whether a name comes before the slash. In "ptr/24" the suffix stands alone, is
// seen as a CIDR and is refused in both modes. In "ptr:example.org/24" it stays part of the name:
// the default mode stores all 14 characters, 18 bytes padded to 20, and only warns. The RFC mode
// then fails on the last label, "org/24", so the error is about the TLD and not about the CIDR.
INSTANTIATE_TEST_SUITE_P(NoCidr, BothModes, ::testing::ValuesIn(kNoCidr), CaseName);

// RFC 7208 7.1 domain-end and 4.3: a domain-spec ends in a macro-expand or
// in "." toplabel with an optional trailing dot, and holds no empty label;
// an empty domain-spec after ':' or '=' is a syntax error.
const ModeCase kDomainSpec[] = {
    {"trailing_dot", "v=spf1 a:example.org.", {SPF_E_NONE, "2,1,16['example.org.'] |", {}}, kSame},
    {"address_as_name", "v=spf1 a:192.0.2.1",
     {SPF_E_NONE, "2,1,16['192.0.2.1'] |", {kHostIsIp}},
     {SPF_E_BAD_TLD, " |", {"E28:Hostname has a missing or invalid TLD near '192.0.2.1'"}}},
    {"one_label", "v=spf1 a:localhost",
     {SPF_E_NONE, "2,1,16['localhost'] |", {kBadTld}},
     {SPF_E_BAD_TLD, " |", {"E28:Hostname has a missing or invalid TLD near 'localhost'"}}},
    {"digits_and_letter_tld", "v=spf1 a:example.c0m",
     {SPF_E_NONE, "2,1,16['example.c0m'] |", {kBadTld}},
     {SPF_E_NONE, "2,1,16['example.c0m'] |", {}}},
    {"digit_tld", "v=spf1 mx:example.123",
     {SPF_E_NONE, "2,2,16['example.123'] |", {kBadTld}},
     {SPF_E_BAD_TLD, " |", {"E28:Hostname has a missing or invalid TLD near 'example.123'"}}},
    {"hyphen_inside_tld", "v=spf1 a:example.1-2",
     {SPF_E_NONE, "2,1,16['example.1-2'] |", {kBadTld}},
     {SPF_E_NONE, "2,1,16['example.1-2'] |", {}}},
    {"hyphen_first_in_tld", "v=spf1 a:example.-org",
     {SPF_E_NONE, "2,1,16['example.-org'] |", {kBadTld}},
     {SPF_E_BAD_TLD, " |", {"E28:Hostname has a missing or invalid TLD near 'example.-org'"}}},
    {"hyphen_last_in_tld", "v=spf1 a:example.org-",
     {SPF_E_NONE, "2,1,16['example.org-'] |", {kBadTld}},
     {SPF_E_BAD_TLD, " |", {"E28:Hostname has a missing or invalid TLD near 'example.org-'"}}},
    {"empty_label", "v=spf1 a:foo..example.org",
     {SPF_E_NONE, "2,1,20['foo..example.org'] |", {}},
     {SPF_E_SYNTAX, " |", {"E3:Empty label in domain-spec near '.example.org'"}}},
    {"leading_dot", "v=spf1 include:.example.org",
     {SPF_E_NONE, "2,4,16['.example.org'] |", {}},
     {SPF_E_SYNTAX, " |", {"E3:Empty label in domain-spec near '.example.org'"}}},
    {"two_trailing_dots", "v=spf1 a:example.org..",
     {SPF_E_NONE, "2,1,20['example.org..'] |", {}},
     {SPF_E_SYNTAX, " |", {"E3:Empty label in domain-spec near '.'"}}},
    {"dot_after_macro", "v=spf1 exists:%{i}.%{d}", {SPF_E_NONE, "2,7,16[%4,0,04 '.' %3,0,04] |", {}}, kSame},
    {"macro_then_name", "v=spf1 exists:%{i}example.org",
     {SPF_E_NONE, "2,7,20[%4,0,04 'example.org'] |", {}}, kSame},
    {"macro_then_dot", "v=spf1 exists:%{d}.", {SPF_E_NONE, "2,7,12[%3,0,04 '.'] |", {}}, kSame},
    {"macro_then_two_dots", "v=spf1 exists:%{d}..",
     {SPF_E_NONE, "2,7,12[%3,0,04 '..'] |", {}},
     {SPF_E_SYNTAX, " |", {"E3:Empty label in domain-spec near '.'"}}},
    {"macro_then_label_without_dot", "v=spf1 a:%{d}com",
     {SPF_E_NONE, "2,1,12[%3,0,04 'com'] |", {kBadTld}},
     {SPF_E_BAD_TLD, " |", {"E28:Hostname has a missing or invalid TLD near '%{d}com'"}}},
    {"dot_between_macros_empty", "v=spf1 exists:%{i}..%{d}",
     {SPF_E_NONE, "2,7,16[%4,0,04 '..' %3,0,04] |", {}},
     {SPF_E_SYNTAX, " |", {"E3:Empty label in domain-spec near '.%{d}'"}}},
    {"a_empty", "v=spf1 a:",
     {SPF_E_NONE, "2,1,0 |", {}},
     {SPF_E_MISSING_OPTION, " |", {"E9:Empty domain-spec near ''"}}},
    {"a_empty_then_cidr", "v=spf1 a:/24",
     {SPF_E_NONE, "2,1,4[/24,0] |", {}},
     {SPF_E_MISSING_OPTION, " |", {"E9:Empty domain-spec near '/24'"}}},
    {"ptr_empty", "v=spf1 ptr: -all",
     {SPF_E_NONE, "2,3,0 3,8,0 |", {}},
     {SPF_E_MISSING_OPTION, "3,8,0 |", {"E9:Empty domain-spec near ' -all'"}}},
    {"exp_empty", "v=spf1 exp=",
     {SPF_E_NONE, " | exp=[]", {}},
     {SPF_E_MISSING_OPTION, " |", {"E9:Empty domain-spec near ''"}}},
    {"include_empty", "v=spf1 include:",
     {SPF_E_MISSING_OPTION, " |", {"E9:Mechanism requires a value. near ':'"}}, kSame},
    {"redirect_empty", "v=spf1 redirect=",
     {SPF_E_MISSING_OPTION, " |", {"E9:Mechanism requires a value. near '='"}}, kSame},
    {"exp_one_label", "v=spf1 exp=explain",
     {SPF_E_NONE, " | exp=['explain']", {}},
     {SPF_E_BAD_TLD, " |", {"E28:Hostname has a missing or invalid TLD near 'explain'"}}},
    {"redirect_one_label", "v=spf1 redirect=example",
     {SPF_E_NONE, "2,9,12['example'] |", {kBadTld}},
     {SPF_E_BAD_TLD, " |", {"E28:Hostname has a missing or invalid TLD near 'example'"}}},
    {"colon_inside_label", "v=spf1 a:mail:x.example.org",
     {SPF_E_NONE, "2,1,24['mail:x.example.org'] |", {}}, kSame},
};
// Where the default mode stores the name, with or without a warning, the RFC mode drops the term
// and returns an error; later terms are still compiled, as "ptr: -all" shows with "3,8,0 |". The
// last label may hold digits and inner hyphens ("1-2") but needs more than digits and no hyphen at
// either end. After a macro the literal must bring its own dot: "%{i}example.org" passes and
// "%{d}com" fails. One trailing dot is allowed, and for two in a row the message points at the
// second.
INSTANTIATE_TEST_SUITE_P(DomainSpec, BothModes, ::testing::ValuesIn(kDomainSpec), CaseName);

// RFC 7208 4.6.1 and 6: modifier names, unknown modifiers, exp and
// redirect at most once, redirect only as "redirect=".
const ModeCase kModifiers[] = {
    {"name_with_dot", "v=spf1 foo.bar=baz",
     {SPF_E_BAD_CHAR, " |",
      {"E5:Invalid character in middle of mechanism near '.bar=baz'",
       "E6:Unknown mechanism found near 'foo.bar=baz'"}},
     {SPF_E_NONE, " | foo.bar=['baz']", {}}},
    {"name_characters", "v=spf1 x-y_z9=1", {SPF_E_NONE, " | x-y_z9=['1']", {}}, kSame},
    {"name_starts_with_digit", "v=spf1 9x=1",
     {SPF_E_BAD_CHAR, " |", {"E5:Invalid character at start of mechanism near '9x=1'"}}, kSame},
    {"unknown_kept", "v=spf1 -all foo=bar/24", {SPF_E_NONE, "3,8,0 | foo=['bar/24']", {}}, kSame},
    {"unknown_empty", "v=spf1 foo=", {SPF_E_NONE, " | foo=[]", {}}, kSame},
    {"unknown_explanation_letters", "v=spf1 foo=%{c}%{r}%{t}",
     {SPF_E_NONE, " | foo=[%5,0,04 %10,0,04 %6,0,04]", {}}, kSame},
    {"unknown_bad_escape", "v=spf1 foo=%x",
     {SPF_E_NONE, " | foo=['%x']", {}},
     {SPF_E_BAD_ESCAPE, " |", {"E11:Invalid %-escape character 'x' near '%x'"}}},
    {"unknown_too_long_is_ignored", "v=spf1 foo=" + std::string(300, 'x') + " -all",
     {SPF_E_STRING_TOO_LONG, "3,8,0 |",
      {"E15:String literal too long (300 chars, 255 max) near 'xxxxxxxxxxxx'"}},
     {SPF_E_NONE, "3,8,0 |",
      {"W15:Modifier 'foo' not kept: String literal too long (300 chars, 255 max) near "
       "'xxxxxxxxxxxx'"}}},
    {"exp_twice", "v=spf1 exp=a.example exp=b.example",
     {SPF_E_NONE, " | exp=['a.example'] exp=['b.example']", {}},
     {SPF_E_DUPLICATE_MODIFIER, " | exp=['a.example']",
      {"E36:Modifier 'exp' given more than once near 'exp=b.exampl'"}}},
    {"redirect_twice", "v=spf1 redirect=a.example REDIRECT=b.example",
     {SPF_E_NONE, "2,9,16['a.example'] 2,9,16['b.example'] |", {kAfterAll}},
     {SPF_E_DUPLICATE_MODIFIER, "2,9,16['a.example'] |",
      {"E36:Modifier 'REDIRECT' given more than once near 'REDIRECT=b.e'"}}},
    {"exp_and_redirect_once_each", "v=spf1 exp=x.example redirect=y.example",
     {SPF_E_NONE, "2,9,16['y.example'] | exp=['x.example']", {}}, kSame},
    {"redirect_before_mechanisms", "v=spf1 redirect=x.example a",
     {SPF_E_NONE, "2,9,16['x.example'] 2,1,0 |", {kAfterAll}},
     {SPF_E_NONE, "2,9,16['x.example'] 2,1,0 |", {}}},
    {"redirect_colon", "v=spf1 redirect:a.example",
     {SPF_E_NONE, "2,9,16['a.example'] |", {}},
     {SPF_E_UNKNOWN_MECHANISM, " |", {"E6:Unknown mechanism found near 'redirect:a.e'"}}},
    {"redirect_alone", "v=spf1 redirect",
     {SPF_E_MISSING_OPTION, " |", {"E9:Mechanism requires a value. near ''"}},
     {SPF_E_UNKNOWN_MECHANISM, " |", {"E6:Unknown mechanism found near 'redirect'"}}},
    {"modifier_prefix", "v=spf1 -exp=x.example",
     {SPF_E_MODIFIER_PREFIX, " | exp=['x.example']", {"E4:Modifiers may not have prefixes near 'exp=x.exampl'"}},
     kSame},
};
// redirect is compiled to a mechanism of type 9 and so appears before the "|", while other
// modifiers appear after it. That is why the default mode gives the "after all" warning for terms
// behind a redirect. On a duplicate the RFC mode keeps the first and reports the second, and
// "REDIRECT" counts as the same name. An unknown modifier that is too long is dropped with a
// warning and the code stays SPF_E_NONE, but a bad escape inside one is still an error. A modifier
// with a prefix is reported and stored all the same.
INSTANTIATE_TEST_SUITE_P(Modifiers, BothModes, ::testing::ValuesIn(kModifiers), CaseName);

// RFC 7208 7.1 to 7.3: escapes, macro letters, transformers, delimiters.
const ModeCase kMacros[] = {
    {"escapes", "v=spf1 exists:a%%b%_c%-d.example", {SPF_E_NONE, "2,7,24['a%b c%20d.example'] |", {}}, kSame},
    {"unknown_escape", "v=spf1 a:x%y.example",
     {SPF_E_NONE, "2,1,16['x%y.example'] |", {}},
     {SPF_E_BAD_ESCAPE, " |", {"E11:Invalid %-escape character 'y' near '%y.example'"}}},
    {"percent_at_end", "v=spf1 a:50%",
     {SPF_E_NONE, "2,1,8['50%'] |", {kBadTld}},
     {SPF_E_BAD_ESCAPE, " |", {"E11:Invalid %-escape character '\\0' near '%'"}}},
    {"c_in_mechanism", "v=spf1 a:%{c}.example",
     {SPF_E_BAD_VARIABLE, " |", {"E12:'c' macro is only valid in modifiers near 'c}.example'"}},
     {SPF_E_BAD_VARIABLE, " |", {"E12:'c' macro is only valid in explanations near 'c}.example'"}}},
    {"r_in_exp", "v=spf1 exp=%{r}.example",
     {SPF_E_NONE, " | exp=[%10,0,04 '.example']", {}},
     {SPF_E_BAD_VARIABLE, " |", {"E12:'r' macro is only valid in explanations near 'r}.example'"}}},
    {"t_in_redirect", "v=spf1 redirect=%{t}.example",
     {SPF_E_BAD_VARIABLE, " |", {"E12:'t' macro is only valid in modifiers near 't}.example'"}},
     {SPF_E_BAD_VARIABLE, " |", {"E12:'t' macro is only valid in explanations near 't}.example'"}}},
    {"depth_0", "v=spf1 exists:%{d0}.example",
     {SPF_E_TRUNCATION_DEPTH, " |", {"E13:Subdomain truncation depth too large near '0}.example'"}},
     {SPF_E_TRUNCATION_DEPTH, " |", {"E13:Subdomain truncation depth must not be 0 near '0}.example'"}}},
    {"depth_200", "v=spf1 exists:%{d200}.example",
     {SPF_E_TRUNCATION_DEPTH, " |", {"E13:Subdomain truncation depth too large near '200}.example'"}},
     {SPF_E_NONE, "2,7,16[%3,200,04 '.example'] |", {}}},
    {"depth_255", "v=spf1 exists:%{d255}.example",
     {SPF_E_TRUNCATION_DEPTH, " |", {"E13:Subdomain truncation depth too large near '255}.example'"}},
     {SPF_E_NONE, "2,7,16[%3,255,04 '.example'] |", {}}},
    {"depth_256_keeps_all", "v=spf1 exists:%{d256}.example",
     {SPF_E_TRUNCATION_DEPTH, " |", {"E13:Subdomain truncation depth too large near '256}.example'"}},
     {SPF_E_NONE, "2,7,16[%3,255,04 '.example'] |", {}}},
    {"depth_huge_keeps_all", "v=spf1 exists:%{d99999999999}.example",
     {SPF_E_TRUNCATION_DEPTH, " |", {"E13:Subdomain truncation depth too large near '99999999999}'"}},
     {SPF_E_NONE, "2,7,16[%3,255,04 '.example'] |", {}}},
    {"depth_leading_zero", "v=spf1 exists:%{d02}.example",
     {SPF_E_NONE, "2,7,16[%3,2,04 '.example'] |", {}}, kSame},
    {"upper_reverse", "v=spf1 exists:%{dR}.example",
     {SPF_E_BAD_DELIMITER, " |", {"E14:Invalid delimiter 'R' near 'R}.example'"}},
     {SPF_E_NONE, "2,7,16[%3,0,05 '.example'] |", {}}},
    {"comma_and_slash", "v=spf1 exists:%{l,/}.example",
     {SPF_E_BAD_DELIMITER, " |", {"E14:Invalid delimiter ',' near ',/}.example'"}},
     {SPF_E_NONE, "2,7,16[%0,0,00,03 '.example'] |", {}}},
    {"every_rfc_delimiter", "v=spf1 exists:%{l1r.-+,/_=}.example",
     {SPF_E_BAD_DELIMITER, " |", {"E14:Invalid delimiter ',' near ',/_=}.exampl'"}},
     {SPF_E_NONE, "2,7,16[%0,1,bd,03 '.example'] |", {}}},
    {"bar_delimiter", "v=spf1 exists:%{l|}.example",
     {SPF_E_NONE, "2,7,16[%0,0,40 '.example'] |", {}},
     {SPF_E_BAD_DELIMITER, " |", {"E14:Invalid delimiter '|' near '|}.example'"}}},
    {"upper_letter", "v=spf1 exists:%{L}.%{D}", {SPF_E_NONE, "2,7,16[%0,0,06 '.' %3,0,06] |", {}}, kSame},
    {"unknown_letter", "v=spf1 exists:%{x}.example",
     {SPF_E_BAD_VARIABLE, " |", {"E12:Unknown variable 'x' near 'x}.example'"}}, kSame},
    {"unclosed_macro", "v=spf1 exists:%{d",
     {SPF_E_BAD_DELIMITER, " |", {"E14:Invalid delimiter '\\0' near ''"}}, kSame},
    {"transformers_out_of_order", "v=spf1 exists:%{dr2}.example",
     {SPF_E_BAD_DELIMITER, " |", {"E14:Invalid delimiter '2' near '2}.example'"}}, kSame},
};
// A variable prints as kind, labels kept and flags. Without delimiters the flags are 04 for the
// dot; reversal adds 01 and an upper-case letter 02, so "%{dR}" gives 05 and "%{L}" gives 06.
// Written delimiters replace the dot: "%{l,/}" has flags 00 and a second byte 03. Kept 0 means
// that no number was given, so a written 0 must be an error. In the RFC mode 256 and 99999999999
// are both stored as 255, the most one byte holds. Transformers have a fixed order: after "r" the
// 2 is read as a delimiter.
INSTANTIATE_TEST_SUITE_P(Macros, BothModes, ::testing::ValuesIn(kMacros), CaseName);

// RFC 7208 5.6: ip4-network is a dotted quad, ip6-network an RFC 4291 2.2
// text form; both modes already read them exactly so.
const ModeCase kAddresses[] = {
    {"ip4_leading_zero_octet", "v=spf1 ip4:192.0.2.01",
     {SPF_E_BAD_IP4, " |", {"E19:Invalid IPv4 address literal near '192.0.2.01'"}}, kSame},
    {"ip4_three_octets", "v=spf1 ip4:192.0.2",
     {SPF_E_BAD_IP4, " |", {"E19:Invalid IPv4 address literal near '192.0.2'"}}, kSame},
    {"ip4_trailing_dot", "v=spf1 ip4:192.0.2.1.",
     {SPF_E_BAD_IP4, " |", {"E19:Invalid IPv4 address literal near '192.0.2.1.'"}}, kSame},
    {"ip4_octet_256", "v=spf1 ip4:192.0.2.256",
     {SPF_E_BAD_IP4, " |", {"E19:Invalid IPv4 address literal near '192.0.2.256'"}}, kSame},
    {"ip6_with_ip4_tail", "v=spf1 ip6:::ffff:192.0.2.1",
     {SPF_E_NONE, "2,6,0[@00000000000000000000ffffc0000201] |", {}}, kSame},
    {"ip6_two_gaps", "v=spf1 ip6:2001::db8::1",
     {SPF_E_BAD_IP6, " |", {"E20:Invalid IPv6 address literal near '2001::db8::1'"}}, kSame},
    {"ip6_five_digits", "v=spf1 ip6:20011::1",
     {SPF_E_BAD_IP6, " |", {"E20:Invalid IPv6 address literal near '20011::1'"}}, kSame},
    {"ip6_zone", "v=spf1 ip6:fe80::1%eth0",
     {SPF_E_BAD_IP6, " |", {"E20:Invalid IPv6 address literal near 'fe80::1%eth0'"}}, kSame},
    {"ip6_nine_groups", "v=spf1 ip6:1:2:3:4:5:6:7:8:9",
     {SPF_E_BAD_IP6, " |", {"E20:Invalid IPv6 address literal near '1:2:3:4:5:6:'"}}, kSame},
};
INSTANTIATE_TEST_SUITE_P(Addresses, BothModes, ::testing::ValuesIn(kAddresses), CaseName);

// RFC 7208 4.6: a syntax error anywhere makes the record unusable, also
// after a term that would match; the compiler's code says so.
const ModeCase kAnywhere[] = {
    {"bad_term_after_all", "v=spf1 +all foo",
     {SPF_E_UNKNOWN_MECHANISM, "2,8,0 |", {"E6:Unknown mechanism found near 'foo'"}}, kSame},
    {"bad_exp_after_all", "v=spf1 -all exp=%{d}com",
     {SPF_E_NONE, "3,8,0 | exp=[%3,0,04 'com']", {}},
     {SPF_E_BAD_TLD, "3,8,0 |", {"E28:Hostname has a missing or invalid TLD near '%{d}com'"}}},
    {"tab_inside_term", "v=spf1 a:exa\tmple.org -all",
     {SPF_E_NONE, "2,1,16['exa\tmple.org'] 3,8,0 |", {}},
     {SPF_E_BAD_CHAR, "3,8,0 |", {"E5:Invalid character in macro string near '\tmple.org -a'"}}},
    {"eight_bit_byte", "v=spf1 a:ex\xc3\xa4mple.org",
     {SPF_E_NONE, "2,1,16['ex\xc3\xa4mple.org'] |", {}},
     {SPF_E_BAD_CHAR, " |", {"E5:Invalid character in macro string near '\xc3\xa4mple.org'"}}},
    {"bad_prefix", "v=spf1 !a", {SPF_E_BAD_PREFIX, "2,1,0 |", {"E21:Invalid prefix '!' near '!a'"}}, kSame},
};
// The compiler goes on after a bad term, so the good ones are still in the record: "+all foo"
// leaves "2,8,0 |" beside the error for foo. A record that is not null is therefore no sign of
// success, and callers have to look at the code. With "!a" the term itself is stored as well, with
// prefix 2, although the code is SPF_E_BAD_PREFIX. A tab does not separate terms, so it ends up
// inside the name, where only the RFC mode refuses it.
INSTANTIATE_TEST_SUITE_P(Anywhere, BothModes, ::testing::ValuesIn(kAnywhere), CaseName);

// Explanation texts (RFC 7208 6.2, 7.1 explain-string): spaces and every
// macro letter, only the three escapes.
struct ExplainCase {
    const char *name;
    const char *text;
    SPF_errcode_t legacy;
    SPF_errcode_t rfc;
    std::string rfc_message;  // the RFC mode's one message, "" for none
};

// Separate from BothModes because a macro text is compiled by SPF_compile_macro, which yields no
// record to dump or to turn back into text.
class ExplainBothModes : public vt::LogCaptureTest, public ::testing::WithParamInterface<ExplainCase> {};

TEST_P(ExplainBothModes, Code) {
    const ExplainCase &c = GetParam();
    // Pass 0 is the default mode and pass 1 the RFC mode; server and response are new in each
    // pass, so no message carries over.
    for (int rfc = 0; rfc <= 1; rfc++) {
        SPF_server_t server{};
        server.rfc7208 = rfc;
        vt::ResponsePtr rp(SPF_response_create(nullptr));
        SPF_macro_t *macro = nullptr;
        SPF_errcode_t code = SPF_compile_macro(&server, rp.get(), &macro, c.text);
        // Reached on failure too, where the pointer is still null and the call has nothing to
        // free.
        SPF_macro_free(macro);
        EXPECT_EQ(code, rfc ? c.rfc : c.legacy) << "rfc7208=" << rfc;
        // A macro is returned exactly when the code is SPF_E_NONE; otherwise the null set above
        // remains.
        EXPECT_EQ(macro == nullptr, code != SPF_E_NONE) << "rfc7208=" << rfc;
        // Only the RFC wording is in the table. The two modes can share a code and still differ in
        // text, as for a depth of 0.
        if (rfc) {
            // With no message given the expected list stays empty, so the row also proves that the
            // RFC mode was silent.
            Msgs want;
            if (!c.rfc_message.empty()) want.push_back(c.rfc_message);
            EXPECT_EQ(vt::messages(rp.get()), want);
        }
    }
}

const ExplainCase kExplain[] = {
    {"letters_and_spaces", "%{c} is not one of %{d}'s servers (%{r}, %{t}) 100%%", SPF_E_NONE, SPF_E_NONE, ""},
    {"escapes", "a%_b%-c", SPF_E_NONE, SPF_E_NONE, ""},
    {"lone_percent", "50% off", SPF_E_NONE, SPF_E_BAD_ESCAPE, "E11:Invalid %-escape character ' ' near '% off'"},
    {"tab", "see\there", SPF_E_NONE, SPF_E_BAD_CHAR, "E5:Invalid character in macro string near '\there'"},
    {"depth_0", "%{d0}", SPF_E_TRUNCATION_DEPTH, SPF_E_TRUNCATION_DEPTH,
     "E13:Subdomain truncation depth must not be 0 near '0}'"},
    {"empty", "", SPF_E_NONE, SPF_E_NONE, ""},
};
// The letters c, r and t pass in both modes here, while the Macros table shows the RFC mode
// refusing them in mechanisms, in redirect and in exp. An empty text is valid and gives an empty
// macro, not a null one.
INSTANTIATE_TEST_SUITE_P(Explain, ExplainBothModes, ::testing::ValuesIn(kExplain),
                         [](const ::testing::TestParamInfo<ExplainCase> &i) { return std::string(i.param.name); });

// The records and macro strings RFC 7208 itself shows (sections 3, 4.7,
// 5.2, 5.7, 6.1, 7.4, appendices A and C) compile in the RFC mode without
// a message, and their canonical text gives the same record back.
class RfcExamples : public vt::LogCaptureTest {};

// Compares dumps and not texts, because two spellings can mean one record: "+mx" and "mx" both get
// prefix 2. The check shows that nothing is lost on the way through the canonical text; whether a
// term is read correctly is left to the tables above.
TEST_F(RfcExamples, CompileCleanly) {
    const char *const records[] = {
        "v=spf1 +mx a:colo.example.com/28 -all",
        "v=spf1 +mx redirect=_spf.example.com",
        "v=spf1 include:example.com include:example.org -all",
        "v=spf1 exists:%{ir}.%{l1r+-}._spf.%{d} -all",
        "v=spf1 mx:example.com -all",
        "v=spf1 mx -all exp=explain._spf.%{d}",
        "v=spf1 exists:%{ir}.%{v}._spf.%{d2} exists:%{lr-}.lp._spf.%{d2} "
        "exists:%{lr-}.lp.%{ir}.%{v}._spf.%{d2} exists:%{ir}.%{v}.%{l1r-}.lp._spf.%{d2} "
        "exists:%{d2}.trusted-domains.example.net",
        "v=spf1 a:example.org -all",
        "v=spf1 mx/30 mx:example.org/30 -all",
        "v=spf1 ptr -all",
        "v=spf1 ip4:192.0.2.128/28 -all",
        "v=spf1 redirect=example.org",
        "v=spf1 mx include:mobile-users._spf.%{d} include:remote-users._spf.%{d} -all",
        "v=spf1 exists:%{l1r+}.%{d}",
        "v=spf1 exists:%{ir}.%{l1r+}.%{d}",
        "v=spf1 -include:ip4._spf.%{d} -include:ptr._spf.%{d} +all",
        "v=spf1 -ip4:192.0.2.0/24 +all",
        "v=spf1 -ptr +all",
        "v=spf1 exists:_h.%{h}._l.%{l}._o.%{o}._i.%{i}._spf.%{d} ?all",
    };
    RfcServer s;
    for (const char *text : records) {
        vt::Compiled c = compile_for(&s.server, text);
        EXPECT_EQ(c.code, SPF_E_NONE) << text;
        EXPECT_EQ(c.messages, Msgs{}) << text;
        // dump() and stringify() need a record, so the test stops at the first text that gives
        // none.
        ASSERT_TRUE(c.record) << text;
        vt::Compiled again = compile_for(&s.server, vt::stringify(c.record.get()));
        ASSERT_TRUE(again.record) << text;
        EXPECT_EQ(dump(again.record.get()), dump(c.record.get())) << text;
    }
    // Explanation texts of section 6.2.
    const char *const explanations[] = {
        "Mail from example.com should only be sent by its own servers.",
        "%{i} is not one of %{d}'s designated mail servers.",
        "See http://%{d}/why.html?s=%{S}&i=%{I}",
        "%{o} explains: %{c} %{r} %{t}",
    };
    for (const char *text : explanations) {
        vt::ResponsePtr rp(SPF_response_create(nullptr));
        SPF_macro_t *macro = nullptr;
        EXPECT_EQ(SPF_compile_macro(&s.server, rp.get(), &macro, text), SPF_E_NONE) << text;
        // Called without a check of the code, since a failed compile leaves the null from above.
        SPF_macro_free(macro);
    }
}

// RFC 7208 sets no limit on the terms of a record; the RFC mode lets the
// blocks grow until the 8-bit counts are full, each limit at N and N+1.
class RfcBlockLimits : public vt::LogCaptureTest {};

// Puts the term n times after the version: 2 and "x=" give "v=spf1 x= x=".
std::string repeated(int n, const std::string &term) {
    std::string text = "v=spf1";
    for (int i = 0; i < n; i++) text += " " + term;
    return text;
}

// Two limits apply, the bytes of the block and the 8-bit count. Terms of 8 bytes reach the byte
// limit first and terms of 4 bytes the count.
TEST_F(RfcBlockLimits, MechanismBlock) {
    // 8-byte ip4 elements: the 128th starts at 1016 and is the last taken.
    vt::Compiled at = compile(repeated(128, "ip4:192.0.2.1"), 0, 1);
    EXPECT_EQ(at.code, SPF_E_NONE);
    ASSERT_TRUE(at.record);
    EXPECT_EQ(at.record->mech_count, 128);
    // 128 terms of 4 header and 4 address bytes make 1024; a 129th would have to start there and
    // is refused.
    EXPECT_EQ(at.record->mechs_length, 1024);
    vt::Compiled over = compile(repeated(129, "ip4:192.0.2.1"), 0, 1);
    EXPECT_EQ(over.code, SPF_E_TOO_MANY_MECHANISMS);
    EXPECT_EQ(over.messages, Msgs{"E16:Too many mechanisms"});
    // The default mode keeps its own limit.
    EXPECT_EQ(compile(repeated(65, "ip4:192.0.2.1")).code, SPF_E_TOO_MANY_MECHANISMS);
    // 4-byte elements fill the 8-bit count exactly.
    vt::Compiled full = compile(repeated(255, "?a"), 0, 1);
    EXPECT_EQ(full.code, SPF_E_NONE);
    ASSERT_TRUE(full.record);
    EXPECT_EQ(full.record->mech_count, 255);
    // Each "a" needs a DNS lookup, so this count reaches 255 as well. The compiler accepts that;
    // it does not apply the RFC's limit of 10 lookups.
    EXPECT_EQ(full.record->dns_mech_count, 255);
    // 256 terms would take 1024 bytes, a size the ip4 terms above did reach, so here it is the
    // count that stops the last one.
    EXPECT_EQ(compile(repeated(256, "?a"), 0, 1).code, SPF_E_TOO_MANY_MECHANISMS);
}

TEST_F(RfcBlockLimits, ModifierBlock) {
    // 8-byte "x=" elements: the 127th ends at 1016, the 128th would need
    // 1024; an ignorable modifier that does not fit only warns.
    vt::Compiled at = compile(repeated(127, "x="), 0, 1);
    EXPECT_EQ(at.code, SPF_E_NONE);
    ASSERT_TRUE(at.record);
    EXPECT_EQ(at.record->mod_count, 127);
    // The 128th "x=" is unknown to the library and may be dropped with a warning. exp has a
    // meaning, so its failure to fit is an error: it would need 4 + 4 + 16 = 24 bytes after the
    // 1016 in use.
    vt::Compiled over = compile(repeated(128, "x=") + " exp=e.example", 0, 1);
    EXPECT_EQ(over.code, SPF_E_TOO_MANY_MODIFIERS);
    // The messages come in the order of the terms. The extra parentheses keep the macro from
    // splitting its argument at the comma inside the braces.
    EXPECT_EQ(over.messages, (Msgs{"W17:Too many modifiers", "E17:Too many modifiers"}));
}

// The canonical text of RFC-mode records: /0, the second flags byte and
// "redirect=" are written as the RFC spells them.
class RfcStringify : public vt::LogCaptureTest {};

// The input is already in canonical form, so it must come back character for character. /0 is
// restored from the stored 255, the delimiters "," and "/" from the second flags byte, and
// "redirect=" from a mechanism of type 9. The record has to come from compile_for(), because
// vt::compile() clears the server pointer that tells stringify the mode.
TEST_F(RfcStringify, SpellsWhatOnlyTheModeStores) {
    RfcServer s;
    vt::Compiled c = compile_for(&s.server,
            "v=spf1 ip4:192.0.2.0/0 ip6:::/0 a:example.org/0//0 exists:%{l1r,/}.example "
            "redirect=%{d}.example");
    ASSERT_EQ(c.code, SPF_E_NONE);
    EXPECT_EQ(vt::stringify(c.record.get()),
              "v=spf1 ip4:192.0.2.0/0 ip6:::/0 a:example.org/0//0 exists:%{l1r,/}.example "
              "redirect=%{d}.example");
}

}  // namespace
