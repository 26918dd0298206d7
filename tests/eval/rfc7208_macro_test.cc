// RFC 7208 section 7 in both modes: macro expansion, shown through the
// explanation of a failing check (the TXT text of the exp domain is the
// macro string under test), and the cutting of expanded names to 253
// characters. The sender, client and PTR name are those of the RFC's own
// examples in 7.4.
#include "eval/rfc_cases.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

namespace {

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

}  // namespace
