// The record compiler: layout of the compiled form, the term loop, values,
// macro strings, CIDR suffixes, every message and position, the limits at
// N and N+1, hostile texts and running out of memory.
#include "record/record_dump.h"

#include "record/spf_compile.h"
#include "record/spf_walk.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

using vt::compile;
using vt::dump;
using Msgs = std::vector<std::string>;

// One row of the tables below. A row pins the result code, the stored form and the messages of one
// text together, so a change to any of the three shows up in the row concerned.
struct Case {
    // Becomes the last part of the test's name, so it must be unique within its table and hold
    // letters, digits and underscores alone, or gtest refuses the suite.
    const char *name;
    std::string text;
    // The first error the compiler meets. Warnings do not count: "v=spf1 a:localhost" draws W28
    // and still gives SPF_E_NONE.
    SPF_errcode_t code;
    // Mechanisms stand before the bar as prefix,type,length with their data in brackets; modifiers
    // follow it as name=[data]. In "3,8,0 |" the 3 is '-', the 8 is "all" and the 0 says there is
    // no data. The length includes padding: 'example.org' has a 4-byte string head plus 11
    // characters rounded up to 12, which makes 16.
    std::string want;  // vt::dump of the record; "none" when no record is made
    // Compared in order. The letter tells an error (E) from a warning (W), and the text after
    // "near" is what follows the point of the error, cut to 12 characters, so 100000 times 'x' is
    // quoted as 12.
    Msgs messages;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing row would be printed as raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.text; }

// The log capture base fails a test that leaves log lines undeclared, so a row also checks that
// compiling its text logs nothing.
class CompileTable : public vt::LogCaptureTest, public ::testing::WithParamInterface<Case> {};

// The checks are EXPECTs, so one run shows every part of the row that differs, not just the first.
TEST_P(CompileTable, BlocksCodeAndMessages) {
    const Case &c = GetParam();
    auto got = compile(c.text);
    EXPECT_EQ(got.code, c.code);
    // A text refused by the version check has no record to dump. An error in a later term still
    // leaves a record with the terms that were good: "v=spf1 include: -all" fails, yet its dump is
    // "3,8,0 |".
    EXPECT_EQ(got.record ? dump(got.record.get()) : "none", c.want);
    EXPECT_EQ(got.messages, c.messages);
}

// Gives readable names such as Terms/CompileTable.BlocksCodeAndMessages/empty, which can be picked
// with --gtest_filter, in place of row numbers that shift when a row is added.
std::string CaseName(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }

// These three strings must stay above the tables. Objects of one source file are initialised in
// the order they are defined, and the tables copy the strings while they are being built. A
// redirect brings this warning on as "all" does, so "redirect=x.org -all a" draws it twice.
const std::string kAfterAll = "W29:Mechanisms found after the \"all:\" mechanism will be ignored.";
// Comes for a literal address and also for a value that is just %{l}, while a value that is just
// %{d} passes as a host name.
const std::string kHostIsIp = "W27:Invalid hostname (an IP address?)";
// Drawn by mechanism values and by redirect, which is stored as a mechanism, but not by other
// modifiers: "exp=x" compiles without a warning where "redirect=y" gets one.
const std::string kBadTld = "W28:Hostname has a missing or invalid TLD";

// Terms, prefixes, names and the per-mechanism rules.
const Case kTerms[] = {
    {"empty", "v=spf1", SPF_E_NONE, " |", {}},
    {"fail_all", "v=spf1 -all", SPF_E_NONE, "3,8,0 |", {}},
    {"prefixes", "v=spf1 +a -a ~a ?a a", SPF_E_NONE, "2,1,0 3,1,0 4,1,0 1,1,0 2,1,0 |", {}},
    {"extra_spaces", "v=spf1  -all   ", SPF_E_NONE, "3,8,0 |", {}},
    {"names_ignore_case", "v=spf1 A MX:example.org", SPF_E_NONE, "2,1,0 2,2,16['example.org'] |", {}},
    {"exp_and_redirect", "v=spf1 exp=x redirect=y", SPF_E_NONE, "2,9,8['y'] | exp=['x']", {kBadTld}},
    {"modifiers_only", "v=spf1 exp=x foo=bar", SPF_E_NONE, " | exp=['x'] foo=['bar']", {}},
    {"same_modifier_twice", "v=spf1 exp=a exp=b", SPF_E_NONE, " | exp=['a'] exp=['b']", {}},
    {"empty_modifier", "v=spf1 exp=", SPF_E_NONE, " | exp=[]", {}},
    {"redirect_modifier_form", "v=spf1 redirect=example.org", SPF_E_NONE, "2,9,16['example.org'] |", {}},
    {"redirect_mechanism_form", "v=spf1 redirect:example.org", SPF_E_NONE, "2,9,16['example.org'] |", {}},
    {"redirect_keeps_colon_prefix", "v=spf1 -redirect:x", SPF_E_NONE, "3,9,8['x'] |", {kBadTld}},
    {"redirect_prefix_replaced", "v=spf1 -REDIRECT=x", SPF_E_MODIFIER_PREFIX, "2,9,8['x'] |",
     {"E4:Modifiers may not have prefixes near 'REDIRECT=x'", kBadTld}},
    {"modifier_prefix", "v=spf1 -exp=x", SPF_E_MODIFIER_PREFIX, " | exp=['x']",
     {"E4:Modifiers may not have prefixes near 'exp=x'"}},
    {"bad_prefix", "v=spf1 !a", SPF_E_BAD_PREFIX, "2,1,0 |", {"E21:Invalid prefix '!' near '!a'"}},
    {"bad_prefixes_then_fail", "v=spf1 !#a -all", SPF_E_BAD_PREFIX, "2,1,0 3,8,0 |",
     {"E21:Invalid prefix '!' near '!#a -all'", "E21:Invalid prefix '#' near '#a -all'"}},
    {"bad_start", "v=spf1 1a -all", SPF_E_BAD_CHAR, "3,8,0 |",
     {"E5:Invalid character at start of mechanism near '1a -all'"}},
    {"prefix_alone", "v=spf1 +", SPF_E_BAD_CHAR, " |",
     {"E5:Invalid character at start of mechanism near ''"}},
    {"tab_is_not_a_separator", "v=spf1\t-all", SPF_E_NO_RECORD, "none",
     {"E2:Could not find a valid SPF record near '\t-all'"}},
    {"bad_char_in_name", "v=spf1 a;b", SPF_E_BAD_CHAR, " |",
     {"E5:Invalid character in middle of mechanism near ';b'",
      "E3:Unknown character ';' after mechanism. near ';b'"}},
    {"unknown_mechanism", "v=spf1 foo:bar", SPF_E_UNKNOWN_MECHANISM, " |",
     {"E6:Unknown mechanism found near 'foo:bar'"}},
    {"unknown_modifier_kept", "v=spf1 foo=bar", SPF_E_NONE, " | foo=['bar']", {}},
    {"include_needs_value", "v=spf1 include", SPF_E_MISSING_OPTION, " |",
     {"E9:Mechanism requires a value. near ''"}},
    {"include_empty_value", "v=spf1 include: -all", SPF_E_MISSING_OPTION, "3,8,0 |",
     {"E9:Mechanism requires a value. near ': -all'"}},
    {"include_cidr_only", "v=spf1 include/24", SPF_E_MISSING_OPTION, " |",
     {"E9:Mechanism requires a value. near '/24'"}},
    {"all_value", "v=spf1 all:x", SPF_E_BAD_OPTION, " |",
     {"E7:Mechanism does not permit a value. near ':x'"}},
    {"ptr_cidr", "v=spf1 ptr/24", SPF_E_BAD_CIDR, " |",
     {"E8:Mechanism does not permit a CIDR. near '/24'"}},
    {"ip4_needs_value", "v=spf1 ip4 ip6/64", SPF_E_MISSING_OPTION, " |",
     {"E9:Mechanism requires a value. near ' ip6/64'", "E9:Mechanism requires a value. near '/64'"}},
    {"after_all", "v=spf1 all a", SPF_E_NONE, "2,8,0 2,1,0 |", {kAfterAll}},
    {"after_redirect_and_all", "v=spf1 redirect=x.org -all a", SPF_E_NONE,
     "2,9,12['x.org'] 3,8,0 2,1,0 |", {kAfterAll, kAfterAll}},
    {"host_is_ip", "v=spf1 a:192.0.2.1", SPF_E_NONE, "2,1,16['192.0.2.1'] |", {kHostIsIp}},
    {"host_without_tld", "v=spf1 a:localhost", SPF_E_NONE, "2,1,16['localhost'] |", {kBadTld}},
    {"digit_tld", "v=spf1 mx:example.c0m", SPF_E_NONE, "2,2,16['example.c0m'] |", {kBadTld}},
    {"exists_with_ip_var", "v=spf1 exists:%{i}.bl.example.org", SPF_E_NONE,
     "2,7,24[%4,0,04 '.bl.example.org'] |", {}},
    {"local_part_only", "v=spf1 exists:%{l}", SPF_E_NONE, "2,7,4[%0,0,04] |", {kHostIsIp}},
    {"domain_var_is_a_name", "v=spf1 include:%{d}", SPF_E_NONE, "2,4,4[%3,0,04] |", {}},
};
// Points the rows fix: redirect goes into the mechanism block as type 9 whether written with '='
// or ':'. With '=' a prefix is an error and is replaced by the default 2, with ':' it is kept, so
// "-redirect:x" gives 3. A bad prefix character is reported and skipped, and the mechanism behind
// it is still stored. A term with a bad first character is dropped up to the next space, and
// compiling goes on from there.
INSTANTIATE_TEST_SUITE_P(Terms, CompileTable, ::testing::ValuesIn(kTerms), CaseName);

// The version check.
const Case kVersion[] = {
    {"spf10", "v=spf10 a", SPF_E_NO_RECORD, "none", {"E2:Could not find a valid SPF record near '0 a'"}},
    {"upper_case", "V=spf1 a", SPF_E_NO_RECORD, "none",
     {"E2:Could not find a valid SPF record near 'V=spf1 a'"}},
    {"empty_text", "", SPF_E_NO_RECORD, "none", {"E2:Could not find a valid SPF record near ''"}},
    {"spf2", "spf2.0/pra a", SPF_E_NO_RECORD, "none",
     {"E2:Could not find a valid SPF record near 'spf2.0/pra a'"}},
};
// The match is case-sensitive and must be followed by a space or the end of the text. For "v=spf10
// a" the six characters do match, so the message quotes what comes after them, '0 a'; where they
// do not match, it quotes from the start.
INSTANTIATE_TEST_SUITE_P(Version, CompileTable, ::testing::ValuesIn(kVersion), CaseName);

// Address literals.
const Case kAddresses[] = {
    {"ip4_prefix", "v=spf1 ip4:192.0.2.0/24", SPF_E_NONE, "2,5,24[@c0000200] |", {}},
    {"ip4_32_is_0", "v=spf1 ip4:192.0.2.1/32", SPF_E_NONE, "2,5,0[@c0000201] |", {}},
    {"ip4_1", "v=spf1 ip4:192.0.2.1/1", SPF_E_NONE, "2,5,1[@c0000201] |", {}},
    {"ip4_33", "v=spf1 ip4:192.0.2.1/33", SPF_E_BAD_CIDR, " |", {"E8:Invalid IPv4 CIDR netmask (>32) near '/33'"}},
    {"ip4_huge", "v=spf1 ip4:192.0.2.1/99999999999999999999", SPF_E_BAD_CIDR, " |",
     {"E8:Invalid IPv4 CIDR netmask (>32) near '/99999999999'"}},
    {"ip4_0", "v=spf1 ip4:192.0.2.1/0", SPF_E_BAD_CIDR, " |", {"E8:Invalid IPv4 CIDR netmask (=0) near '/0'"}},
    {"ip4_octet", "v=spf1 ip4:300.1.1.1", SPF_E_BAD_IP4, " |", {"E19:Invalid IPv4 address literal near '300.1.1.1'"}},
    {"ip4_too_long", "v=spf1 ip4:1.2.3.4.5.6.7.8.9", SPF_E_BAD_IP4, " |",
     {"E19:Invalid IPv4 address literal near '1.2.3.4.5.6.'"}},
    {"ip4_longest", "v=spf1 ip4:255.255.255.255", SPF_E_NONE, "2,5,0[@ffffffff] |", {}},
    {"ip4_empty", "v=spf1 ip4:", SPF_E_BAD_IP4, " |", {"E19:Invalid IPv4 address literal near ''"}},
    {"ip4_double_slash", "v=spf1 ip4:192.0.2.1//24", SPF_E_BAD_IP4, " |",
     {"E19:Invalid IPv4 address literal near '192.0.2.1//2'"}},
    {"ip6_prefix", "v=spf1 ip6:fd00::/8", SPF_E_NONE, "2,6,8[@fd000000000000000000000000000000] |", {}},
    {"ip6_long_text", "v=spf1 ip6:fe80::202:b3ff:fe1e:832a", SPF_E_NONE,
     "2,6,0[@fe800000000000000202b3fffe1e832a] |", {}},
    {"ip6_longest_text", "v=spf1 ip6:0000:0000:0000:0000:0000:ffff:255.255.255.255", SPF_E_NONE,
     "2,6,0[@00000000000000000000ffffffffffff] |", {}},
    {"ip6_128_is_0", "v=spf1 ip6:::1/128", SPF_E_NONE, "2,6,0[@00000000000000000000000000000001] |", {}},
    {"ip6_129", "v=spf1 ip6:::1/129", SPF_E_BAD_CIDR, " |", {"E8:Invalid IPv6 CIDR netmask (>128) near '/129'"}},
    {"ip6_0", "v=spf1 ip6:::1/0", SPF_E_BAD_CIDR, " |", {"E8:Invalid IPv6 CIDR netmask (=0) near '/0'"}},
    {"ip6_bad", "v=spf1 ip6:2001:db8::zz", SPF_E_BAD_IP6, " |", {"E20:Invalid IPv6 address literal near '2001:db8::zz'"}},
    {"ip6_ip4_text", "v=spf1 ip6:192.0.2.1", SPF_E_BAD_IP6, " |", {"E20:Invalid IPv6 address literal near '192.0.2.1'"}},
    {"ip_not_dns", "v=spf1 ip4:192.0.2.1 a", SPF_E_NONE, "2,5,0[@c0000201] 2,1,0 |", {}},
};
INSTANTIATE_TEST_SUITE_P(Addresses, CompileTable, ::testing::ValuesIn(kAddresses), CaseName);

// Values: literal text, escapes, variables and CIDR suffixes.
const Case kValues[] = {
    {"literal", "v=spf1 a:example.org", SPF_E_NONE, "2,1,16['example.org'] |", {}},
    {"domain_var", "v=spf1 a:%{d}", SPF_E_NONE, "2,1,4[%3,0,04] |", {}},
    {"typical_exists", "v=spf1 exists:%{ir}.%{v}._spf.%{d2}", SPF_E_NONE,
     "2,7,32[%4,0,05 '.' %8,0,04 '._spf.' %3,2,04] |", {}},
    {"url_encode", "v=spf1 a:%{D}", SPF_E_NONE, "2,1,4[%3,0,06] |", {}},
    {"keep_reverse_delims", "v=spf1 a:%{l1r-+}.example.org", SPF_E_NONE,
     "2,1,20[%0,1,19 '.example.org'] |", {}},
    {"all_delimiters", "v=spf1 a:%{h.-+=|_}.example.org", SPF_E_NONE,
     "2,1,20[%9,0,fc '.example.org'] |", {}},
    {"dot_given_explicitly", "v=spf1 a:%{d.}", SPF_E_NONE, "2,1,4[%3,0,04] |", {}},
    {"every_letter", "v=spf1 exp=%{l}%{s}%{o}%{d}%{i}%{c}%{t}%{p}%{v}%{h}%{r}", SPF_E_NONE,
     " | exp=[%0,0,04 %1,0,04 %2,0,04 %3,0,04 %4,0,04 %5,0,04 %6,0,04 %7,0,04 %8,0,04 %9,0,04 %10,0,04]",
     {}},
    {"c_in_mechanism", "v=spf1 a:%{c}", SPF_E_BAD_VARIABLE, " |",
     {"E12:'c' macro is only valid in modifiers near 'c}'"}},
    {"upper_r_in_mechanism", "v=spf1 a:%{R}", SPF_E_BAD_VARIABLE, " |",
     {"E12:'r' macro is only valid in modifiers near 'R}'"}},
    {"t_in_mechanism", "v=spf1 exists:%{t}.x.org", SPF_E_BAD_VARIABLE, " |",
     {"E12:'t' macro is only valid in modifiers near 't}.x.org'"}},
    {"c_in_modifier", "v=spf1 exp=%{c}", SPF_E_NONE, " | exp=[%5,0,04]", {}},
    {"depth_0", "v=spf1 a:%{d0}", SPF_E_TRUNCATION_DEPTH, " |",
     {"E13:Subdomain truncation depth too large near '0}'"}},
    {"depth_00", "v=spf1 a:%{d00}", SPF_E_TRUNCATION_DEPTH, " |",
     {"E13:Subdomain truncation depth too large near '00}'"}},
    {"depth_128", "v=spf1 a:%{d128}", SPF_E_NONE, "2,1,4[%3,128,04] |", {}},
    {"depth_129", "v=spf1 a:%{d129}", SPF_E_TRUNCATION_DEPTH, " |",
     {"E13:Subdomain truncation depth too large near '129}'"}},
    {"depth_huge", "v=spf1 a:%{d99999999999999999999}", SPF_E_TRUNCATION_DEPTH, " |",
     {"E13:Subdomain truncation depth too large near '999999999999'"}},
    {"bad_delimiter", "v=spf1 a:%{d,}", SPF_E_BAD_DELIMITER, " |", {"E14:Invalid delimiter ',' near ',}'"}},
    {"upper_reverse", "v=spf1 a:%{dR}", SPF_E_BAD_DELIMITER, " |", {"E14:Invalid delimiter 'R' near 'R}'"}},
    {"unclosed_at_space", "v=spf1 a:%{d -all", SPF_E_BAD_DELIMITER, "3,8,0 |",
     {"E14:Invalid delimiter ' ' near ' -all'"}},
    {"unclosed_at_end", "v=spf1 a:%{d.", SPF_E_BAD_DELIMITER, " |", {"E14:Invalid delimiter '\\0' near ''"}},
    {"unknown_letter", "v=spf1 a:%{q}", SPF_E_BAD_VARIABLE, " |", {"E12:Unknown variable 'q' near 'q}'"}},
    {"upper_unknown_letter", "v=spf1 a:%{Q}", SPF_E_BAD_VARIABLE, " |", {"E12:Unknown variable 'q' near 'Q}'"}},
    {"no_letter_at_end", "v=spf1 a:%{", SPF_E_BAD_VARIABLE, " |", {"E12:Unknown variable '\\0' near ''"}},
    {"escapes", "v=spf1 a:mail%-%_%%x", SPF_E_NONE, "2,1,16['mail%20 %x'] |", {kBadTld}},
    {"trailing_percent", "v=spf1 a:50%", SPF_E_NONE, "2,1,8['50%'] |", {kBadTld}},
    {"unknown_escape", "v=spf1 a:x%y.org", SPF_E_NONE, "2,1,12['x%y.org'] |", {}},
    {"cidr_both", "v=spf1 a/24//64", SPF_E_NONE, "2,1,4[/24,64] |", {}},
    {"cidr_ip6_only", "v=spf1 a//64", SPF_E_NONE, "2,1,4[/0,64] |", {}},
    {"cidr_after_host", "v=spf1 mx:x.org/24//64", SPF_E_NONE, "2,2,16[/24,64 'x.org'] |", {}},
    {"cidr_default_lengths", "v=spf1 a:x.org/32//128 a/32", SPF_E_NONE, "2,1,12['x.org'] 2,1,0 |", {}},
    {"cidr_33", "v=spf1 a:host/33", SPF_E_BAD_CIDR, " |", {"E8:Invalid IPv4 CIDR netmask (>32) near '/33'"}},
    {"cidr_ip6_0", "v=spf1 a:host/24//0", SPF_E_BAD_CIDR, " |", {"E8:Invalid IPv6 CIDR netmask (=0) near '/0'"}},
    {"cidr_ip6_129", "v=spf1 a//129", SPF_E_BAD_CIDR, " |", {"E8:Invalid IPv6 CIDR netmask (>128) near '/129'"}},
    {"cidr_ip4_0_before_ip6", "v=spf1 a/0//64", SPF_E_BAD_CIDR, " |", {"E8:Invalid IPv4 CIDR netmask (=0) near '/0//64'"}},
    {"text_after_cidr", "v=spf1 a/24x", SPF_E_BAD_CIDR, " |", {"E8:Invalid CIDR after mechanism near '/24x'"}},
    {"slash_alone", "v=spf1 a/", SPF_E_BAD_CIDR, " |", {"E8:Invalid CIDR after mechanism near '/'"}},
    {"host_32", "v=spf1 a:host/32", SPF_E_NONE, "2,1,8['host'] |", {kBadTld}},
    {"cidr_forbidden_is_text", "v=spf1 exists:host/24", SPF_E_NONE, "2,7,12['host/24'] |", {kBadTld}},
    {"trailing_slash_is_text", "v=spf1 a:x.org/", SPF_E_NONE, "2,1,12['x.org/'] |", {kBadTld}},
    {"modifier_slash_is_text", "v=spf1 exp=x.org/24", SPF_E_NONE, " | exp=['x.org/24']", {}},
};
// A variable dumps as %letter,depth,flags, with the flags in hex: 01 is reverse, 02 URL-encode,
// and 04 to 80 are the delimiters . - + = | _ in that order. So %{l1r-+} gives 01 + 08 + 10 = 19,
// and the dot's 04 is set just when no delimiter is named or the dot is among them. A CIDR pair
// takes 4 bytes ahead of the host, so "mx:x.org/24//64" has 4 + 4 + 8 = 16; full lengths such as
// /32//128 store no pair at all.
INSTANTIATE_TEST_SUITE_P(Values, CompileTable, ::testing::ValuesIn(kValues), CaseName);

// A text of n copies of one character.
std::string rep(size_t n, char c = 'x') { return std::string(n, c); }
// Unlike rep(), this repeats a piece of several characters, such as an escape or a whole variable,
// so that the limits can be reached with text that changes size when compiled.
std::string rep_str(size_t n, const std::string &s) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += s;
    return out;
}

// Each limit at N and N+1.
const Case kLimits[] = {
    {"string_255", "v=spf1 a:" + rep(251) + ".org", SPF_E_NONE,
     "2,1,260['" + rep(251) + ".org'] |", {}},
    {"string_256", "v=spf1 a:" + rep(252) + ".org", SPF_E_STRING_TOO_LONG, " |",
     {"E15:String literal too long (256 chars, 255 max) near 'xxxxxxxxxxxx'"}},
    {"string_300", "v=spf1 a:" + rep(300), SPF_E_STRING_TOO_LONG, " |",
     {"E15:String literal too long (300 chars, 255 max) near 'xxxxxxxxxxxx'"}},
    {"string_escapes_count", "v=spf1 exp=" + rep_str(85, "%-") + "x", SPF_E_STRING_TOO_LONG, " |",
     {"E15:String literal too long (256 chars, 255 max) near '%-%-%-%-%-%-'"}},
    // 256 + 4 + 248 = 508 data bytes fit, one character more rounds to 512.
    {"mech_data_508", "v=spf1 a:" + rep(252) + "%{d}" + rep(244), SPF_E_NONE,
     "2,1,508['" + rep(252) + "' %3,0,04 '" + rep(244) + "'] |", {kBadTld}},
    {"mech_data_512", "v=spf1 a:" + rep(252) + "%{d}" + rep(245), SPF_E_TOO_MANY_MECHANISMS, " |",
     {"E16:SPF domainspec too long (509 chars, 511 max) near 'xxxxxxxxxxxx'"}},
    {"mech_data_var_over", "v=spf1 a:" + rep_str(127, "%{d}") + "%{d}%{d}", SPF_E_TOO_MANY_MECHANISMS, " |",
     {"E16:SPF domainspec too long (512 chars, 511 max) near '%{d}%{d}%{d}'"}},
    {"mod_data_over", "v=spf1 exp=" + rep_str(128, "%{d}"), SPF_E_TOO_MANY_MODIFIERS, " |",
     {"E17:SPF domainspec too long (512 chars, 511 max) near '%{d}%{d}%{d}'"}},
    {"mod_name_504", "v=spf1 " + rep(504, 'n') + "=", SPF_E_NONE, " | " + rep(504, 'n') + "=[]", {}},
    {"mod_name_505", "v=spf1 " + rep(505, 'n') + "=", SPF_E_TOO_MANY_MODIFIERS, " |",
     {"E17:Too many modifiers"}},
};
// A literal is measured after its escapes are decoded: 85 times "%-" becomes 85 times "%20", 255
// characters, and the final 'x' makes 256. The message still quotes the source text. For modifiers
// the 4-byte head and the padded name count too: a name of 504 characters makes 508 bytes, while
// 505 is padded to 508 and reaches 512, which is refused.
INSTANTIATE_TEST_SUITE_P(Limits, CompileTable, ::testing::ValuesIn(kLimits), CaseName);

// For tests that look at record fields or call the compiler in their own way, which the rows of
// the tables cannot express.
class Compile : public vt::LogCaptureTest {};

// The byte layout itself, padding included: an 'a' element with a string,
// then a modifier whose name needs padding.
TEST_F(Compile, ExactBytesWithFill) {
    auto c = compile("v=spf1 a:mail.example.org ab-cd=abcde");
    ASSERT_EQ(c.code, SPF_E_NONE);
    // Borrowed: c owns the record and frees it at the end of the test.
    const SPF_record_t *r = c.record.get();
    EXPECT_EQ(r->version, 1);
    EXPECT_EQ(r->mech_count, 1);
    EXPECT_EQ(r->dns_mech_count, 1);
    // 4 bytes of element head, 4 of string head and the 16 characters, which need no padding.
    ASSERT_EQ(r->mechs_length, 24);
    // The length is a 16-bit number in the machine's own byte order, so it is copied out and
    // compared as a number instead of as bytes.
    uint16_t len;
    memcpy(&len, r->mechs + 2, 2);
    EXPECT_EQ(len, 20);
    // The first two bytes are the element's prefix and type, the other four the string head: kind
    // 12, length 16 and two fill bytes. They are compared separately because the length read above
    // lies between them in the block.
    const unsigned char mech[] = {2, 1, 12, 16, 'B', 'B'};
    EXPECT_EQ(memcmp(r->mechs, mech, 2), 0);
    EXPECT_EQ(memcmp(r->mechs + 4, mech + 2, 4), 0);
    EXPECT_EQ(memcmp(r->mechs + 8, "mail.example.org", 16), 0);

    ASSERT_EQ(r->mod_count, 1);
    // The head, then "ab-cd" padded from 5 to 8, then the data: a 4-byte string head and "abcde"
    // padded from 5 to 8.
    ASSERT_EQ(r->mods_length, 4 + 8 + 12);
    uint16_t head[2];
    memcpy(head, r->mods, 4);
    // The name length is stored without its padding, so a reader must round 5 up to 8 to find the
    // data. The data length beside it already includes padding.
    EXPECT_EQ(head[0], 5);
    EXPECT_EQ(head[1], 12);
    EXPECT_EQ(memcmp(r->mods + 4, "ab-cdAAA", 8), 0);
    // The fill is 'A' in the modifier block and 'B' in the mechanism block. The string head keeps
    // the true length 5, so the three fill bytes at the end are not taken for text.
    const unsigned char str[] = {12, 5, 'A', 'A', 'a', 'b', 'c', 'd', 'e', 'A', 'A', 'A'};
    EXPECT_EQ(memcmp(r->mods + 12, str, sizeof str), 0);
}

// Counts a, mx, ptr, include, exists and redirect. ip4, ip6, all and exp add nothing.
TEST_F(Compile, DnsMechanismCount) {
    const std::pair<const char *, int> cases[] = {
        {"v=spf1 -all", 0},
        {"v=spf1 ip4:192.0.2.1 ip6:::1 all", 0},
        {"v=spf1 a mx ptr include:x.org exists:x.org redirect=x.org", 6},
        {"v=spf1 exp=x redirect=y", 1},
        {"v=spf1 a include", 1},  // the failing term is not counted
    };
    for (const auto &[text, want] : cases) {
        auto c = compile(text);
        // A record is expected even for the last row, whose second term is an error.
        ASSERT_TRUE(c.record) << text;
        EXPECT_EQ(c.record->dns_mech_count, want) << text;
    }
}

TEST_F(Compile, ModifiersOnlyLeavesMechanismsUnallocated) {
    auto c = compile("v=spf1 exp=x");
    ASSERT_TRUE(c.record);
    // Code that reads a record has to go by the count or the length before it touches the block,
    // because the pointer may be null.
    EXPECT_EQ(c.record->mechs, nullptr);
    EXPECT_EQ(c.record->mech_count, 0);
    EXPECT_EQ(c.record->mechs_length, 0);
}

// 64 ip4 elements make 512 bytes; each further one is refused.
TEST_F(Compile, SeventyMechanisms) {
    std::string text = "v=spf1";
    // Each element takes 8 bytes, a 4-byte head and the address. The last byte of the address is
    // the index, which lets the final check tell which element was stored last.
    for (int i = 0; i < 70; i++) text += " ip4:192.0.2." + std::to_string(i);
    auto c = compile(text);
    EXPECT_EQ(c.code, SPF_E_TOO_MANY_MECHANISMS);
    ASSERT_TRUE(c.record);
    EXPECT_EQ(c.record->mech_count, 64);
    EXPECT_EQ(c.record->mechs_length, 512);
    // 70 given less 64 stored. Compiling does not stop at the first refusal, so each refused term
    // adds its own message. The last element starts at 504, and its address after the head ends in
    // 3f, which is 63.
    EXPECT_EQ(c.messages, Msgs(6, "E16:Too many mechanisms"));
    // The last one stored is the 64th.
    EXPECT_EQ(memcmp(c.record->mechs + 504 + 4, "\xc0\x00\x02\x3f", 4), 0);
}

// 63 modifiers "x=" make 504 bytes; the 64th would need 8 more.
TEST_F(Compile, ModifierBlockLimit) {
    auto c = compile("v=spf1" + rep_str(65, " x="));
    EXPECT_EQ(c.code, SPF_E_TOO_MANY_MODIFIERS);
    ASSERT_TRUE(c.record);
    EXPECT_EQ(c.record->mod_count, 63);
    EXPECT_EQ(c.record->mods_length, 504);
    // 65 given less 63 stored. One modifier takes 8 bytes, a 4-byte head and the name padded from
    // 1 to 4, with no data.
    EXPECT_EQ(c.messages, Msgs(2, "E17:Too many modifiers"));
}

// The first error decides the result, also one an earlier call left.
TEST_F(Compile, ResultIsFirstErrorOfResponse) {
    SPF_server_t server{};
    vt::ResponsePtr rp(SPF_response_create(nullptr));
    // Pushed ahead of the error to show that an earlier warning does not become the result.
    SPF_response_push_warning(rp.get(), SPF_E_BAD_TLD, "earlier warning");
    SPF_response_push_error(rp.get(), SPF_E_DNS_FAILURE, "earlier error");
    SPF_record_t *r = nullptr;
    // The text itself is good, so the code can come from nowhere but the response. A caller who
    // reuses a response gets its old error back even though a record was made.
    EXPECT_EQ(SPF_compile_record(&server, rp.get(), &r, "v=spf1 -all"), SPF_E_DNS_FAILURE);
    ASSERT_NE(r, nullptr);
    // The record holds a plain pointer to the server, which therefore has to outlive it.
    EXPECT_EQ(r->server, &server);
    // Made by a direct call and not through vt::compile, so no owner frees it here.
    SPF_record_free(r);
}

TEST_F(Compile, OutputIsClearedFirst) {
    SPF_server_t server{};
    vt::ResponsePtr rp(SPF_response_create(nullptr));
    // Any non-null address will do: with it in place, the null found afterwards must have been
    // written by the compiler. It is not dereferenced.
    SPF_record_t *r = reinterpret_cast<SPF_record_t *>(&server);
    EXPECT_EQ(SPF_compile_record(&server, rp.get(), &r, "v=spf2"), SPF_E_NO_RECORD);
    EXPECT_EQ(r, nullptr);
}

// A partial record is always well formed: the walker reaches the end of
// both blocks exactly, and stringify takes it.
void ExpectConsistent(const SPF_record_t *r) {
    varden::MechWalker mw(r);
    varden::MechView m;
    int n = 0;
    while (mw.next(m)) n++;
    // next() also returns false when the block is malformed, so the end of the loop proves nothing
    // by itself; ok() tells the two apart.
    EXPECT_TRUE(mw.ok());
    EXPECT_EQ(n, r->mech_count);
    varden::ModWalker dw(r);
    varden::ModView d;
    n = 0;
    while (dw.next(d)) n++;
    EXPECT_TRUE(dw.ok());
    EXPECT_EQ(n, r->mod_count);
    EXPECT_EQ(dump(r).find("BAD"), std::string::npos) << dump(r);
    // The cast is there because stringify takes a non-const record. rfind with position 0 looks at
    // the start alone, so it is a starts-with test.
    EXPECT_EQ(vt::stringify(const_cast<SPF_record_t *>(r)).rfind("v=spf1", 0), 0u);
}

TEST_F(Compile, HostileTexts) {
    struct Hostile {
        const char *name;
        std::string text;
        SPF_errcode_t code;
        // Just the first message is compared, as a text with 50000 terms can produce a message for
        // nearly all of them.
        std::string first_message;
        std::string want;  // dump
    };
    // A hex escape runs on as long as hex digits follow, so "\x01" and "a" are separate literals;
    // joined they would make a different character. In the row of 50000 terms, 127 bare 'a'
    // elements of 4 bytes fill 508 bytes and the rest are refused. In the long variable row the
    // count stops at 512, the point where the limit is passed, and not at the full size.
    const Hostile cases[] = {
        {"control_chars", "v=spf1 \x01" "a a:\x7f\x1b.org -all", SPF_E_BAD_CHAR,
         "E5:Invalid character at start of mechanism near '\x01" "a a:\x7f\x1b.org '",
         "2,1,12['\x7f\x1b.org'] 3,8,0 |"},
        {"high_bytes", "v=spf1 \xff\xfe mx:\xc3\xa9t\xc3\xa9.example ip4:\xd9\xa1.2.3.4", SPF_E_BAD_CHAR,
         "E5:Invalid character at start of mechanism near '\xff\xfe mx:\xc3\xa9t\xc3\xa9.'",
         "2,2,20['\xc3\xa9t\xc3\xa9.example'] |"},
        {"100k_of_terms", "v=spf1" + rep_str(50000, " a"), SPF_E_TOO_MANY_MECHANISMS,
         "E16:Too many mechanisms", rep_str(126, "2,1,0 ") + "2,1,0 |"},
        {"100k_literal", "v=spf1 a:" + rep(100000) + " -all", SPF_E_STRING_TOO_LONG,
         "E15:String literal too long (100000 chars, 255 max) near 'xxxxxxxxxxxx'", "3,8,0 |"},
        {"100k_escapes", "v=spf1 exp=" + rep_str(50000, "%%"), SPF_E_STRING_TOO_LONG,
         "E15:String literal too long (50000 chars, 255 max) near '%%%%%%%%%%%%'", " |"},
        {"100k_variables", "v=spf1 exp=" + rep_str(25000, "%{d}"), SPF_E_TOO_MANY_MODIFIERS,
         "E17:SPF domainspec too long (512 chars, 511 max) near '%{d}%{d}%{d}'", " |"},
        {"100k_name", "v=spf1 " + rep(100000, 'n') + "=x", SPF_E_TOO_MANY_MODIFIERS,
         "E17:Too many modifiers", " |"},
        {"100k_mech_name", "v=spf1 " + rep(100000, 'n') + ":x", SPF_E_UNKNOWN_MECHANISM,
         "E6:Unknown mechanism found near 'nnnnnnnnnnnn'", " |"},
        {"100k_cidr_digits", "v=spf1 a/" + rep(100000, '9'), SPF_E_BAD_CIDR,
         "E8:Invalid IPv4 CIDR netmask (>32) near '/99999999999'", " |"},
        {"100k_address", "v=spf1 ip6:" + rep(100000, ':'), SPF_E_BAD_IP6,
         "E20:Invalid IPv6 address literal near '::::::::::::'", " |"},
        {"100k_punctuation", "v=spf1 " + rep(100000, '!') + " -all", SPF_E_BAD_PREFIX,
         "E21:Invalid prefix '!' near '!!!!!!!!!!!!'", "3,8,0 |"},
    };
    for (const auto &h : cases) {
        SCOPED_TRACE(h.name);
        auto c = compile(h.text);
        EXPECT_EQ(c.code, h.code);
        // Has to be an ASSERT, since front() on an empty vector is undefined.
        ASSERT_FALSE(c.messages.empty());
        EXPECT_EQ(c.messages.front(), h.first_message);
        ASSERT_TRUE(c.record);
        EXPECT_EQ(dump(c.record.get()), h.want);
        ExpectConsistent(c.record.get());
    }
}

// Allocation failures: the block keeps what it held, the message says why.
class CompileOutOfMemory : public vt::LogCaptureTest {
  protected:
    // Growth calls that may still succeed. Static, like the function below, because the compiler's
    // hook is a plain function pointer and cannot carry an object.
    static int allowed;
    static void *limited(void *p, size_t n) {
        // Leaves p alone, just as a failing realloc does, so the old block stays valid and the
        // compiler can keep what it holds.
        if (allowed == 0) return nullptr;
        allowed--;
        return realloc(p, n);
    }
    void SetUp() override {
        vt::LogCaptureTest::SetUp();
        // The hook is global to the process. It is saved here and put back in TearDown, or later
        // tests in the same run would fail for lack of memory.
        saved_ = varden::compile_realloc;
        varden::compile_realloc = limited;
    }
    void TearDown() override {
        varden::compile_realloc = saved_;
        vt::LogCaptureTest::TearDown();
    }

  private:
    void *(*saved_)(void *, size_t) = nullptr;
};
int CompileOutOfMemory::allowed = 0;

TEST_F(CompileOutOfMemory, RecordStaysConsistent) {
    // failures is the number of out-of-memory messages, one for each term that could not be
    // stored. In the second row 'a' fits into the first growth, then mx, ptr and exp=x fail, which
    // makes 3.
    const struct {
        int allowed;
        const char *text;
        std::string want;
        size_t failures;
    } cases[] = {
        {0, "v=spf1 a -all exp=x", " |", 3},
        // The first growth gives 5 bytes (4 + 4/4); the second needs 8.
        {1, "v=spf1 a mx ptr exp=x", "2,1,0 |", 3},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        // Set anew for each row, because the hook counts it down while compiling.
        allowed = k.allowed;
        auto c = compile(k.text);
        EXPECT_EQ(c.code, SPF_E_NO_MEMORY);
        EXPECT_EQ(c.messages, Msgs(k.failures, "E1:Out of memory"));
        ASSERT_TRUE(c.record);
        EXPECT_EQ(dump(c.record.get()), k.want);
        // The counts and lengths must describe the stored elements alone; had they been raised
        // before the failed growth, the walker would run past the data.
        ExpectConsistent(c.record.get());
    }
}

TEST_F(CompileOutOfMemory, MacroGivesNoMemory) {
    allowed = 0;
    vt::ResponsePtr rp(SPF_response_create(nullptr));
    SPF_macro_t *m = nullptr;
    // Unlike a record, a macro has no partial result: the output is null after the failure. The
    // call also shows that a null server is accepted here.
    EXPECT_EQ(SPF_compile_macro(nullptr, rp.get(), &m, "text"), SPF_E_NO_MEMORY);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(vt::messages(rp.get()), Msgs{"E1:Out of memory"});
}

// With a debug level the compiler narrates its steps.
TEST_F(Compile, DebugLines) {
    // The second argument is the debug level. The expected lines are declared after the call,
    // while the fixture still holds what was logged.
    auto c = compile("v=spf1 a:x.org/24", 1);
    EXPECT_EQ(c.code, SPF_E_NONE);
    ExpectLog("debug", "Compiling record v=spf1 a:x.org/24");
    ExpectLog("debug", "Name starts at  a:x.org/24");
    ExpectLog("debug", "Adding mechanism type 1");
    // The value still begins with its ':' at this step; the next line shows the domainspec parser
    // starting one character later.
    ExpectLog("debug", "SPF_c_mech_add: type=1, value=:x.org/24");
    ExpectLog("debug", "Parsing domainspec starting at x.org/24, cidr is optional");
    // The length is 5 because the /24 has been split off before the literal is added.
    ExpectLog("debug", "Adding string literal (5): 'x.org'");
}

// The text has both a mechanism and a modifier, so neither path may log at level 0.
TEST_F(Compile, DebugOffIsSilent) {
    // Any line would be left undeclared and fail the fixture.
    auto c = compile("v=spf1 a:x.org/24 exp=%{d}", 0);
    EXPECT_EQ(c.code, SPF_E_NONE);
}

// The name ends in DeathTest so that gtest runs this suite ahead of the others, which it advises
// because death tests start child processes.
TEST(CompileDeathTest, RequiredArguments) {
    SPF_server_t server{};
    SPF_response_t *rp = SPF_response_create(nullptr);
    SPF_record_t *r = nullptr;
    // Each call here passes a single null among the required arguments, so the message matched on
    // stderr names the check that fired.
    EXPECT_DEATH(SPF_compile_record(nullptr, rp, &r, "v=spf1"), "spf_server is NULL");
    EXPECT_DEATH(SPF_compile_record(&server, rp, nullptr, "v=spf1"), "spf_recordp is NULL");
    EXPECT_DEATH(SPF_compile_record(&server, rp, &r, nullptr), "record is NULL");
    EXPECT_DEATH(SPF_compile_record(&server, nullptr, &r, "v=spf1"), "spf_response is NULL");
    SPF_macro_t *m = nullptr;
    EXPECT_DEATH(SPF_compile_macro(&server, nullptr, &m, "x"), "spf_response is NULL");
    EXPECT_DEATH(SPF_compile_macro(&server, rp, nullptr, "x"), "spf_macrop is NULL");
    EXPECT_DEATH(SPF_compile_macro(&server, rp, &m, nullptr), "text is NULL");
    // The calls above die in a child process, so this process still owns an unchanged response and
    // frees it once.
    SPF_response_destroy(rp);
}

}  // namespace
