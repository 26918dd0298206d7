/*
 * spf_mode_rules: everything a server's mode decides, as one constant
 * object per mode.
 *
 * What it does: a server checks by the library's own rules (the default)
 * or by RFC 7208; SPF_server_set_rfc7208 chooses. Each choice is one
 * ModeRules object that holds every decision the mode makes as data:
 * limits and what going over each gives, what a failed or an empty DNS
 * answer means, how a failed include or redirect maps, the record
 * grammar the compiler reads, the request's rules, the macro values, the
 * explanation and the texts, and the names the trace prints. The code
 * that checks, compiles and writes reads the object and never asks which
 * mode it is in; a new rule is a new field, set in both objects in
 * spf_mode_rules.cc.
 * Owns: nothing; the objects are constants of the library.
 * Trust: the strategy functions get stranger texts (names, answers); each
 * says what it reads.
 * Limits: the ones the objects name (spf_limits.h).
 * Errors: none here; strategies report like the code they replace.
 *
 * Layers: the objects live here, at the bottom, so that the compiler
 * (record) reads the same object as the evaluator. A few strategies need
 * DNS or the response's texts; they are declared at the end of this file
 * and defined in the evaluation files named there.
 */
#ifndef VARDEN_LIB_DIAG_SPF_MODE_RULES_H
#define VARDEN_LIB_DIAG_SPF_MODE_RULES_H

#include <varden/spf_dns.h>
#include <varden/spf_record.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>
#include <varden/spf_trace.h>

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace varden {

// The rules a value is read by. kLegacy is the library's own language;
// the others are the productions of RFC 7208 section 12.
enum class Grammar : uint8_t {
    kLegacy,
    kDomainSpec,     // mechanism values, redirect=, exp=
    kMacroString,    // the value of a modifier the RFC does not define
    kExplainString,  // an explanation text
};

// The bytes a header line shows as "?".
enum class HeaderBytes {
    kLineBreaks,  // CR and LF
    // CR, LF, every other control byte but TAB, and every byte of 0x80 and
    // above that is not part of a well-formed UTF-8 sequence (RFC 6532
    // allows those)
    kControlsAndStrayBytes,
    kPrintable    // every byte outside 0x20..0x7E (the sanitize setting)
};

// An outcome of a check: its result and its error code.
struct Verdict {
    SPF_result_t result;
    SPF_errcode_t code;
};

// The terms that use DNS and count towards the lookup limit (RFC 7208
// 4.6.4, and the library's own count): include, a, mx, ptr, exists and
// redirect. The same in both modes.
inline bool dns_term(int type) {
    return type == SPF_MECH_A || type == SPF_MECH_MX || type == SPF_MECH_PTR ||
           type == SPF_MECH_INCLUDE || type == SPF_MECH_EXISTS || type == SPF_MECH_REDIRECT;
}

// How many names of an answer a mechanism examines: the answer's count,
// lowered to the server's setting and then to the fixed cap.
constexpr int names_to_examine(int count, int setting, int cap) {
    int n = count;
    if (setting < n) n = setting;
    if (n > cap) n = cap;
    return n;
}

// How the compiler reads the values of one grammar: CIDR lengths, macro
// variables and literal text.
struct ValueSyntax {
    bool cidr_zero;             // "/0" is stored as SPF_CIDR_ZERO (else an error)
    bool cidr_leading_zero_bad; // "/024" is an error
    int max_keep_labels;        // the largest truncation depth
    const char *zero_depth_text; // the error of depth 0
    const char *too_deep_text;  // the error of a larger depth; NULL: it keeps all
    bool reverse_any_case;      // "R" reverses as "r" does
    // Adds the flag bit(s) of delimiter c; false when c is none.
    bool (*delimiter)(char c, uint8_t &flags, uint8_t &flags2);
    const char *c_r_t_home;     // where "c", "r" and "t" may stand, for the message
    bool literals_checked;      // only visible characters and the RFC's escapes
};

// The record language the compiler reads.
struct RecordGrammar {
    // True when text opens with the version tag (before the space or end).
    bool (*version_tag)(const char *text);
    bool dotted_modifier_names;    // a modifier name may hold dots
    bool known_modifiers_once;     // redirect= and exp= at most once each
    bool redirect_mechanism;       // "redirect:" is read as a mechanism too
    int max_mech_block;            // a mechanism block takes no element past this
    int max_mod_block;
    Grammar mechanism_values;      // a mechanism's value and redirect=
    Grammar exp_value;             // exp=
    Grammar other_modifier_values; // any other modifier
    Grammar explanation;           // SPF_compile_macro
    bool redirect_ends_record;     // warn about mechanisms after redirect
    bool guesses_host_names;       // warn about values that look like no host name
    char redirect_separator;       // how stringify writes redirect: ':' or '='
};

// Every decision of one mode.
struct ModeRules {
    // Names.
    const char *name;        // "default" or "rfc7208" (the trace's JSON)
    const char *trace_note;  // added to the trace's check line
    const char *(*result_name)(SPF_result_t result);

    // The lookup limit: DNS terms per check, at most the server's setting
    // and never more than dns_terms_cap; the term that would pass
    // limit + dns_limit_grace is not run.
    int dns_terms_cap;
    int dns_limit_grace;
    bool (*limit_tested_before)(int mech_type);  // terms the limit is tested before
    Verdict dns_terms_over;                      // with SPF_E_TOO_MANY_DNS_LOOKUPS
    // A term run after all mechanisms when none matched (-1: none).
    int deferred_term;

    // DNS answers.
    bool (*answer_failed)(const SPF_dns_rr_t *rr);  // the term ends with a DNS failure
    bool (*answer_void)(const SPF_dns_rr_t *rr);    // a void lookup
    int max_void_lookups;                           // -1: not counted
    Verdict void_over;
    // Answers live as long as DNS says: the resolver keeps each answer's
    // TTL (a negative answer's: its SOA minimum) and the cache keeps every
    // answer, exists included, for exactly that long, without its floors
    // or its selective rule. Off: TTL 0 from the resolver, the floors and
    // the selective rule.
    bool answer_ttls;

    // Names. The identity (a sender domain or HELO name) is held to the
    // rules of a domain; a term's target, once expanded and shortened, only
    // to what it takes to look it up.
    size_t (*fit_name)(char *name);           // shortens a long target in place
    bool (*domain_valid)(const char *domain); // an identity that may be checked
    bool (*target_valid)(const char *name);   // a target that may be looked up
    // The text the DNS layers are asked for a name the check made (the
    // identity or an expanded target: its octets split at the dots); `owned`
    // keeps a text made for this call.
    const char *(*query_name)(const char *name, std::string &owned);
    Verdict invalid_follow;                   // include/redirect to such a name
    SPF_result_t exists_expand_failure;       // an exists value that does not expand

    // mx and ptr.
    int (*mx_names)(const SPF_server_t *server);   // exchange names examined
    Verdict mx_over;  // more of them: this verdict, or with code SPF_E_NONE only those examined
    int (*ptr_names)(const SPF_server_t *server);  // PTR names examined
    bool ptr_stops_on_try_again;                    // a TRY_AGAIN ends ptr with a failure
    // Only the PTR names within the target domain are looked up forward;
    // the others are dropped before any lookup (else every name is
    // confirmed first and tested against the domain after).
    bool ptr_in_domain_first;
    bool (*name_in_domain)(const char *name, const char *domain);

    // include and redirect whose target record could not be had.
    Verdict (*follow_failed)(int mech_type, SPF_errcode_t err);

    // The request.
    // A sender domain or HELO name (length bytes of name) as the check
    // looks it up and expands it, in a new text; NULL (or std::bad_alloc)
    // when memory runs out.
    char *(*identity_name)(const char *name, size_t length);
    bool (*local_pass)(const SPF_request_t *sr);  // the localhost shortcut
    bool (*null_sender)(const char *from);        // postmaster@HELO stands in
    // A query whose record could not be had (code): SPF_RESULT_INVALID
    // leaves the response as it is, else the result it concludes with.
    SPF_result_t (*result_for_code)(SPF_errcode_t code);
    SPF_errcode_t (*no_helo)(SPF_response_t *rp);  // a HELO check without HELO domain

    // Fetching a record (SPF_server_get_record).
    bool (*record_tag)(const char *text, size_t length);  // a TXT text that is an SPF record
    bool (*record_text_ok)(const char *text, size_t length);
    // The code of a record that does not compile; may free the record.
    SPF_errcode_t (*compile_failed)(SPF_record_t **recordp, SPF_errcode_t code);

    // The compiler.
    RecordGrammar grammar;

    // Macro expansion.
    // The %{p} value; `owned` keeps a value made for this call.
    const char *(*client_name)(SPF_request_t *sr, std::string &owned);
    // Delimiters, reversal and label keeping of one variable's value.
    std::string (*transform)(std::string_view value, unsigned flags, unsigned flags2,
                             unsigned keep_labels);
    const char *url_hex;                     // digits of "%xx"
    bool (*url_unreserved)(unsigned char c); // bytes URL encoding keeps

    // The explanation and the texts.
    SPF_errcode_t (*explanation)(SPF_server_t *server, SPF_request_t *request,
                                 SPF_response_t *response, SPF_record_t *record, char **bufp,
                                 size_t *buflenp);
    bool (*explained)(int result);       // results the SMTP comment explains
    bool comment_is_explanation;         // the comment is the explanation alone, kept
                                         // as explanation_text (else a reason follows)
    HeaderBytes header_bytes;            // shown as "?" in a header without sanitize
    // The whole Received-SPF line, finished, in a new text (NULL: none).
    char *(*received_header)(SPF_response_t *rp);
    // The Authentication-Results value, finished, in a new text (NULL: none).
    char *(*auth_results)(SPF_response_t *rp);
};

extern const ModeRules kDefaultRules;
extern const ModeRules kRfc7208Rules;

// The rules a server checks by; a NULL server has the default rules. The
// only reader of the server's mode field.
const ModeRules &mode_rules(const SPF_server_t *server);

// The grammar's value syntax.
const ValueSyntax &value_syntax(Grammar grammar);

// The lookup limit of a check by these rules on this server.
int dns_term_limit(const ModeRules &rules, const SPF_server_t *server);

// The limits as the trace reports them.
SPF_trace_limits_t trace_limits(const ModeRules &rules, const SPF_server_t *server);

// RFC 7208 helpers the rules use (spf_mode_rules.cc).

// True when domain is a fully qualified, multi-label name (RFC 7208 4.3):
// 1 to 253 characters without the one optional trailing dot, labels of 1
// to 63 visible ASCII characters, and a top label of letters, digits and
// inner hyphens that is not all digits (so an address or an address
// literal is no domain). NULL is no domain.
bool rfc_domain_valid(const char *domain);

// True when DNS can carry name as a query name, its octets split at the
// dots (RFC 1035 2.3.4, RFC 2181 11): 1 to 253 octets without the one
// optional trailing dot, no empty label and none over 63 octets. Any other
// octet may stand in a label. NULL is no name.
bool rfc_dns_name_fits(const char *name);

// The query text of a name whose octets are split at the dots, as the
// resolver reads it: "\" written as "\\" (the resolver reads "\X" and
// "\DDD" as escapes; every other octet but "." stands for itself). The
// name itself when it holds no backslash, else `owned`.
const char *rfc_query_name(const char *name, std::string &owned);

// The A-label form (IDNA2008, UTS #46 non-transitional processing, so
// "stra\xc3\x9fe" stays "xn--strae-oqa") of a name that holds bytes
// outside US-ASCII, in out; a US-ASCII name is copied as it is. False
// when the name is not valid IDNA (no UTF-8, a label IDNA2008 disallows,
// a result too long for DNS) or longer than kRfcMaxIdnaInput bytes.
// Throws std::bad_alloc when memory runs out.
bool rfc_a_labels(std::string_view name, std::string &out);

// Cuts an expanded name of more than 253 characters (a trailing dot not
// counted) from the left, a whole label at a time, until it fits
// (RFC 7208 7.3). Works in place; returns the new length.
size_t rfc_truncate_domain(char *name);

// True when name is domain or a name below it, without regard to case
// and to one trailing dot on either (RFC 7208 5.5: "mail.example.com" is
// within "example.com", "mail.bad-example.com" is not).
bool rfc_name_in_domain(const char *name, const char *domain);

// The RFC result of a check that ended with code before or outside the
// mechanisms: none when there is no record, temperror for failures that
// may pass (DNS, memory, the time budget), permerror for the rest.
SPF_result_t rfc_result_for_code(SPF_errcode_t code);

// An answer that says the name or the record does not exist: NXDOMAIN, or
// no error and no records (a "void lookup", RFC 7208 4.6.4).
bool rfc_void_answer(const SPF_dns_rr_t *rr);

// An answer that is a DNS failure: any error other than "no such name" and
// "no such record" (RFC 7208 2.6.6, 5: temperror).
bool rfc_failed_answer(const SPF_dns_rr_t *rr);

// Strategies defined by the evaluation, which needs DNS and the texts.

// spf_client_name.cc: the %{p} value of RFC 7208 7.3: of the client's
// first 10 PTR names, those whose addresses include the client are
// validated; the one equal to domain wins, else one within domain, else
// the first; "unknown" when none is validated or the PTR lookup fails.
std::string rfc_validated_name(SPF_request_t *sr, const char *domain);

// spf_expand.cc: the library's and RFC 7208's (7.3) label handling.
std::string expand_transform(std::string_view value, unsigned flags, unsigned flags2,
                             unsigned keep_labels);
std::string rfc_expand_transform(std::string_view value, unsigned flags, unsigned flags2,
                                 unsigned keep_labels);

// spf_get_exp.cc: the library's explanation (exp-text, exp, the default)
// and RFC 7208's (6.2: a fail only, exp, else the default).
SPF_errcode_t explanation_get(SPF_server_t *server, SPF_request_t *request,
                              SPF_response_t *response, SPF_record_t *record, char **bufp,
                              size_t *buflenp);
SPF_errcode_t rfc_explanation_get(SPF_server_t *server, SPF_request_t *request,
                                  SPF_response_t *response, SPF_record_t *record, char **bufp,
                                  size_t *buflenp);

// spf_response_texts.cc: the library's Received-SPF line, RFC 7208's
// (9.1) and its Authentication-Results value (RFC 8601).
char *texts_received_header(SPF_response_t *rp);
char *texts_rfc_received_header(SPF_response_t *rp);
char *texts_rfc_auth_results(SPF_response_t *rp);

}  // namespace varden

#endif /* VARDEN_LIB_DIAG_SPF_MODE_RULES_H */
