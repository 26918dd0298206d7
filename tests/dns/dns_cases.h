// Answers for the names of tests/dns/zones/dns.zone. The in-memory layer
// (loading that file) and the resolver layer (asking the loopback server
// that serves it) must both give them.
#ifndef VARDEN_TESTS_DNS_DNS_CASES_H
#define VARDEN_TESTS_DNS_DNS_CASES_H

#include <varden/spf_dns.h>

#include <ostream>
#include <string>
#include <vector>

namespace vt {

// One question and its expected answer. The name becomes part of a test name in the resolver
// suite, so it must be unique and made of letters and digits.
struct DnsCase {
    const char *name;  // case name
    const char *domain;
    int rr_type;
    std::string want;  // print_rr of the answer
    // A line the resolver layer prints even with debug 0, or NULL.
    const char *resolver_log = nullptr;
};

// Found by GoogleTest through the argument's namespace, so a failing case shows its question
// instead of the raw bytes of the struct.
inline void PrintTo(const DnsCase &c, std::ostream *os) {
    *os << c.domain << " " << SPF_dns_rr_type_name(c.rr_type);
}

// Sixteen records of 249 characters each, a 4-character key and 245 copies of one letter, from
// "k00=aaa..." to "k15=ppp...", then a short policy record. The set is far above the 512 bytes of
// classic DNS over UDP, and the distinct keys and letters would reveal a lost, cut or swapped
// record.
inline std::string big_txt_answer() {
    std::string want = "herrno=0";
    for (int i = 0; i < 16; ++i) {
        char key[8];
        snprintf(key, sizeof key, "k%02d=", i);
        want += " [" + std::string(key) + std::string(245, static_cast<char>('a' + i)) + "]";
    }
    return want + " [v=spf1 -all]";
}

inline std::vector<DnsCase> zone_cases() {
    return {
        {"TxtStringsJoined", "multi.dns.test", SPF_DNS_RR_TXT, "herrno=0 [v=spf1 -all] [second record]"},
        {"TxtEmptyString", "empty-string.dns.test", SPF_DNS_RR_TXT, "herrno=0 []"},
        {"TxtOneByte", "one-byte.dns.test", SPF_DNS_RR_TXT, "herrno=0 []"},
        {"TxtZeroLengthSkipped", "zero-length.dns.test", SPF_DNS_RR_TXT, "herrno=4"},
        {"TxtLyingLength", "lying.dns.test", SPF_DNS_RR_TXT, "herrno=0 [abc]"},
        {"TxtEscapes", "escaped.dns.test", SPF_DNS_RR_TXT, "herrno=0 [a \"quoted\" word; and \\]"},
        {"TxtBigSet", "big.dns.test", SPF_DNS_RR_TXT, big_txt_answer()},
        {"A", "addr.dns.test", SPF_DNS_RR_A, "herrno=0 [192.0.2.1] [192.0.2.2]"},
        {"NameCaseAndDot", "ADDR.Dns.Test.", SPF_DNS_RR_A, "herrno=0 [192.0.2.1] [192.0.2.2]"},
        {"AAAA", "addr.dns.test", SPF_DNS_RR_AAAA, "herrno=0 [2001:db8::1]"},
        {"MxInAnswerOrder", "mx.dns.test", SPF_DNS_RR_MX, "herrno=0 [mx2.dns.test] [Mx1.Dns.Test]"},
        {"Ptr", "25.2.0.192.in-addr.arpa", SPF_DNS_RR_PTR, "herrno=0 [mail.dns.test]"},
        {"PtrIp6", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa", SPF_DNS_RR_PTR,
         "herrno=0 [mail6.dns.test]"},
        {"NoDataForOtherType", "addr.dns.test", SPF_DNS_RR_MX, "herrno=4"},
        {"CnameChainFollowed", "alias.dns.test", SPF_DNS_RR_A, "herrno=0 [192.0.2.1] [192.0.2.2]"},
        {"CnameLoop", "loop1.dns.test", SPF_DNS_RR_A, "herrno=4"},
        {"CnameDangling", "dangling.dns.test", SPF_DNS_RR_A, "herrno=1"},
        {"UnknownName", "missing.dns.test", SPF_DNS_RR_TXT, "herrno=1"},
        {"NxDomain", "gone.dns.test", SPF_DNS_RR_A, "herrno=1"},
        {"NoData", "nodata.dns.test", SPF_DNS_RR_TXT, "herrno=4"},
        {"ServFail", "fail.dns.test", SPF_DNS_RR_TXT, "herrno=2"},
        {"Refused", "refused.dns.test", SPF_DNS_RR_A, "herrno=2"},
        {"FormErr", "formerr.dns.test", SPF_DNS_RR_A, "herrno=3"},
        {"ServFailForOneType", "partial.dns.test", SPF_DNS_RR_TXT, "herrno=2"},
        {"OtherTypeStillAnswers", "partial.dns.test", SPF_DNS_RR_A, "herrno=0 [192.0.2.9]"},
        {"UnexpectedTypeSkipped", "odd.dns.test", SPF_DNS_RR_TXT, "herrno=0 [after the A]",
         "unexpected rr type: 1   expected: 16"},
        // A name's text is read as the resolver reads it for the wire: any
        // octet stands for itself but "\\X" and "\\DDD", the escapes.
        {"NameWithBlanksAndPercent", "odd name%20.dns.test", SPF_DNS_RR_A, "herrno=0 [192.0.2.30]"},
        {"NameWithEscapedBackslash", "back\\\\slash.dns.test", SPF_DNS_RR_A,
         "herrno=0 [192.0.2.31]"},
        {"NameWithUtf8Bytes", "caf\xc3\xa9.dns.test", SPF_DNS_RR_A, "herrno=0 [192.0.2.32]"},
        {"NameWithDecimalEscapes", "caf\\195\\169.dns.test", SPF_DNS_RR_A, "herrno=0 [192.0.2.32]"},
    };
}

}  // namespace vt

#endif
