// The RFC 7208 conformance table: checks written from the RFC's text
// (sections 2 to 9 and the ABNF), each a client, a MAIL FROM or HELO
// identity and the result the RFC requires, over the names of
// tests/dns/zones/conformance.zone. The same rows run through the library
// on the in-memory DNS layer (tests/eval/conformance_test.cc) and
// through vardenask -rfc7208 against the loopback DNS server
// (tests/system/conformance_system_test.cc).
#ifndef VARDEN_TESTS_SYSTEM_CONFORMANCE_CASES_H
#define VARDEN_TESTS_SYSTEM_CONFORMANCE_CASES_H

#include <arpa/inet.h>
#include <string.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace vt {

// Which identity a row checks (RFC 7208 2.3, 2.4).
enum class Identity { kMailFrom, kHelo };

// What a row expects as the explanation of a fail (6.2). Any other result
// must come without explanation.
inline const std::string kAnyExplanation = "@any";       // not looked at
inline const std::string kDefaultExplanation = "@default";  // the receiver's own
inline const std::string kTimeExplanation = "@time";     // %{t}: seconds of the check
inline const std::string kClientExplanation = "@client";  // %{c}: the client, any RFC 4291 form
inline const std::string kReceiverHostExplanation = "@receiver";  // %{r}: the receiving host

// The receiver's own explanation, set where the program lets it be set,
// so that "as if no exp modifier was given" (6.2) can be told apart from
// any text a domain gives.
inline const std::string kReceiverExplanation = "receiver default";
// The receiving host (the %{r} macro, 7.2) where it can be set.
inline const std::string kReceivingHost = "mx.example.net";

// What a run knows beside a row: when the check ran (for %{t}), the
// receiving host and the receiver's own explanation for the row.
struct RunFacts {
    time_t t0 = 0;
    time_t t1 = 0;
    std::string receiver = kReceivingHost;
    std::string default_explanation = kReceiverExplanation;
};

struct ConformanceCase {
    std::string name;
    std::string ip;
    std::string sender;  // MAIL FROM; for kHelo rows the library ignores it
    std::string helo;
    Identity identity;
    std::string result;  // the RFC's name of the result
    std::string explanation = kAnyExplanation;
};

// gtest shows a failing row by these words instead of its bytes.
inline void PrintTo(const ConformanceCase &c, std::ostream *os) {
    *os << c.name << ": ip=" << c.ip << " sender=" << c.sender << " helo=" << c.helo
        << (c.identity == Identity::kHelo ? " identity=helo" : " identity=mailfrom")
        << " want " << c.result;
}

namespace conformance_detail {

const std::string Z = ".conformance.test";
inline std::string u(const std::string &domain) { return "u@" + domain + Z; }
// A local part whose labels make the exists name of trunc.mac (7.3).
inline std::string trunc_labels(int e) {
    return std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') +
           "." + std::string(e, 'e');
}
// The macro rows: sender strong-bad@email.mac (the RFC's own 7.4 examples
// moved to this zone), whose record explains with the text at the HELO name.
inline ConformanceCase mac(const std::string &name, const std::string &text,
                           const std::string &want, const std::string &ip = "192.0.2.3",
                           const std::string &local = "strong-bad") {
    return {name, ip, local + "@email.mac" + Z, text + ".mac" + Z, Identity::kMailFrom, "fail",
            want};
}

}  // namespace conformance_detail

inline const std::vector<ConformanceCase> &conformance_cases() {
    using namespace conformance_detail;
    const Identity M = Identity::kMailFrom;
    const Identity H = Identity::kHelo;
    const std::string D = kDefaultExplanation;
    const std::string e1 = "Mail from this domain is sent by its own servers only.";
    static const std::vector<ConformanceCase> cases = {
        // 4.4: the TXT lookup. RCODE 3 is none (4.3), any other error
        // temperror; 4.5: no "v=spf1" record is none.
        {"lookup_nxdomain_none", "192.0.2.1", u("nx"), "", M, "none"},
        {"lookup_nodata_none", "192.0.2.1", u("nodata"), "", M, "none"},
        {"lookup_no_spf_txt_none", "192.0.2.1", u("txt-only"), "", M, "none"},
        {"lookup_servfail_temperror", "192.0.2.1", u("servfail"), "", M, "temperror"},
        {"lookup_refused_temperror", "192.0.2.1", u("refused"), "", M, "temperror"},
        {"lookup_formerr_temperror", "192.0.2.1", u("formerr"), "", M, "temperror"},
        // 3.1, 4.4: type 99 is never asked; "querying for type TXT only".
        {"lookup_spf_type_only_none", "192.0.2.1", u("type99.sel"), "", M, "none"},
        {"lookup_cname_followed", "192.0.2.1", u("cname.sel"), "", M, "pass"},
        {"lookup_txt_without_strings_none", "192.0.2.1", u("empty-txt.sel"), "", M, "none"},

        // 4.5: selecting the record.
        {"select_two_records_permerror", "192.0.2.1", u("two.sel"), "", M, "permerror"},
        {"select_one_among_other_txt", "192.0.2.1", u("among.sel"), "", M, "pass"},
        // ABNF strings are case-insensitive (RFC 5234 2.3), "v=spf1" too.
        {"select_version_any_case", "192.0.2.1", u("upper.sel"), "", M, "pass"},
        // "terminated by either an SP character or the end of the record";
        // no mechanism matched: neutral (4.7).
        {"select_version_alone_neutral", "192.0.2.1", u("bare.sel"), "", M, "neutral"},
        {"select_spf10_discarded_none", "192.0.2.1", u("spf10.sel"), "", M, "none"},
        {"select_spf10_beside_spf1", "192.0.2.1", u("spf10-and-1.sel"), "", M, "fail", D},
        {"select_version_not_first_none", "192.0.2.1", u("not-first.sel"), "", M, "none"},
        // A TAB is not SP: the version section is not terminated.
        {"select_version_then_tab_none", "192.0.2.1", u("tab.sel"), "", M, "none"},
        // 3.3: strings are "concatenated together without adding spaces".
        {"select_split_inside_term_pass", "192.0.2.1", u("split.sel"), "", M, "pass"},
        {"select_split_inside_term_fail", "192.0.2.2", u("split.sel"), "", M, "fail", D},
        {"select_split_at_space", "192.0.2.1", u("split-space.sel"), "", M, "pass"},
        {"select_split_glued_version_none", "192.0.2.1", u("split-glued.sel"), "", M, "none"},
        {"select_many_strings_pass", "192.0.2.10", u("many-strings.sel"), "", M, "pass"},
        {"select_many_strings_fail", "192.0.2.9", u("many-strings.sel"), "", M, "fail", D},
        // record = version terms *SP; terms = *( 1*SP ( directive / modifier ) ).
        {"select_split_inside_macro", "192.0.2.1", u("split-macro.sel"), "", M, "pass"},
        {"select_trailing_spaces", "192.0.2.1", u("trailing-sp.sel"), "", M, "pass"},
        {"select_runs_of_spaces_fail", "192.0.2.1", u("inner-sp.sel"), "", M, "fail", D},
        {"select_runs_of_spaces_pass", "192.0.2.2", u("inner-sp.sel"), "", M, "pass"},
        // 4.6: a term of non-ASCII bytes is no term of the grammar.
        {"select_version_longer_word_none", "192.0.2.1", u("spf1x.sel"), "", M, "none"},
        {"select_space_before_version_none", "192.0.2.1", u("lead-sp.sel"), "", M, "none"},
        {"select_two_records_any_case_permerror", "192.0.2.1", u("two-cases.sel"), "", M,
         "permerror"},
        {"select_non_ascii_term_permerror", "192.0.2.1", u("non-ascii.sel"), "", M, "permerror"},

        // 4.3: a malformed or single-label domain is none, without a lookup
        // error; a trailing dot is the root's empty label.
        {"domain_empty_label_none", "192.0.2.1", "u@a..pass" + Z, "", M, "none"},
        {"domain_leading_dot_none", "192.0.2.1", "u@.pass" + Z, "", M, "none"},
        {"domain_label_64_none", "192.0.2.1", "u@" + std::string(64, 'a') + Z, "", M, "none"},
        {"domain_label_63_looked_up", "192.0.2.1", "u@" + std::string(63, 'a') + Z, "", M,
         "none"},
        {"domain_over_253_none", "192.0.2.1",
         "u@" + std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') +
             "." + std::string(60, 'd') + Z,
         "", M, "none"},
        {"domain_single_label_none", "192.0.2.1", "u@localhost", "", M, "none"},
        {"domain_trailing_dot_pass", "192.0.2.1", "u@pass" + Z + ".", "", M, "pass"},
        {"domain_helo_single_label_none", "192.0.2.1", "", "nodot", H, "none"},
        {"domain_helo_literal_none", "192.0.2.1", "", "[192.0.2.1]", H, "none"},
        // 2.3: the HELO identity; 2.4: a null reverse-path is postmaster@HELO.
        {"helo_identity_no_record_none", "192.0.2.1", "", "nx" + Z, H, "none"},
        // 7.2: the HELO check's sender is postmaster@HELO for the macros too.
        {"helo_identity_explained_with_s", "192.0.2.1", "", "hexp.mac" + Z, H, "fail",
         "postmaster@hexp.mac" + Z},
        {"domain_any_case", "192.0.2.1", "u@PASS.CONFORMANCE.TEST", "", M, "pass"},
        {"helo_identity_trailing_dot", "192.0.2.1", "", "helo.dom" + Z + ".", H, "pass"},
        {"helo_identity_label_64_none", "192.0.2.1", "", std::string(64, 'h') + Z, H, "none"},
        {"helo_identity_pass", "192.0.2.1", "", "helo.dom" + Z, H, "pass"},
        {"helo_identity_fail", "192.0.2.2", "", "helo.dom" + Z, H, "fail", D},
        {"helo_null_sender_mailfrom", "192.0.2.1", "", "helo.dom" + Z, M, "pass"},

        // 4.6.2, 4.7, 5.1: left to right, first match wins, nothing after
        // all, neutral by default.
        {"order_first_match", "192.0.2.1", u("first.ord"), "", M, "fail", D},
        {"order_after_all_ignored", "192.0.2.1", u("after-all.ord"), "", M, "fail", D},
        {"order_qualifier_question", "192.0.2.1", u("qual.ord"), "", M, "neutral"},
        {"order_qualifier_tilde", "192.0.2.2", u("qual.ord"), "", M, "softfail"},
        {"order_qualifier_plus", "192.0.2.3", u("qual.ord"), "", M, "pass"},
        {"order_default_neutral", "192.0.2.1", u("default.ord"), "", M, "neutral"},
        // 4.6.1: names are case-insensitive.
        {"order_mechanism_names_any_case", "192.0.2.1", u("upper-mech.ord"), "", M, "fail", D},
        {"order_unknown_mechanism_permerror", "192.0.2.1", u("unknown-mech.ord"), "", M,
         "permerror"},
        // 6: unknown modifiers ignored "no matter where, or how often".
        {"modifier_unknown_ignored", "192.0.2.1", u("unknown-mod.ord"), "", M, "pass"},
        {"modifier_unknown_twice_ignored", "192.0.2.1", u("unknown-mod-twice.ord"), "", M, "fail",
         D},
        {"modifier_unknown_first_ignored", "192.0.2.1", u("unknown-mod-first.ord"), "", M,
         "softfail"},
        // name = ALPHA *( ALPHA / DIGIT / "-" / "_" / "." ).
        // unknown-modifier = name "=" macro-string: its value is parsed too.
        {"modifier_unknown_bad_macro_permerror", "192.0.2.1", u("bad-macro-mod.ord"), "", M,
         "permerror"},
        // "v" is a name like any other after the version.
        {"modifier_named_v_ignored", "192.0.2.1", u("v-mod.ord"), "", M, "pass"},
        {"modifier_unknown_empty_value", "192.0.2.1", u("empty-mod.ord"), "", M, "pass"},
        {"modifier_exp_twice_any_case_permerror", "192.0.2.1", u("exp-case-twice.ord"), "", M,
         "permerror"},
        {"modifier_name_digit_first_permerror", "192.0.2.1", u("bad-mod-name.ord"), "", M,
         "permerror"},
        // 6: "MUST NOT appear in a record more than once each".
        {"modifier_redirect_twice_permerror", "192.0.2.1", u("redir-twice.ord"), "", M,
         "permerror"},
        {"modifier_exp_twice_permerror", "192.0.2.1", u("exp-twice.ord"), "", M, "permerror"},
        // 6.1: redirect when no mechanism matched.
        {"redirect_used", "192.0.2.1", u("redir.ord"), "", M, "pass"},
        {"redirect_name_any_case", "192.0.2.1", u("redir-upper.ord"), "", M, "pass"},
        {"redirect_ignored_beside_all", "192.0.2.1", u("redir-all.ord"), "", M, "neutral"},
        {"redirect_ignored_before_all", "192.0.2.1", u("redir-all-after.ord"), "", M, "fail", D},
        {"redirect_not_used_after_match", "192.0.2.1", u("redir-match.ord"), "", M, "fail", D},
        {"redirect_after_mechanisms_match", "192.0.2.1", u("mod-last.ord"), "", M, "pass"},
        {"redirect_after_mechanisms_no_match", "192.0.2.2", u("mod-last.ord"), "", M, "fail", D},
        // "an all mechanism anywhere in the record": the record holding the
        // redirect, not the records it includes; nor a modifier's value.
        {"redirect_used_beside_included_all", "192.0.2.1", u("inc-all.ord"), "", M, "pass"},
        {"redirect_used_beside_all_as_value", "192.0.2.1", u("mod-all.ord"), "", M, "pass"},
        {"redirect_chain", "192.0.2.1", u("redir-chain.ord"), "", M, "softfail"},
        // "if no SPF record is found, or if the <target-name> is malformed,
        // the result is a permerror rather than none".
        {"redirect_nxdomain_permerror", "192.0.2.1", u("redir-nx.ord"), "", M, "permerror"},
        {"redirect_no_record_permerror", "192.0.2.1", u("redir-norec.ord"), "", M, "permerror"},
        {"redirect_nodata_permerror", "192.0.2.1", u("redir-nodata.ord"), "", M, "permerror"},
        {"redirect_malformed_target_permerror", "192.0.2.1", "a..b@redir-bad-name.ord" + Z, "",
         M, "permerror"},
        {"redirect_temperror", "192.0.2.1", u("redir-servfail.ord"), "", M, "temperror"},
        {"redirect_to_bad_record_permerror", "192.0.2.1", u("redir-syntax.ord"), "", M,
         "permerror"},
        {"redirect_to_version_alone_neutral", "192.0.2.1", u("redir-bare.ord"), "", M,
         "neutral"},
        {"redirect_loop_permerror", "192.0.2.1", u("redir-loop.ord"), "", M, "permerror"},
        {"redirect_empty_permerror", "192.0.2.1", u("redir-empty.ord"), "", M, "permerror"},
        // 6.2: redirect takes the target's exp, never the original's;
        // include never takes the included record's.
        {"redirect_explained_by_target", "192.0.2.1", u("redir-exp.ord"), "", M, "fail",
         "second explanation"},
        {"redirect_original_exp_unused", "192.0.2.1", u("redir-exp-none.ord"), "", M, "fail", D},
        {"include_inner_exp_unused", "192.0.2.1", u("inc-exp.ord"), "", M, "fail", D},
        {"include_outer_exp_used", "192.0.2.1", u("inc-exp-outer.ord"), "", M, "fail", e1},

        // 5.2: include and its table.
        {"include_pass_matches", "192.0.2.1", u("pass.inc"), "", M, "pass"},
        {"include_fail_no_match", "192.0.2.1", u("fail.inc"), "", M, "softfail"},
        {"include_softfail_no_match", "192.0.2.1", u("softfail.inc"), "", M, "neutral"},
        {"include_neutral_no_match", "192.0.2.1", u("neutral.inc"), "", M, "fail", D},
        {"include_default_neutral_no_match", "192.0.2.1", u("default.inc"), "", M, "fail", D},
        {"include_temperror", "192.0.2.1", u("temperror.inc"), "", M, "temperror"},
        {"include_permerror", "192.0.2.1", u("permerror.inc"), "", M, "permerror"},
        {"include_none_nxdomain_permerror", "192.0.2.1", u("none-nx.inc"), "", M, "permerror"},
        {"include_none_no_record_permerror", "192.0.2.1", u("none-norec.inc"), "", M,
         "permerror"},
        {"include_qualifier_minus", "192.0.2.1", u("minus.inc"), "", M, "fail", D},
        {"include_qualifier_tilde", "192.0.2.1", u("tilde.inc"), "", M, "softfail"},
        {"include_target_redirects", "192.0.2.1", u("redir-inside.inc"), "", M, "pass"},
        {"include_empty_permerror", "192.0.2.1", u("empty.inc"), "", M, "permerror"},
        {"include_without_domain_permerror", "192.0.2.1", u("bare.inc"), "", M, "permerror"},
        // include = "include" ":" domain-spec: "/24" ends no toplabel.
        {"include_cidr_permerror", "192.0.2.1", u("cidr.inc"), "", M, "permerror"},
        // 4.6.4: a loop runs into the 10-term limit.
        {"include_loop_permerror", "192.0.2.1", u("loop.inc"), "", M, "permerror"},
        {"include_trailing_dot", "192.0.2.1", u("dot.inc"), "", M, "pass"},
        {"include_target_redirects_to_none_permerror", "192.0.2.1", u("redir-nx-inside.inc"), "",
         M, "permerror"},
        {"include_after_match_unused", "192.0.2.1", u("match-first.inc"), "", M, "pass"},

        // 5.3: a, with A or AAAA as the client is IPv4 or IPv6, and the
        // dual CIDR length (5.6).
        {"a_match", "192.0.2.1", u("a.a"), "", M, "pass"},
        {"a_no_match", "192.0.2.2", u("a.a"), "", M, "fail", D},
        {"a_match_ipv6", "2001:db8::1", u("a.a"), "", M, "pass"},
        {"a_target_domain", "192.0.2.3", u("target.a"), "", M, "pass"},
        {"a_cidr4", "192.0.2.200", u("cidr4.a"), "", M, "pass"},
        {"a_cidr4_outside", "192.0.3.2", u("cidr4.a"), "", M, "fail", D},
        {"a_dual_cidr_v4_in", "192.0.2.66", u("dual.a"), "", M, "pass"},
        {"a_dual_cidr_v4_out", "192.0.2.68", u("dual.a"), "", M, "fail", D},
        {"a_dual_cidr_v6_in", "2001:db8:1::ffff", u("dual.a"), "", M, "pass"},
        {"a_dual_cidr_v6_out", "2001:db8:2::1", u("dual.a"), "", M, "fail", D},
        // No ip4-cidr-length: "/32" (5.6).
        {"a_cidr6_only_v4_exact", "192.0.2.64", u("cidr6.a"), "", M, "pass"},
        {"a_cidr6_only_v4_other", "192.0.2.65", u("cidr6.a"), "", M, "fail", D},
        {"a_cidr6_only_v6", "2001:db8:1::abcd", u("cidr6.a"), "", M, "pass"},
        {"a_cidr4_only_v6_exact", "2001:db8:1::1", u("cidr4.a"), "", M, "fail", D},
        {"a_cidr4_zero", "203.0.113.77", u("zero.a"), "", M, "pass"},
        {"a_cidr6_zero", "2001:db8:ffff::1", u("zero6.a"), "", M, "pass"},
        {"a_cidr_full_lengths", "192.0.2.2", u("c32.a"), "", M, "pass"},
        {"a_ipv6_client_no_aaaa", "2001:db8::1", u("only-a.a"), "", M, "fail", D},
        {"a_cidr_33_permerror", "192.0.2.1", u("c33.a"), "", M, "permerror"},
        {"a_cidr_leading_zero_permerror", "192.0.2.1", u("c01.a"), "", M, "permerror"},
        {"a_cidr6_129_permerror", "192.0.2.1", u("c129.a"), "", M, "permerror"},
        // 5: an error other than RCODE 3 makes the check temperror; RCODE 3
        // is zero answers.
        {"a_servfail_temperror", "192.0.2.1", u("servfail.a"), "", M, "temperror"},
        {"a_nxdomain_no_match", "192.0.2.1", u("nx.a"), "", M, "fail", D},
        // 7.1: domain-end = ( "." toplabel [ "." ] ) / macro-expand.
        {"a_single_label_permerror", "192.0.2.1", u("no-dot.a"), "", M, "permerror"},
        {"a_numeric_toplabel_permerror", "192.0.2.1", u("digits.a"), "", M, "permerror"},
        {"a_trailing_dot", "192.0.2.2", u("dot-end.a"), "", M, "pass"},
        {"a_empty_domain_permerror", "192.0.2.1", u("empty.a"), "", M, "permerror"},
        // 5: "clients on IPv4-mapped IPv6 addresses" are IPv4 clients: A
        // records, ip4, never ip6.
        {"mapped_client_a", "::ffff:192.0.2.1", u("a.a"), "", M, "pass"},
        {"mapped_client_ip4", "::ffff:192.0.2.1", u("exact.ip"), "", M, "pass"},
        {"mapped_client_not_ip6", "::ffff:192.0.2.1", u("v4in6.ip"), "", M, "fail", D},
        mac("mapped_client_macro_i", "i", "192.0.2.3", "::ffff:192.0.2.3"),
        mac("mapped_client_macro_v", "v", "in-addr", "::ffff:192.0.2.3"),

        // 5.4: mx.
        {"mx_second_host", "192.0.2.20", u("mx.mx"), "", M, "pass"},
        {"mx_first_host", "198.51.100.20", u("mx.mx"), "", M, "pass"},
        {"mx_ipv6", "2001:db8::20", u("mx.mx"), "", M, "pass"},
        {"mx_no_match", "192.0.2.21", u("mx.mx"), "", M, "fail", D},
        // "MUST NOT apply the implicit MX rules".
        {"mx_no_implicit_mx", "192.0.2.21", u("implicit.mx"), "", M, "fail", D},
        {"mx_name_without_address", "192.0.2.1", u("noaddr.mx"), "", M, "fail", D},
        {"mx_dual_cidr_v4", "192.0.2.99", u("cidr.mx"), "", M, "pass"},
        {"mx_dual_cidr_v6", "2001:db8::abcd", u("cidr.mx"), "", M, "pass"},
        {"mx_servfail_temperror", "192.0.2.1", u("servfail.mx"), "", M, "temperror"},
        {"mx_address_servfail_temperror", "192.0.2.1", u("addr-servfail.mx"), "", M,
         "temperror"},
        // 4.6.4: at most 10 MX names, more is permerror.
        {"mx_ten_names", "192.0.2.20", u("ten.mx"), "", M, "pass"},
        {"mx_eleven_names_permerror", "192.0.2.1", u("eleven.mx"), "", M, "permerror"},

        // 5.5: ptr.
        {"ptr_validated_in_domain", "192.0.2.150", u("ptr.ptr"), "", M, "pass"},
        {"ptr_default_domain", "192.0.2.150", u("ptr"), "", M, "pass"},
        {"ptr_other_domain", "192.0.2.150", u("other.ptr"), "", M, "fail", D},
        // "mail.bad-example.com" is not within "example.com".
        {"ptr_suffix_is_not_subdomain", "192.0.2.150", u("xptr.ptr"), "", M, "fail", D},
        {"ptr_not_validated", "192.0.2.151", u("ptr.ptr"), "", M, "fail", D},
        {"ptr_address_error_skipped", "192.0.2.152", u("ptr.ptr"), "", M, "pass"},
        {"ptr_lookup_error_no_match", "192.0.2.153", u("ptr.ptr"), "", M, "fail", D},
        {"ptr_domain_any_case", "192.0.2.150", u("case.ptr"), "", M, "pass"},
        {"ptr_ipv6", "2001:db8:7208::50", u("ptr.ptr"), "", M, "pass"},
        {"ptr_tenth_name_used", "192.0.2.154", u("ptr.ptr"), "", M, "pass"},
        {"ptr_eleventh_name_ignored", "192.0.2.155", u("ptr.ptr"), "", M, "fail", D},
        {"ptr_cidr_permerror", "192.0.2.150", u("cidr.ptr"), "", M, "permerror"},

        // 5.6: ip4 and ip6.
        {"ip4_exact", "192.0.2.1", u("exact.ip"), "", M, "pass"},
        {"ip4_exact_other", "192.0.2.2", u("exact.ip"), "", M, "fail", D},
        {"ip4_network", "192.0.2.200", u("net.ip"), "", M, "pass"},
        {"ip4_network_outside", "198.51.100.1", u("net.ip"), "", M, "fail", D},
        {"ip4_zero_length", "203.0.113.1", u("zero.ip"), "", M, "pass"},
        {"ip4_not_ipv6_client", "2001:db8::1", u("v6in4.ip"), "", M, "fail", D},
        {"ip4_cidr_33_permerror", "192.0.2.1", u("c33.ip"), "", M, "permerror"},
        {"ip4_cidr_leading_zero_permerror", "192.0.2.1", u("c024.ip"), "", M, "permerror"},
        {"ip4_qnum_leading_zero_permerror", "192.0.2.1", u("lead0.ip"), "", M, "permerror"},
        {"ip4_three_parts_permerror", "192.0.2.1", u("short.ip"), "", M, "permerror"},
        {"ip4_qnum_256_permerror", "192.0.2.1", u("big.ip"), "", M, "permerror"},
        {"ip4_empty_permerror", "192.0.2.1", u("empty4.ip"), "", M, "permerror"},
        {"ip6_network", "2001:db8:abcd::1", u("v6.ip"), "", M, "pass"},
        {"ip6_network_outside", "2001:db9::1", u("v6.ip"), "", M, "fail", D},
        {"ip6_exact_upper_hex", "2001:db8::1", u("v6exact.ip"), "", M, "pass"},
        {"ip6_not_ipv4_client", "192.0.2.1", u("v6exact.ip"), "", M, "fail", D},
        {"ip6_zero_length", "2001:db8::5", u("v6zero.ip"), "", M, "pass"},
        {"ip6_zero_not_ipv4_client", "192.0.2.1", u("v6zero.ip"), "", M, "fail", D},
        {"ip6_cidr_129_permerror", "2001:db8::1", u("v6c129.ip"), "", M, "permerror"},
        {"ip6_cidr_leading_zero_permerror", "2001:db8::1", u("v6c064.ip"), "", M, "permerror"},
        // ip6-network as RFC 4291 2.2, also with the dotted IPv4 tail.
        {"ip6_dotted_tail", "2001:db8::c000:201", u("v6v4.ip"), "", M, "pass"},
        {"ip6_three_colons_permerror", "2001:db8::1", u("v6colons.ip"), "", M, "permerror"},
        {"ip4_empty_cidr_permerror", "192.0.2.1", u("slash.ip"), "", M, "permerror"},
        {"ip4_dual_cidr_permerror", "192.0.2.1", u("dual.ip"), "", M, "permerror"},
        {"ip6_bad_address_permerror", "2001:db8::1", u("v6bad.ip"), "", M, "permerror"},

        // 5.7: exists asks for A, also for an IPv6 client.
        {"exists_match", "192.0.2.1", u("exists.ex"), "", M, "pass"},
        {"exists_no_match", "192.0.2.2", u("exists.ex"), "", M, "fail", D},
        {"exists_a_for_ipv6_client", "2001:db8::1", u("v6.ex"), "", M, "pass"},
        {"exists_aaaa_never_asked", "2001:db8::2", u("aaaa.ex"), "", M, "fail", D},
        {"exists_trailing_dot", "192.0.2.1", u("dot.ex"), "", M, "pass"},
        {"exists_cidr_permerror", "192.0.2.1", u("cidr.ex"), "", M, "permerror"},
        {"exists_empty_permerror", "192.0.2.1", u("empty.ex"), "", M, "permerror"},
        {"exists_without_domain_permerror", "192.0.2.1", u("bare.ex"), "", M, "permerror"},
        {"exists_servfail_temperror", "192.0.2.1", u("servfail.ex"), "", M, "temperror"},

        // 4.6.4: 10 DNS terms (include, a, mx, ptr, exists, redirect) over
        // the whole check; all, ip4, ip6 and exp are free; void lookups
        // (NXDOMAIN or no answer) at most 2.
        {"limit_ten_terms", "192.0.2.1", u("ten.lim"), "", M, "pass"},
        {"limit_eleven_terms_permerror", "192.0.2.1", u("eleven.lim"), "", M, "permerror"},
        {"limit_unreached_term_uncounted", "192.0.2.1", u("unreached.lim"), "", M, "pass"},
        {"limit_ip_all_exp_free", "192.0.2.1", u("free.lim"), "", M, "fail", e1},
        {"limit_ten_mixed_terms", "192.0.2.150", u("mixed10.lim"), "", M, "pass"},
        {"limit_eleven_mixed_terms_permerror", "192.0.2.150", u("mixed11.lim"), "", M,
         "permerror"},
        {"limit_ten_over_include", "192.0.2.1", u("inc10.lim"), "", M, "pass"},
        {"limit_eleven_over_include_permerror", "192.0.2.1", u("inc11.lim"), "", M, "permerror"},
        {"limit_ten_with_redirect", "192.0.2.1", u("redir10.lim"), "", M, "pass"},
        {"limit_eleven_over_redirect_permerror", "192.0.2.1", u("redir11.lim"), "", M,
         "permerror"},
        {"void_two", "192.0.2.1", u("void2.lim"), "", M, "pass"},
        {"void_three_nxdomain_permerror", "192.0.2.1", u("void3.lim"), "", M, "permerror"},
        {"void_three_nodata_permerror", "192.0.2.1", u("void3-nodata.lim"), "", M, "permerror"},
        {"void_three_mixed_permerror", "192.0.2.1", u("void3-mixed.lim"), "", M, "permerror"},
        // An empty answer is void too: AAAA of names with A only.
        {"void_three_aaaa_for_ipv6_permerror", "2001:db8::1", u("v6void.lim"), "", M,
         "permerror"},
        // Counted over the whole check, like the terms.
        {"void_counted_over_include_permerror", "192.0.2.1", u("void-inc.lim"), "", M,
         "permerror"},
        {"void_exp_lookup_uncounted", "192.0.2.1", u("void-exp.lim"), "", M, "fail", D},

        // 7.2, 7.3, 7.4: each macro letter, read back as an explanation.
        mac("macro_s", "s", "strong-bad@email.mac" + Z),
        mac("macro_o", "o", "email.mac" + Z),
        mac("macro_d", "d", "email.mac" + Z),
        mac("macro_d4_all_parts", "d4", "email.mac" + Z),
        mac("macro_d5_more_than_parts", "d5", "email.mac" + Z),
        mac("macro_d3", "d3", "mac" + Z),
        mac("macro_d2", "d2", "conformance.test"),
        mac("macro_d1", "d1", "test"),
        mac("macro_dr", "dr", "test.conformance.mac.email"),
        mac("macro_d2r", "d2r", "mac.email"),
        // 7.3: "Implementations MUST support at least a value of 127".
        mac("macro_d127", "d127", "email.mac" + Z),
        mac("macro_l", "l", "strong-bad"),
        mac("macro_l_dash", "l-", "strong.bad"),
        mac("macro_lr", "lr", "strong-bad"),
        mac("macro_lr_dash", "lr-", "bad.strong"),
        mac("macro_l1r_dash", "l1r-", "strong"),
        mac("macro_i", "i", "192.0.2.3"),
        mac("macro_i2r", "i2r", "0.192"),
        mac("macro_ir_v", "ir-v", "3.2.0.192.in-addr._spf.conformance.test"),
        mac("macro_lr_ir_v", "lr-ir", "bad.strong.lp.3.2.0.192.in-addr._spf.conformance.test"),
        mac("macro_c", "c", "192.0.2.3"),
        mac("macro_v", "v", "in-addr"),
        mac("macro_h", "h", "h.mac" + Z),
        mac("macro_r", "r", kReceiverHostExplanation),
        mac("macro_t", "t", kTimeExplanation),
        mac("macro_p", "p", "mx.mac" + Z),
        mac("macro_p_unknown", "p", "unknown", "192.0.2.4"),
        // p: any validated name; "unknown" when none validates.
        mac("macro_p_other_domain", "p", "host.ptr" + Z, "192.0.2.150"),
        mac("macro_p_not_validated", "p", "unknown", "192.0.2.151"),
        mac("macro_ipv6_i", "i", "2.0.0.1.0.d.b.8.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.c.b.0.1",
            "2001:db8::cb01"),
        mac("macro_ipv6_ir_v", "ir-v",
            "1.0.b.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6._spf."
            "conformance.test",
            "2001:db8::cb01"),
        mac("macro_ipv6_v", "v", "ip6", "2001:db8::cb01"),
        mac("macro_ipv6_c", "c", kClientExplanation, "2001:db8::cb01"),
        mac("macro_ipv6_p_unknown", "p", "unknown", "2001:db8::cb01"),
        // Uppercase: expanded, then escaped outside RFC 3986's unreserved
        // set (ALPHA DIGIT "-" "." "_" "~"), upper-case hex.
        mac("macro_upper_s", "upper-s", "strong-bad%40email.mac" + Z),
        mac("macro_upper_l", "upper-l", "a%2Bb%3Dc~d_e.f", "192.0.2.3", "a+b=c~d_e.f"),
        mac("macro_upper_transformed", "upper-tr", "b%3Dc~d_e.f.a", "192.0.2.3", "a+b=c~d_e.f"),
        mac("macro_upper_reserved", "reserved", "a%21%23%24%26%2A%27b", "192.0.2.3", "a!#$&*'b"),
        mac("macro_upper_percent_slash", "reserved", "x%25y%2Fz%3F", "192.0.2.3", "x%y/z?"),
        mac("macro_upper_utf8_bytes", "reserved", "caf%C3%A9", "192.0.2.3", "caf\xc3\xa9"),
        mac("macro_escapes", "escapes", "a%b c%20d"),
        // Parts split on any delimiter given, joined with ".".
        mac("macro_delimiters", "delims",
            "p1.p2.p3.p4.p5.p6|p5.p6.p4.p3.p2.p1|p1|p2+p3_p4=p5.p6.p1", "192.0.2.3",
            "p1-p2+p3_p4=p5.p6"),
        mac("macro_comma_slash", "commas", "x.y.z|y/z.x", "192.0.2.3", "x,y/z"),
        mac("macro_empty_parts_kept", "empty-parts", "a..b", "192.0.2.3", "a--b"),
        // A syntax error in the explanation: "as if no exp modifier".
        mac("macro_digit_zero_no_exp", "d0", D),
        mac("macro_lone_percent_no_exp", "bad-pct", D),
        mac("macro_unknown_letter_no_exp", "bad-letter", D),
        mac("macro_text", "text", "192.0.2.3 is not one of email.mac" + Z +
                                      "'s designated mail servers."),
        // Macros in mechanisms. 4.3: no local part is "postmaster".
        {"macro_no_local_part_postmaster", "192.0.2.1", "lp.mac" + Z, "", M, "pass"},
        {"macro_helo_identity_parts", "192.0.2.1", "", "helo.mac" + Z, H, "pass"},
        // 4.1, 7.3: d is the domain being checked, o stays the sender's.
        {"macro_d_inside_include", "192.0.2.1", u("inc-d.mac"), "", M, "pass"},
        {"macro_d_after_redirect", "192.0.2.1", u("redir-d.mac"), "", M, "pass"},
        {"macro_p_in_mechanism", "192.0.2.3", u("p-mech.mac"), "", M, "pass"},
        // 7.3: "A '%' character not followed by a '{', '%', '-', or '_'
        // character is a syntax error".
        {"macro_percent_paren_permerror", "192.0.2.1", u("pct-paren.mac"), "", M, "permerror"},
        {"macro_percent_x_permerror", "192.0.2.1", u("pct-x.mac"), "", M, "permerror"},
        {"macro_percent_at_end_permerror", "192.0.2.1", u("pct-end.mac"), "", M, "permerror"},
        {"macro_unclosed_permerror", "192.0.2.1", u("unclosed.mac"), "", M, "permerror"},
        {"macro_unknown_letter_permerror", "192.0.2.1", u("letter.mac"), "", M, "permerror"},
        {"macro_digit_zero_permerror", "192.0.2.1", u("d0-mech.mac"), "", M, "permerror"},
        // 7.2: c, r and t "only in exp text".
        {"macro_c_in_mechanism_permerror", "192.0.2.1", u("c-mech.mac"), "", M, "permerror"},
        {"macro_r_in_mechanism_permerror", "192.0.2.1", u("r-mech.mac"), "", M, "permerror"},
        {"macro_t_in_mechanism_permerror", "192.0.2.1", u("t-mech.mac"), "", M, "permerror"},
        // 7.3: over 253 characters, whole labels go from the left.
        {"macro_long_name_cut_at_label", "192.0.2.1",
         "aaaa." + trunc_labels(36) + "@trunc.mac" + Z, "", M, "pass"},
        {"macro_253_characters_kept", "192.0.2.1", trunc_labels(37) + "@trunc.mac" + Z, "", M,
         "pass"},

        // 6.2: explanations.
        {"exp_on_fail", "192.0.2.1", u("fail.exp"), "", M, "fail", e1},
        {"exp_on_mechanism_fail", "192.0.2.1", u("mech-fail.exp"), "", M, "fail", e1},
        {"exp_strings_concatenated", "192.0.2.1", u("strings.exp"), "", M, "fail",
         "part one part two,glued"},
        {"exp_text_expanded", "192.0.2.1", u("macro.exp"), "", M, "fail",
         "192.0.2.1 is not one of macro.exp" + Z + "'s designated mail servers."},
        {"exp_strings_joined_inside_macro", "192.0.2.1", u("split-macro.exp"), "", M, "fail",
         "from split-macro.exp" + Z},
        {"exp_record_like_text", "192.0.2.1", u("spf-like.exp"), "", M, "fail", "v=spf1 +all"},
        {"exp_on_include_match", "192.0.2.1", u("inc-match.exp"), "", M, "fail", e1},
        {"exp_not_on_softfail", "192.0.2.1", u("softfail.exp"), "", M, "softfail"},
        {"exp_not_on_neutral", "192.0.2.1", u("neutral.exp"), "", M, "neutral"},
        {"exp_not_on_pass", "192.0.2.1", u("pass.exp"), "", M, "pass"},
        {"exp_nxdomain_default", "192.0.2.1", u("nx.exp"), "", M, "fail", D},
        {"exp_servfail_default", "192.0.2.1", u("servfail.exp"), "", M, "fail", D},
        {"exp_nodata_default", "192.0.2.1", u("nodata.exp"), "", M, "fail", D},
        {"exp_two_records_default", "192.0.2.1", u("two.exp"), "", M, "fail", D},
        {"exp_syntax_error_default", "192.0.2.1", u("syntax.exp"), "", M, "fail", D},
        // explain-string = *( macro-string / SP ): visible US-ASCII only.
        {"exp_non_ascii_default", "192.0.2.1", u("non-ascii.exp"), "", M, "fail", D},
        {"exp_tab_default", "192.0.2.1", u("tab.exp"), "", M, "fail", D},
        {"exp_unclosed_macro_default", "192.0.2.1", u("unclosed.exp"), "", M, "fail", D},

        // 4.6: "if there are any syntax errors anywhere in the record",
        // permerror, even where an earlier term would match.
        {"syntax_late_ip4", "192.0.2.1", u("late-ip4.syn"), "", M, "permerror"},
        {"syntax_late_unknown_mechanism", "192.0.2.1", u("late-mech.syn"), "", M, "permerror"},
        {"syntax_late_empty_exp", "192.0.2.1", u("late-exp.syn"), "", M, "permerror"},
        {"syntax_lone_qualifier", "192.0.2.1", u("lone-qual.syn"), "", M, "permerror"},
        {"syntax_two_qualifiers", "192.0.2.1", u("two-qual.syn"), "", M, "permerror"},
        {"syntax_late_bad_macro", "192.0.2.1", u("macro.syn"), "", M, "permerror"},
        {"syntax_late_ip6_cidr", "192.0.2.1", u("ip6.syn"), "", M, "permerror"},
        {"syntax_all_with_cidr", "192.0.2.1", u("all-cidr.syn"), "", M, "permerror"},
        {"syntax_ptr_with_cidr", "192.0.2.1", u("ptr-cidr.syn"), "", M, "permerror"},
        {"syntax_late_single_label", "192.0.2.1", u("no-dot.syn"), "", M, "permerror"},
        {"syntax_modifier_without_name", "192.0.2.1", u("no-name.syn"), "", M, "permerror"},
        {"syntax_late_empty_exists", "192.0.2.1", u("exists.syn"), "", M, "permerror"},
        {"syntax_late_bare_include", "192.0.2.1", u("include-colon.syn"), "", M, "permerror"},
        {"syntax_late_bare_ip4", "192.0.2.1", u("ip4-colon.syn"), "", M, "permerror"},
        // record = version terms *SP: a TAB is no separator.
        {"syntax_trailing_tab", "192.0.2.1", u("trailing-tab.syn"), "", M, "permerror"},
        {"syntax_ip4_with_port", "192.0.2.1", u("port.syn"), "", M, "permerror"},
        {"syntax_a_cidr_without_domain", "192.0.2.1", u("a-cidr-only.syn"), "", M, "permerror"},
        {"syntax_a_empty_ip6_cidr", "192.0.2.1", u("a-empty6.syn"), "", M, "permerror"},
        {"syntax_redirect_with_cidr", "192.0.2.1", u("redir-cidr.syn"), "", M, "permerror"},
        {"syntax_exp_single_label", "192.0.2.1", u("exp-no-dot.syn"), "", M, "permerror"},
        {"syntax_late_empty_cidr", "192.0.2.1", u("mx-cidr.syn"), "", M, "permerror"},

        // 7.3 and RFC 2181 11: an expanded target of any octets is looked
        // up as it is, "%", blanks, "\\" and UTF-8 bytes included; only a
        // name DNS cannot carry is not (4.8: the term does not match).
        {"target_percent_and_blanks_matched", "192.0.2.1", u("pct.name"), "", M, "pass"},
        {"target_backslash_matched", "192.0.2.1", u("slash.name"), "", M, "pass"},
        {"target_utf8_local_part_matched", "192.0.2.1", "caf\xc3\xa9@utf8.name" + Z, "", M,
         "pass"},
        // Two void lookups come first: a third one (a target that was
        // asked for) is permerror, one never asked leaves the fail.
        {"target_label_63_looked_up", "192.0.2.1", std::string(63, 'x') + "@refuse.name" + Z, "",
         M, "permerror"},
        {"target_label_64_not_looked_up", "192.0.2.1", std::string(64, 'x') + "@refuse.name" + Z,
         "", M, "fail", D},
        {"target_empty_label_not_looked_up", "192.0.2.1", "a..b@refuse.name" + Z, "", M, "fail",
         D},

        // RFC 8616 3, 4: an internationalized identity is checked, and
        // expanded, by its A-labels (IDNA2008, UTS #46 non-transitional).
        {"idn_sender_by_a_labels", "192.0.2.1", "u@b\xc3\xbc" "cher.idn" + Z, "", M, "pass",
},
        {"idn_helo_by_a_labels", "192.0.2.1", "", "b\xc3\xbc" "cher.idn" + Z, H, "pass",
},
        {"idn_macros_expand_a_labels", "192.0.2.2", "u@b\xc3\xbc" "cher.idn" + Z,
         "mail.b\xc3\xbc" "cher.idn" + Z, M, "fail",
         "xn--bcher-kva.idn" + Z + " mail.xn--bcher-kva.idn" + Z},
        // The sharp s (U+00DF) stays itself (transitional processing made it "ss").
        {"idn_sharp_s_kept", "192.0.2.1", "u@stra\xc3\x9f" "e.idn" + Z, "", M, "pass",
},
        // RFC 6532: a UTF-8 local part stays UTF-8 in the headers.
        {"idn_utf8_local_part_in_headers", "192.0.2.1", "j\xc3\xb6rg@b\xc3\xbc" "cher.idn" + Z,
         "", M, "pass"},
        // A label that is no valid IDNA ("-" first) makes no domain.
        {"idn_invalid_label_none", "192.0.2.1", "u@-b\xc3\xbc.idn" + Z, "", M, "none"},
        {"idn_invalid_helo_none", "192.0.2.1", "", "-b\xc3\xbc.idn" + Z, H, "none"},
    };
    return cases;
}

// What differs between a row and what a check gave: empty when they agree.
inline std::string conformance_mismatch(const ConformanceCase &c, const std::string &result,
                                        const std::string &explanation, const RunFacts &f) {
    std::string out;
    if (result != c.result) out += "result " + result + ", want " + c.result + "; ";
    const std::string &want = c.explanation;
    if (c.result != "fail") {
        // 6.2: only a fail is explained.
        if (!explanation.empty()) out += "explanation \"" + explanation + "\", want none; ";
        return out;
    }
    bool ok = true;
    if (want == kAnyExplanation) {
        ok = true;
    } else if (want == kDefaultExplanation) {
        ok = explanation == f.default_explanation;
    } else if (want == kReceiverHostExplanation) {
        ok = explanation == f.receiver;
    } else if (want == kTimeExplanation) {
        char *end = nullptr;
        long long t = explanation.empty() ? -1 : strtoll(explanation.c_str(), &end, 10);
        ok = end != nullptr && *end == '\0' && t >= f.t0 && t <= f.t1 &&
             isdigit(static_cast<unsigned char>(explanation[0]));
    } else if (want == kClientExplanation) {
        unsigned char got[16], client[16];
        ok = inet_pton(AF_INET6, explanation.c_str(), got) == 1 &&
             inet_pton(AF_INET6, c.ip.c_str(), client) == 1 && memcmp(got, client, 16) == 0;
    } else {
        ok = explanation == want;
    }
    if (!ok) {
        std::string shown = want == kDefaultExplanation    ? f.default_explanation
                            : want == kReceiverHostExplanation ? f.receiver
                                                             : want;
        out += "explanation \"" + explanation + "\", want \"" + shown + "\"; ";
    }
    return out;
}

// The sender a row checks (2.4; 4.3: postmaster when there is no local
// part).
// The HELO name as the check takes it and the headers carry it: an
// internationalized name of the table by its A-labels (RFC 8616 3, 4).
inline std::string checked_helo(const ConformanceCase &c) {
    static const std::map<std::string, std::string> kALabels = {
        {"b\xc3\xbc" "cher.idn.conformance.test", "xn--bcher-kva.idn.conformance.test"},
        {"mail.b\xc3\xbc" "cher.idn.conformance.test", "mail.xn--bcher-kva.idn.conformance.test"},
        {"stra\xc3\x9f" "e.idn.conformance.test", "xn--strae-oqa.idn.conformance.test"},
    };
    auto it = kALabels.find(c.helo);
    return it == kALabels.end() ? c.helo : it->second;
}

inline std::string checked_sender(const ConformanceCase &c) {
    if (c.identity == Identity::kHelo || c.sender.empty()) return "postmaster@" + checked_helo(c);
    const size_t at = c.sender.rfind('@');
    const bool local = at != std::string::npos && at != 0;
    ConformanceCase domain = c;
    domain.helo = local ? c.sender.substr(at + 1) : c.sender.substr(at == 0 ? 1 : 0);
    return (local ? c.sender.substr(0, at) : "postmaster") + "@" + checked_helo(domain);
}

namespace conformance_detail {

// RFC 5322 3.2.3 atext, with the UTF-8 bytes RFC 6532 3.2 adds.
inline bool is_atext(unsigned char ch) {
    return isalnum(ch) || ch >= 0x80 ||
           (ch != 0 && strchr("!#$%&'*+-/=?^_`{|}~", ch) != nullptr);
}

// One RFC 5322 comment at text[i] ("(" ... ")", nested, quoted-pairs);
// moves i past it, false when it does not close.
inline bool skip_comment(const std::string &text, size_t &i) {
    int depth = 0;
    for (; i < text.size(); i++) {
        char ch = text[i];
        if (ch == '\\') {
            if (++i == text.size()) return false;
        } else if (ch == '(') {
            depth++;
        } else if (ch == ')') {
            if (--depth == 0) {
                i++;
                return true;
            }
        }
    }
    return false;
}

}  // namespace conformance_detail

// Checks a Received-SPF value (after "Received-SPF: ") against RFC 7208
// 9.1: result, comment, key-value-list of dot-atoms and quoted-strings,
// the keys that let the check be verified (client-ip, helo,
// envelope-from, identity), mechanism for a result a term or the default
// gave, problem for an error, and no control characters. Empty when it
// conforms.
inline std::string received_spf_mismatch(const ConformanceCase &c, const std::string &value) {
    using namespace conformance_detail;
    for (unsigned char ch : value)
        if (ch < 0x20 || ch == 0x7f) return "control character in Received-SPF";
    if (value.compare(0, c.result.size() + 1, c.result + " ") != 0)
        return "Received-SPF does not start with \"" + c.result + " \"";
    size_t i = c.result.size() + 1;
    if (i < value.size() && value[i] == '(') {
        if (!skip_comment(value, i)) return "Received-SPF comment does not close";
        if (i >= value.size() || value[i] != ' ') return "no FWS after the comment";
    }
    std::map<std::string, std::string> keys;
    while (i < value.size()) {
        while (i < value.size() && value[i] == ' ') i++;
        if (i == value.size()) break;
        size_t k = i;
        if (!isalpha(static_cast<unsigned char>(value[i])))
            return "key expected at " + value.substr(i);
        while (i < value.size() && (isalnum(static_cast<unsigned char>(value[i])) ||
                                    strchr("-_.", value[i]) != nullptr))
            i++;
        std::string key = value.substr(k, i - k);
        while (i < value.size() && value[i] == ' ') i++;
        if (i == value.size() || value[i] != '=') return "no \"=\" after key " + key;
        i++;
        std::string v;
        if (i < value.size() && value[i] == '"') {
            for (i++;; i++) {
                if (i >= value.size()) return "quoted-string of " + key + " does not close";
                if (value[i] == '"') break;
                if (value[i] == '\\' && ++i == value.size()) return "bad quoted-pair in " + key;
                v += value[i];
            }
            i++;
        } else {
            size_t start = i;
            while (i < value.size() &&
                   (is_atext(static_cast<unsigned char>(value[i])) || value[i] == '.'))
                i++;
            v = value.substr(start, i - start);
            // 9.1 allows a dot-atom or a quoted-string only: an address,
            // whose "@" is no atext, must come quoted.
            if (v.empty() || v.front() == '.' || v.back() == '.' ||
                v.find("..") != std::string::npos)
                return "value of " + key + " is neither dot-atom nor quoted-string";
        }
        keys[key] = v;
        if (i < value.size()) {
            if (value[i] != ';') return "no \";\" after " + key;
            i++;
        }
    }
    std::string out;
    for (const char *need : {"client-ip", "identity", "receiver"})
        if (keys.count(need) == 0) out += std::string("no ") + need + "; ";
    if (!c.helo.empty() && keys.count("helo") == 0) out += "no helo; ";
    if (keys["identity"] == "mailfrom" && keys["envelope-from"] != checked_sender(c))
        out += "envelope-from \"" + keys["envelope-from"] + "\", want \"" + checked_sender(c) +
               "\"; ";
    unsigned char want[16], got[16];
    const std::string &ip = keys["client-ip"];
    bool v6 = c.ip.find(':') != std::string::npos;
    bool same = inet_pton(v6 ? AF_INET6 : AF_INET, c.ip.c_str(), want) == 1 &&
                inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), got) == 1 &&
                memcmp(want, got, v6 ? 16 : 4) == 0;
    // An IPv4-mapped client may be written as the IPv4 client it is (5).
    bool mapped =
        v6 && inet_pton(AF_INET, ip.c_str(), got) == 1 && memcmp(want + 12, got, 4) == 0;
    if (!same && !mapped) out += "client-ip \"" + ip + "\", want " + c.ip + "; ";
    bool by_term = c.result == "pass" || c.result == "fail" || c.result == "softfail" ||
                   c.result == "neutral";
    if (by_term && keys.count("mechanism") == 0) out += "no mechanism; ";
    if ((c.result == "temperror" || c.result == "permerror") && keys.count("problem") == 0)
        out += "no problem; ";
    return out;
}

// Checks an Authentication-Results value (after the field name) against
// RFC 7208 9.2 and RFC 8601: "<authserv-id>; spf=<result> ..." ending in
// the property of the identity checked, smtp.helo=<HELO> or
// smtp.mailfrom=<sender> (plain or as a quoted-string). Empty when it
// conforms.
inline std::string auth_results_mismatch(const ConformanceCase &c, const std::string &value,
                                         const std::string &authserv_id, bool helo_checked) {
    const std::string head = authserv_id + "; spf=" + c.result + " ";
    if (value.rfind(head, 0) != 0) return "Authentication-Results does not start with " + head;
    std::string want = helo_checked ? checked_helo(c) : checked_sender(c);
    // A local part outside US-ASCII is left out (the pvalue may be the
    // domain alone): readers of the field take US-ASCII only.
    const size_t at = want.rfind('@');
    for (size_t i = 0; !helo_checked && at != std::string::npos && i < at; ++i)
        if (static_cast<unsigned char>(want[i]) >= 0x80) {
            want = want.substr(at + 1);
            break;
        }
    const std::string property = helo_checked ? " smtp.helo=" : " smtp.mailfrom=";
    for (const std::string &form : {want, "\"" + want + "\""}) {
        std::string tail = property + form;
        if (value.size() >= tail.size() &&
            value.compare(value.size() - tail.size(), tail.size(), tail) == 0)
            return "";
    }
    return "Authentication-Results does not end in" + property + want;
}

}  // namespace vt

#endif
