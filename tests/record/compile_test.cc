// The record compiler: layout of the compiled form, the term loop, values,
// macro strings, CIDR suffixes, every message and position, the limits at
// N and N+1, hostile texts and running out of memory; then the same
// compiler in both modes, one table row per record text with a column for
// each mode.
#include "record/record_dump.h"

#include <varden/spf_record.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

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

// Feeds record texts to the compiler and compares the return code, a textual dump of the compiled
// blocks and the messages. The first half checks the default language: tables of Case rows drive
// one parameterised test, and separate tests cover raw bytes, counts, block limits, hostile input,
// failed allocations, logging and null arguments. The second half, in both_modes, runs each
// ModeCase row through the default and the RFC 7208 mode and compiles the canonical text of
// accepted records a second time. The allocation hook compile_realloc is global state, so the
// fixture that replaces it puts it back after each test.
struct Case {
    const char *name;
    std::string text;
    // The code of the first error. Warnings leave it at SPF_E_NONE, though they do appear in
    // messages.
    SPF_errcode_t code;
    std::string want;  // vt::dump of the record; "none" when no record is made
    // All messages in the order they were raised, compared whole; an empty list means that none
    // may come.
    Msgs messages;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Case. A failing row then shows its record text.
void PrintTo(const Case &c, std::ostream *os) { *os << c.text; }

// With the log fixture as base, a row that makes the compiler log something fails as well, because
// the table test declares no log lines.
class CompileTable : public vt::LogCaptureTest, public ::testing::WithParamInterface<Case> {};

// A row with an error code can still want a record, because the compiler drops the failing term
// and goes on with the next. For "v=spf1 include: -all" the code is SPF_E_MISSING_OPTION and the
// dump is still "3,8,0 |".
TEST_P(CompileTable, BlocksCodeAndMessages) {
    const Case &c = GetParam();
    auto got = compile(c.text);
    EXPECT_EQ(got.code, c.code);
    // In these tables "none" goes with SPF_E_NO_RECORD only, that is, with a text that fails the
    // version check. A record without any terms is something else and dumps as " |".
    EXPECT_EQ(got.record ? dump(got.record.get()) : "none", c.want);
    EXPECT_EQ(got.messages, c.messages);
}

// The row name becomes part of the test name, so it may hold only letters, digits and underscores
// and must be unique within one instantiation.
std::string CaseName(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }

// The letter ahead of the number tells a warning (W) from an error (E), and the number goes with
// the error code. The table rows copy these strings during static initialisation, which follows
// the order of definition inside one source file, so the constants must stay above the tables.
const std::string kAfterAll = "W29:Mechanisms found after the \"all:\" mechanism will be ignored.";
// A warning only: the term stays in the record. A value that is nothing but %{l} gets it too, as
// the row local_part_only shows.
const std::string kHostIsIp = "W27:Invalid hostname (an IP address?)";
// In the default mode this leaves the code at SPF_E_NONE and the term in the record. Mechanisms
// and redirect are checked for it but exp= is not, so "exp=x" passes in silence.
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
// To read a dump: mechanisms stand before the bar, modifiers after it. A mechanism is
// prefix,type,length, so "-all" is 3,8,0, and "mx:example.org" is 2,2,16 because the eleven
// characters are filled up to twelve and follow a four-byte item header. The prefixes are 1 for
// "?", 2 for "+" or none, 3 for "-" and 4 for "~". redirect is stored as mechanism type 9, which
// is why it shows before the bar even when written with "=".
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
// Case matters here, and only a space or the end of the text may follow "v=spf1". If the prefix
// matches, the message quotes what comes after it, so "v=spf10 a" is reported near '0 a';
// otherwise it quotes from the first character, as for "V=spf1 a".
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
// A variable dumps as %letter,depth,flags, with the letters numbered from 0 in the order of the
// row every_letter. The flags are hex: 01 reverses, 02 URL-encodes, and the higher bits are
// delimiters, where 04 is the dot, used when none is given. So %{l1r-+} is %0,1,19, from 01 + 08 +
// 10. A pair such as /24,64 holds the IPv4 and IPv6 lengths in four bytes; it is left out when
// both have their full length, as "a/32" shows.
INSTANTIATE_TEST_SUITE_P(Values, CompileTable, ::testing::ValuesIn(kValues), CaseName);

// A text of n copies of one character.
std::string rep(size_t n, char c = 'x') { return std::string(n, c); }
// Repeats the piece exactly as given, so callers put the separating space into it: rep_str(3, "
// a") gives " a a a".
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
// A literal is measured as stored, not as typed: 85 times "%-" becomes 85 times "%20", or 255
// characters, and the x makes 256. Domain-spec data counts item headers and fill: mech_data_512
// has 256 + 4 + 249 = 509 bytes, as its message says, but the fill takes them to 512. For a
// modifier the four-byte header counts too: a name of 504 gives 508 and fits, while one of 505 is
// filled to 508 and reaches 512.
INSTANTIATE_TEST_SUITE_P(Limits, CompileTable, ::testing::ValuesIn(kLimits), CaseName);

// Tests on this fixture look at the fields and bytes of a record, or at several calls together,
// which a table row cannot state.
class Compile : public vt::LogCaptureTest {};

// The byte layout itself, padding included: an 'a' element with a string,
// then a modifier whose name needs padding.
TEST_F(Compile, ExactBytesWithFill) {
    // The lengths bring out both cases of the fill: the sixteen characters of mail.example.org
    // need none, the five of ab-cd need three.
    auto c = compile("v=spf1 a:mail.example.org ab-cd=abcde");
    ASSERT_EQ(c.code, SPF_E_NONE);
    const SPF_record_t *r = c.record.get();
    EXPECT_EQ(r->version, 1);
    EXPECT_EQ(r->mech_count, 1);
    EXPECT_EQ(r->dns_mech_count, 1);
    // Four bytes of element header, four of string item header and sixteen characters make 24.
    ASSERT_EQ(r->mechs_length, 24);
    uint16_t len;
    // The length is a 16-bit number in the machine's own byte order, so it is copied out into a
    // variable and not compared byte by byte. It counts the data alone: 24 less the four header
    // bytes.
    memcpy(&len, r->mechs + 2, 2);
    EXPECT_EQ(len, 20);
    // Prefix 2 and type 1, then the string item: tag 12, length 16 and two fill bytes. The array
    // leaves out the length field checked above, so its first two bytes belong at offset 0 and the
    // other four at offset 4. The fill is 'B' in this mechanism item and 'A' in the modifier
    // below.
    const unsigned char mech[] = {2, 1, 12, 16, 'B', 'B'};
    EXPECT_EQ(memcmp(r->mechs, mech, 2), 0);
    EXPECT_EQ(memcmp(r->mechs + 4, mech + 2, 4), 0);
    EXPECT_EQ(memcmp(r->mechs + 8, "mail.example.org", 16), 0);

    ASSERT_EQ(r->mod_count, 1);
    // The element header, the name ab-cd filled to 8 bytes, and the string item of 12.
    ASSERT_EQ(r->mods_length, 4 + 8 + 12);
    // A modifier header is two 16-bit numbers: the length of the name without its fill, then the
    // size of the data with its fill.
    uint16_t head[2];
    memcpy(head, r->mods, 4);
    EXPECT_EQ(head[0], 5);
    EXPECT_EQ(head[1], 12);
    EXPECT_EQ(memcmp(r->mods + 4, "ab-cdAAA", 8), 0);
    // The item stores the true length 5 next to the tag 12, which is how a reader tells the three
    // closing 'A' bytes from text.
    const unsigned char str[] = {12, 5, 'A', 'A', 'a', 'b', 'c', 'd', 'e', 'A', 'A', 'A'};
    EXPECT_EQ(memcmp(r->mods + 12, str, sizeof str), 0);
}

// The count is kept while compiling. It goes up for a, mx, ptr, include, exists and redirect, and
// not for ip4, ip6, all or a modifier such as exp.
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
        // Each row has to give a record, also "a include", whose second term fails; without this
        // stop the next line would dereference a null pointer.
        ASSERT_TRUE(c.record) << text;
        EXPECT_EQ(c.record->dns_mech_count, want) << text;
    }
}

// The mechanism block is allocated with the first mechanism and not before, so code that reads a
// record must expect a null mechs together with mechs_length 0.
TEST_F(Compile, ModifiersOnlyLeavesMechanismsUnallocated) {
    auto c = compile("v=spf1 exp=x");
    ASSERT_TRUE(c.record);
    EXPECT_EQ(c.record->mechs, nullptr);
    EXPECT_EQ(c.record->mech_count, 0);
    EXPECT_EQ(c.record->mechs_length, 0);
}

// 64 ip4 elements make 512 bytes; each further one is refused.
TEST_F(Compile, SeventyMechanisms) {
    std::string text = "v=spf1";
    for (int i = 0; i < 70; i++) text += " ip4:192.0.2." + std::to_string(i);
    auto c = compile(text);
    EXPECT_EQ(c.code, SPF_E_TOO_MANY_MECHANISMS);
    ASSERT_TRUE(c.record);
    EXPECT_EQ(c.record->mech_count, 64);
    EXPECT_EQ(c.record->mechs_length, 512);
    // Terms 65 to 70 are refused one by one, each with its own message; the compiler does not stop
    // at the first that finds no room.
    EXPECT_EQ(c.messages, Msgs(6, "E16:Too many mechanisms"));
    // The last one stored is the 64th.
    EXPECT_EQ(memcmp(c.record->mechs + 504 + 4, "\xc0\x00\x02\x3f", 4), 0);
}

// 63 modifiers "x=" make 504 bytes; the 64th would need 8 more.
TEST_F(Compile, ModifierBlockLimit) {
    // Each "x=" takes four header bytes and a name filled to four. The modifier block has to stay
    // below 512 bytes, unlike the mechanism block, whose last ip4 element may end exactly there.
    // Of the 65 terms 63 fit, which leaves two messages.
    auto c = compile("v=spf1" + rep_str(65, " x="));
    EXPECT_EQ(c.code, SPF_E_TOO_MANY_MODIFIERS);
    ASSERT_TRUE(c.record);
    EXPECT_EQ(c.record->mod_count, 63);
    EXPECT_EQ(c.record->mods_length, 504);
    EXPECT_EQ(c.messages, Msgs(2, "E17:Too many modifiers"));
}

// The first error decides the result, also one an earlier call left.
TEST_F(Compile, ResultIsFirstErrorOfResponse) {
    // A zeroed server means the default mode, as rfc7208 is 0. It has to live as long as the
    // record, which stores a pointer to it.
    SPF_server_t server{};
    vt::ResponsePtr rp(SPF_response_create(nullptr));
    // The warning is pushed first but must not decide the result; the code expected below is that
    // of the error after it.
    SPF_response_push_warning(rp.get(), SPF_E_BAD_TLD, "earlier warning");
    SPF_response_push_error(rp.get(), SPF_E_DNS_FAILURE, "earlier error");
    SPF_record_t *r = nullptr;
    // Nothing is wrong with this text, yet the call returns the DNS error already in the response,
    // and it still hands out a record. A caller that took any code but SPF_E_NONE to mean "no
    // record" would leak it.
    EXPECT_EQ(SPF_compile_record(&server, rp.get(), &r, "v=spf1 -all"), SPF_E_DNS_FAILURE);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->server, &server);
    SPF_record_free(r);
}

TEST_F(Compile, OutputIsClearedFirst) {
    SPF_server_t server{};
    vt::ResponsePtr rp(SPF_response_create(nullptr));
    // The pointer is only a marker that is not null: if the compiler returned on the bad version
    // without writing its output, the marker would still be there.
    SPF_record_t *r = reinterpret_cast<SPF_record_t *>(&server);
    EXPECT_EQ(SPF_compile_record(&server, rp.get(), &r, "v=spf2"), SPF_E_NO_RECORD);
    EXPECT_EQ(r, nullptr);
}

// A partial record is always well formed: the walker reaches the end of
// both blocks exactly, and stringify takes it.
void ExpectConsistent(const SPF_record_t *r) {
    // next() returning false does not by itself mean that the block was read to its end, so ok()
    // is checked after the loop. Comparing n with the stored count then shows that header and
    // block agree.
    varden::MechWalker mw(r);
    varden::MechView m;
    int n = 0;
    while (mw.next(m)) n++;
    EXPECT_TRUE(mw.ok());
    EXPECT_EQ(n, r->mech_count);
    varden::ModWalker dw(r);
    varden::ModView d;
    n = 0;
    while (dw.next(d)) n++;
    EXPECT_TRUE(dw.ok());
    EXPECT_EQ(n, r->mod_count);
    EXPECT_EQ(dump(r).find("BAD"), std::string::npos) << dump(r);
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // "v=spf1". The cast drops the const for stringify's parameter.
    EXPECT_EQ(vt::stringify(const_cast<SPF_record_t *>(r)).rfind("v=spf1", 0), 0u);
}

TEST_F(Compile, HostileTexts) {
    struct Hostile {
        const char *name;
        std::string text;
        SPF_errcode_t code;
        // Only the first message is stated, because one row can raise a great many: of 50000 " a"
        // terms just 127 are stored.
        std::string first_message;
        std::string want;  // dump
    };
    // The literal is split after \x01 because a hex escape swallows every hex digit that follows,
    // and the next letter is an a. The 100k rows hold about 100000 bytes each and show that
    // lengths and numbers do not wrap: the long literal is reported with its full 100000
    // characters, and 100000 nines as a prefix length still come out as over 32.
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
        ASSERT_FALSE(c.messages.empty());
        EXPECT_EQ(c.messages.front(), h.first_message);
        ASSERT_TRUE(c.record);
        // In 100k_of_terms the dump lists 126 + 1 elements of four bytes, 508 in all. One more
        // would end at 512 and is refused, although an eight-byte ip4 element may end there, as
        // SeventyMechanisms shows.
        EXPECT_EQ(dump(c.record.get()), h.want);
        ExpectConsistent(c.record.get());
    }
}

// Allocation failures: the block keeps what it held, the message says why.
class CompileOutOfMemory : public vt::LogCaptureTest {
  protected:
    // How many more allocations may succeed. It is static because the hook is a plain function
    // pointer, which cannot carry a fixture object.
    static int allowed;
    // On refusal it returns null and leaves the old block p alone, as realloc itself does. That is
    // what allows the record to keep the elements stored so far.
    static void *limited(void *p, size_t n) {
        if (allowed == 0) return nullptr;
        allowed--;
        return realloc(p, n);
    }
    void SetUp() override {
        vt::LogCaptureTest::SetUp();
        // The hook is global, so the old function is saved here and put back in TearDown;
        // otherwise later tests in the same process would run out of memory too.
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
// Stays 0 until a test sets it, so a test that forgot to would fail at its first allocation
// through the hook.
int CompileOutOfMemory::allowed = 0;

TEST_F(CompileOutOfMemory, RecordStaysConsistent) {
    const struct {
        // Copied into the fixture's counter of the same name before each compile, since the
        // previous row has used that up.
        int allowed;
        const char *text;
        std::string want;
        // The number of "Out of memory" messages, one for each term that could not be stored.
        size_t failures;
    } cases[] = {
        {0, "v=spf1 a -all exp=x", " |", 3},
        // The first growth gives 5 bytes (4 + 4/4); the second needs 8.
        {1, "v=spf1 a mx ptr exp=x", "2,1,0 |", 3},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        // In the first row a, -all and exp=x each fail. In the second the single allocation holds
        // a; then mx and ptr each ask for a bigger mechanism block and exp=x for a first modifier
        // block, which again makes three failures.
        allowed = k.allowed;
        auto c = compile(k.text);
        EXPECT_EQ(c.code, SPF_E_NO_MEMORY);
        EXPECT_EQ(c.messages, Msgs(k.failures, "E1:Out of memory"));
        // There is a record even with no allocation allowed: the hook covers the growing blocks,
        // not the record structure that holds them.
        ASSERT_TRUE(c.record);
        EXPECT_EQ(dump(c.record.get()), k.want);
        ExpectConsistent(c.record.get());
    }
}

TEST_F(CompileOutOfMemory, MacroGivesNoMemory) {
    allowed = 0;
    vt::ResponsePtr rp(SPF_response_create(nullptr));
    SPF_macro_t *m = nullptr;
    // The server may be null in this call, whereas SPF_compile_record dies on a null server (see
    // RequiredArguments). There is no partial macro either: m stays null, so nothing has to be
    // freed.
    EXPECT_EQ(SPF_compile_macro(nullptr, rp.get(), &m, "text"), SPF_E_NO_MEMORY);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(vt::messages(rp.get()), Msgs{"E1:Out of memory"});
}

// With a debug level the compiler narrates its steps.
TEST_F(Compile, DebugLines) {
    // The second argument is the debug level. The lines expected below follow the term on its way:
    // its name, its type (1 for a), the value with the colon, the domain-spec with the suffix
    // still attached, and finally the literal x.org without it.
    auto c = compile("v=spf1 a:x.org/24", 1);
    EXPECT_EQ(c.code, SPF_E_NONE);
    // The fixture fails on log lines that nobody declared, so a debug message added to this path
    // of the compiler needs an ExpectLog here.
    ExpectLog("debug", "Compiling record v=spf1 a:x.org/24");
    ExpectLog("debug", "Name starts at  a:x.org/24");
    ExpectLog("debug", "Adding mechanism type 1");
    ExpectLog("debug", "SPF_c_mech_add: type=1, value=:x.org/24");
    ExpectLog("debug", "Parsing domainspec starting at x.org/24, cidr is optional");
    ExpectLog("debug", "Adding string literal (5): 'x.org'");
}

// Takes the term of DebugLines and adds a modifier with a macro, so the mechanism path and the
// modifier path both have to be silent.
TEST_F(Compile, DebugOffIsSilent) {
    // Any line would be left undeclared and fail the fixture.
    auto c = compile("v=spf1 a:x.org/24 exp=%{d}", 0);
    EXPECT_EQ(c.code, SPF_E_NONE);
}

// GoogleTest runs suites whose names end in DeathTest before the others. Each EXPECT_DEATH
// statement runs in a child process, so rp, r and m are unchanged here afterwards. The second
// argument is a pattern for the child's error output and ties each check to the argument that was
// null.
TEST(CompileDeathTest, RequiredArguments) {
    SPF_server_t server{};
    SPF_response_t *rp = SPF_response_create(nullptr);
    SPF_record_t *r = nullptr;
    EXPECT_DEATH(SPF_compile_record(nullptr, rp, &r, "v=spf1"), "spf_server is NULL");
    EXPECT_DEATH(SPF_compile_record(&server, rp, nullptr, "v=spf1"), "spf_recordp is NULL");
    EXPECT_DEATH(SPF_compile_record(&server, rp, &r, nullptr), "record is NULL");
    EXPECT_DEATH(SPF_compile_record(&server, nullptr, &r, "v=spf1"), "spf_response is NULL");
    SPF_macro_t *m = nullptr;
    EXPECT_DEATH(SPF_compile_macro(&server, nullptr, &m, "x"), "spf_response is NULL");
    EXPECT_DEATH(SPF_compile_macro(&server, rp, nullptr, "x"), "spf_macrop is NULL");
    EXPECT_DEATH(SPF_compile_macro(&server, rp, &m, nullptr), "text is NULL");
    // Only the parent process gets this far, and it still owns the response, as the calls ended in
    // the children.
    SPF_response_destroy(rp);
}

}  // namespace

// The record compiler in both modes: one table of record texts, each with
// what the library's own language makes of it and what the RFC 7208 mode
// makes of it (RFC 7208 sections 4.5, 4.6.1, 5, 6, 7.1, 7.3 and 12), so
// every difference between the two shows in one row. Rows whose RFC column
// is kSame prove the mode leaves the library's reading alone where the two
// agree. Every record the RFC mode accepts must also come back from its
// canonical text unchanged, which proves /0, the "," and "/" delimiters and
// "redirect=" survive the compiled form.
namespace {
namespace both_modes {

using vt::compile;
using vt::dump;
using Msgs = std::vector<std::string>;

// What one mode makes of a text. When same is set the other three members mean nothing, and the
// test takes the default mode's outcome in their place.
struct Outcome {
    SPF_errcode_t code;
    std::string want;  // vt::dump of the record; "none" when no record is made
    Msgs messages;
    bool same = false;  // the RFC column only: as the default mode
};

// The RFC mode reads the text exactly as the default mode does.
const Outcome kSame{SPF_E_NONE, "", {}, true};

// legacy is the default mode's outcome and rfc that of the RFC 7208 mode. kSame replaces a whole
// outcome, so a row where just the wording of a message differs has to spell out the rfc column in
// full.
struct ModeCase {
    const char *name;
    std::string text;
    Outcome legacy;
    Outcome rfc;
};

void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.text; }
std::string CaseName(const ::testing::TestParamInfo<ModeCase> &info) { return info.param.name; }

// These hide the constants of the same names in the enclosing namespace, so a change to a message
// text has to be made in both places.
const std::string kBadTld = "W28:Hostname has a missing or invalid TLD";
const std::string kHostIsIp = "W27:Invalid hostname (an IP address?)";
const std::string kAfterAll = "W29:Mechanisms found after the \"all:\" mechanism will be ignored.";

// A server in the RFC 7208 mode that outlives the records compiled for it,
// so that stringify can see the mode they were compiled in.
struct RfcServer {
    // All members start at zero and the constructor changes only the mode, so a difference between
    // the two columns comes from that flag.
    SPF_server_t server{};
    RfcServer() { server.rfc7208 = 1; }
};

// Compiles with the RFC server; the record keeps pointing at it.
vt::Compiled compile_for(SPF_server_t *server, const std::string &text) {
    // The returned record holds a pointer to the caller's server, so a caller declares the server
    // before the result; the server is then destroyed last.
    vt::Compiled c;
    c.response.reset(SPF_response_create(nullptr));
    SPF_record_t *r = nullptr;
    // r stays null when the text is no SPF record, and the result then has an empty record, which
    // expect_outcome turns into "none".
    c.code = SPF_compile_record(server, c.response.get(), &r, text.c_str());
    c.record.reset(r);
    c.messages = vt::messages(c.response.get());
    return c;
}

// mode only labels a failure, as one table row calls this once for each mode and the values alone
// would not show which call failed.
void expect_outcome(const vt::Compiled &got, const Outcome &want, const char *mode) {
    EXPECT_EQ(got.code, want.code) << mode;
    EXPECT_EQ(got.record ? dump(got.record.get()) : "none", want.want) << mode;
    EXPECT_EQ(got.messages, want.messages) << mode;
}

class BothModes : public vt::LogCaptureTest, public ::testing::WithParamInterface<ModeCase> {};

// Compiles the text up to three times: in the default mode, in the RFC mode and, if the RFC mode
// accepts it, once more from its canonical text.
TEST_P(BothModes, CodeRecordAndMessages) {
    const ModeCase &c = GetParam();
    // The two zeros are the debug level and the mode.
    expect_outcome(compile(c.text, 0, 0), c.legacy, "default mode");
    // For a kSame row the default column is the expectation for both modes. The code below has to
    // use this reference and not c.rfc, whose dump is empty in such a row.
    const Outcome &rfc = c.rfc.same ? c.legacy : c.rfc;
    // Declared ahead of got and again, whose records point at it: locals are destroyed in reverse
    // order, so the server goes after them.
    RfcServer s;
    vt::Compiled got = compile_for(&s.server, c.text);
    expect_outcome(got, rfc, "RFC 7208 mode");

    // What the RFC mode accepts, its canonical text gives back unchanged.
    if (got.code == SPF_E_NONE && got.record) {
        // The canonical text need not equal the row's text, as %{d256} is stored with depth 255
        // and %{d02} with depth 2, so the second record is compared by its dump. Rows with just a
        // warning come here too: a modifier that was not kept must also be absent the second time.
        std::string text = vt::stringify(got.record.get());
        vt::Compiled again = compile_for(&s.server, text);
        EXPECT_EQ(again.code, SPF_E_NONE) << text;
        ASSERT_TRUE(again.record) << text;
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
// The RFC mode ignores the case of "v=spf1" but is as strict as the default mode about what
// follows: a space or the end of the text. That is why the rows with a tab and with spf10 are the
// same in both.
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
// The RFC mode needs 255 for a written /0, because 0 already means full length: "a/0" gives
// [/255,0], where the second number says that no IPv6 suffix was given. The default mode looks at
// the value alone, so /024 is 24 there and /00 is refused as 0; the RFC mode refuses both for the
// leading zero. In a dual suffix the IPv6 part is read first, which is why "/0//0" is reported as
// an IPv6 length.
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
// The message about a CIDR that is not permitted comes only when the suffix follows the mechanism
// name directly. After a value the slash is part of the name, whose last label is then "org/24":
// the default mode warns and keeps the term, the RFC mode refuses it.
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
// For an empty label the message points at the spot, the second of two dots, so "foo..example.org"
// is reported near '.example.org'. For a bad last label it quotes from the start of the value. In
// the RFC mode that label may contain digits but not consist of them: c0m and 1-2 pass, 123 does
// not, and a hyphen may be neither first nor last. A value that ends in a macro, or in a macro and
// one dot, needs no such label.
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
// Names are compared without regard to case, so REDIRECT after redirect is a second one; the first
// is kept. For unknown modifiers the RFC mode separates size from syntax: foo= with 300 characters
// is dropped with a warning and the code stays SPF_E_NONE, while "foo=%x" is an error. The default
// mode gives its after-all warning for terms behind a redirect too; the RFC mode takes
// "redirect=x.example a" without one.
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
// A fourth number shows the second flags byte, used for "," and "/": %{l,/} is %0,0,00,03, with
// the dot's bit off because other delimiters were given. With every RFC delimiter the first byte
// is bd, which lacks 40, the bit of "|" in the default language. Depths above 255 are stored as
// 255; for %{d} that loses nothing, as a domain name has at most 127 labels.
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
// No row differs between the modes. An IPv6 address may end in a dotted quad but may not have two
// gaps, a group of five digits, nine groups or a zone such as %eth0. The length 0 in the one
// accepted row means all 128 bits.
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
// The dump holds the terms that did compile, so a record that comes with an error can look
// complete: "+all foo" gives 2,8,0. A caller has to go by the code, not by whether there is a
// record. The rows with a tab and with the byte c3 show that the RFC mode refuses such bytes
// inside a value and quotes the text from the first of them, where the default mode stores them.
INSTANTIATE_TEST_SUITE_P(Anywhere, BothModes, ::testing::ValuesIn(kAnywhere), CaseName);

// Explanation texts (RFC 7208 6.2, 7.1 explain-string): spaces and every
// macro letter, only the three escapes.
struct ExplainCase {
    const char *name;
    const char *text;
    // For the default mode only the code is stated; its messages are not compared, and their
    // wording can differ, as for depth 0.
    SPF_errcode_t legacy;
    SPF_errcode_t rfc;
    std::string rfc_message;  // the RFC mode's one message, "" for none
};

class ExplainBothModes : public vt::LogCaptureTest, public ::testing::WithParamInterface<ExplainCase> {};

TEST_P(ExplainBothModes, Code) {
    const ExplainCase &c = GetParam();
    // The loop variable is also the value of the mode flag: 0 for the default mode, 1 for the RFC
    // mode.
    for (int rfc = 0; rfc <= 1; rfc++) {
        SPF_server_t server{};
        server.rfc7208 = rfc;
        // Each round needs a response of its own. With a shared one an error from the first round
        // would decide the code of the second, as ResultIsFirstErrorOfResponse shows.
        vt::ResponsePtr rp(SPF_response_create(nullptr));
        SPF_macro_t *macro = nullptr;
        SPF_errcode_t code = SPF_compile_macro(&server, rp.get(), &macro, c.text);
        SPF_macro_free(macro);
        EXPECT_EQ(code, rfc ? c.rfc : c.legacy) << "rfc7208=" << rfc;
        // A macro and an error exclude each other here, unlike with SPF_compile_record, which can
        // return a partial record beside an error code.
        EXPECT_EQ(macro == nullptr, code != SPF_E_NONE) << "rfc7208=" << rfc;
        if (rfc) {
            Msgs want;
            if (!c.rfc_message.empty()) want.push_back(c.rfc_message);
            EXPECT_EQ(vt::messages(rp.get()), want);
        }
    }
}

// Explanations are free text, so spaces and the letters c, r and t pass in both modes. The empty
// text must still give a macro: its code is SPF_E_NONE, and the test then wants a pointer that is
// not null. The rows lone_percent and tab are accepted in the default mode only.
const ExplainCase kExplain[] = {
    {"letters_and_spaces", "%{c} is not one of %{d}'s servers (%{r}, %{t}) 100%%", SPF_E_NONE, SPF_E_NONE, ""},
    {"escapes", "a%_b%-c", SPF_E_NONE, SPF_E_NONE, ""},
    {"lone_percent", "50% off", SPF_E_NONE, SPF_E_BAD_ESCAPE, "E11:Invalid %-escape character ' ' near '% off'"},
    {"tab", "see\there", SPF_E_NONE, SPF_E_BAD_CHAR, "E5:Invalid character in macro string near '\there'"},
    {"depth_0", "%{d0}", SPF_E_TRUNCATION_DEPTH, SPF_E_TRUNCATION_DEPTH,
     "E13:Subdomain truncation depth must not be 0 near '0}'"},
    {"empty", "", SPF_E_NONE, SPF_E_NONE, ""},
};
// The rows get their names from a lambda because CaseName in this namespace takes ModeCase
// parameters.
INSTANTIATE_TEST_SUITE_P(Explain, ExplainBothModes, ::testing::ValuesIn(kExplain),
                         [](const ::testing::TestParamInfo<ExplainCase> &i) { return std::string(i.param.name); });

// The records and macro strings RFC 7208 itself shows (sections 3, 4.7,
// 5.2, 5.7, 6.1, 7.4, appendices A and C) compile in the RFC mode without
// a message, and their canonical text gives the same record back.
class RfcExamples : public vt::LogCaptureTest {};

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
    // One server serves every record in both lists; it is declared outside the loops so that it
    // outlives them all.
    RfcServer s;
    for (const char *text : records) {
        vt::Compiled c = compile_for(&s.server, text);
        EXPECT_EQ(c.code, SPF_E_NONE) << text;
        // This asks for more than the line above, since a warning would leave the code at
        // SPF_E_NONE.
        EXPECT_EQ(c.messages, Msgs{}) << text;
        ASSERT_TRUE(c.record) << text;
        // The two records are compared by dump and not by text, because one record can be spelled
        // in several ways: "+mx" and "mx" both store prefix 2.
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
    // These are compiled and freed without a round trip. The letters c, r and t pass here although
    // the RFC mode refuses them in the exp= modifier that names the explanation (row r_in_exp).
    // The upper-case %{S} and %{I} ask for URL encoding.
    for (const char *text : explanations) {
        vt::ResponsePtr rp(SPF_response_create(nullptr));
        SPF_macro_t *macro = nullptr;
        EXPECT_EQ(SPF_compile_macro(&s.server, rp.get(), &macro, text), SPF_E_NONE) << text;
        SPF_macro_free(macro);
    }
}

// RFC 7208 sets no limit on the terms of a record; the RFC mode lets the
// blocks grow until the 8-bit counts are full, each limit at N and N+1.
class RfcBlockLimits : public vt::LogCaptureTest {};

// Builds a record of n equal terms. For modifiers this works with a name such as x, since the RFC
// mode limits only exp and redirect to one occurrence.
std::string repeated(int n, const std::string &term) {
    std::string text = "v=spf1";
    for (int i = 0; i < n; i++) text += " " + term;
    return text;
}

// The third argument of compile selects the RFC mode. compile is enough in this fixture, as no
// record is turned back into text, which would need a server that is still alive.
TEST_F(RfcBlockLimits, MechanismBlock) {
    // 8-byte ip4 elements: the 128th starts at 1016 and is the last taken.
    vt::Compiled at = compile(repeated(128, "ip4:192.0.2.1"), 0, 1);
    EXPECT_EQ(at.code, SPF_E_NONE);
    ASSERT_TRUE(at.record);
    EXPECT_EQ(at.record->mech_count, 128);
    // 128 elements of 8 bytes fill 1024, twice what the default mode takes.
    EXPECT_EQ(at.record->mechs_length, 1024);
    // The 129th element would have to start at 1024, where the block is already full.
    vt::Compiled over = compile(repeated(129, "ip4:192.0.2.1"), 0, 1);
    EXPECT_EQ(over.code, SPF_E_TOO_MANY_MECHANISMS);
    EXPECT_EQ(over.messages, Msgs{"E16:Too many mechanisms"});
    // The default mode keeps its own limit.
    EXPECT_EQ(compile(repeated(65, "ip4:192.0.2.1")).code, SPF_E_TOO_MANY_MECHANISMS);
    // 4-byte elements fill the 8-bit count exactly.
    vt::Compiled full = compile(repeated(255, "?a"), 0, 1);
    // 255 elements of four bytes are 1020 bytes, and 255 is the most an 8-bit count can hold. Each
    // "?a" is also a DNS mechanism, so dns_mech_count has to reach the same value.
    EXPECT_EQ(full.code, SPF_E_NONE);
    ASSERT_TRUE(full.record);
    EXPECT_EQ(full.record->mech_count, 255);
    EXPECT_EQ(full.record->dns_mech_count, 255);
    // One more would take an 8-bit count from 255 back to 0, and the record would look empty; the
    // compiler has to refuse the term before that.
    EXPECT_EQ(compile(repeated(256, "?a"), 0, 1).code, SPF_E_TOO_MANY_MECHANISMS);
}

TEST_F(RfcBlockLimits, ModifierBlock) {
    // 8-byte "x=" elements: the 127th ends at 1016, the 128th would need
    // 1024; an ignorable modifier that does not fit only warns.
    vt::Compiled at = compile(repeated(127, "x="), 0, 1);
    EXPECT_EQ(at.code, SPF_E_NONE);
    ASSERT_TRUE(at.record);
    EXPECT_EQ(at.record->mod_count, 127);
    vt::Compiled over = compile(repeated(128, "x=") + " exp=e.example", 0, 1);
    // The code comes from exp, not from the 128th "x=": an unknown modifier that finds no room
    // leaves only the warning W17, while losing exp is an error. "exp=e.example" would need 24
    // bytes, from a header of 4, the name filled to 4 and a string item of 4 + 12, and the block
    // already holds 1016.
    EXPECT_EQ(over.code, SPF_E_TOO_MANY_MODIFIERS);
    EXPECT_EQ(over.messages, (Msgs{"W17:Too many modifiers", "E17:Too many modifiers"}));
}

// The canonical text of RFC-mode records: /0, the second flags byte and
// "redirect=" are written as the RFC spells them.
class RfcStringify : public vt::LogCaptureTest {};

// The input is in canonical spelling already, so the output can be compared with it character by
// character; the other round trips here compare dumps.
TEST_F(RfcStringify, SpellsWhatOnlyTheModeStores) {
    RfcServer s;
    // The terms cover what the default mode does not store: /0 for ip4, for ip6 and in both halves
    // of a dual suffix, and the delimiters "," and "/". The redirect has to come back with "=",
    // because the RFC mode takes "redirect:" for an unknown mechanism.
    vt::Compiled c = compile_for(&s.server,
            "v=spf1 ip4:192.0.2.0/0 ip6:::/0 a:example.org/0//0 exists:%{l1r,/}.example "
            "redirect=%{d}.example");
    ASSERT_EQ(c.code, SPF_E_NONE);
    EXPECT_EQ(vt::stringify(c.record.get()),
              "v=spf1 ip4:192.0.2.0/0 ip6:::/0 a:example.org/0//0 exists:%{l1r,/}.example "
              "redirect=%{d}.example");
}

}  // namespace both_modes
}  // namespace
