/*
 * spf_mode_rules: the two modes, decision by decision, and the RFC 7208
 * helpers they use.
 *
 * What it does: defines kDefaultRules (the library's own rules) and
 * kRfc7208Rules (RFC 7208), the value syntax of each grammar, the mapping
 * from a server to its rules, and the small rules both objects point to:
 * answer classes, name checks, limits, the request's and the record
 * fetch's rules, version tags, delimiters and URL escaping.
 * Owns: nothing; the objects are constant.
 * Trust: names and record texts of any bytes and any length; each is read
 * once, byte by byte, never past its terminator or its given length.
 * Limits: kMaxDnsMechs, kMaxMxNames, kMaxPtrNames, kMaxMechBlock,
 * kMaxModBlock, kMaxKeepLabels for the default; kRfcMaxDnsTerms,
 * kRfcMaxMxNames, kRfcMaxPtrNames, kRfcMaxVoidLookups, kMaxMechBlockRfc,
 * kMaxModBlockRfc, kMaxKeepLabelsStored, kRfcMaxDomainLength,
 * kRfcMaxLabelLength and kRfcMaxIdnaInput for RFC 7208.
 * Errors: none; each helper answers for every input. Only the IDNA
 * conversion allocates: running out of memory there throws std::bad_alloc
 * (every caller runs inside the C boundary's guard).
 */
#include "diag/spf_mode_rules.h"

#include "diag/spf_internal.h"
#include "diag/spf_limits.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <limits.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <memory>
#include <new>

namespace varden {

namespace {

// ---- helpers shared by the rules ----

bool ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The first n bytes of s equal lower when letters are taken in lower
// case; s may be shorter (its NUL differs).
bool ascii_equals_lower(const char *s, const char *lower, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        if (c != lower[i]) return false;
    }
    return true;
}

// The top label of a domain ("toplabel" of RFC 7208 7.1): letters, digits
// and hyphens, no hyphen at either end, and not digits alone (so an
// address is no domain).
bool rfc_toplabel_valid(const char *label, size_t n) {
    if (n == 0 || label[0] == '-' || label[n - 1] == '-') return false;
    bool digits_only = true;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(label[i]);
        if (c != '-' && !ascii_alnum(c)) return false;
        if (c < '0' || c > '9') digits_only = false;
    }
    return !digits_only;
}

constexpr char kVersion[] = "v=spf1";  // the version tag of every record
constexpr size_t kVersionLength = sizeof kVersion - 1;
constexpr uint8_t kLoopbackFirstOctet = 127;

// ---- the library's own rules ----

bool any_term(int) { return true; }
bool try_again_answer(const SPF_dns_rr_t *rr) { return rr->herrno == SPF_DNS_TRY_AGAIN; }
bool no_answer_void(const SPF_dns_rr_t *) { return false; }
size_t name_as_it_is(char *name) { return strlen(name); }
bool any_domain(const char *) { return true; }
const char *query_as_it_is(const char *name, std::string &) { return name; }
char *identity_as_given(const char *name, size_t length) { return copy_text(name, length); }
int mx_names_of_server(const SPF_server_t *s) {
    return names_to_examine(INT_MAX, s->max_mx_names, kMaxMxNames);
}
int ptr_names_of_server(const SPF_server_t *s) {
    return names_to_examine(INT_MAX, s->max_ptr_names, kMaxPtrNames);
}
bool hostname_in_domain(const char *name, const char *domain) {
    return SPF_hostname_in_domain(name, domain) != 0;
}
// A target that gave no record is a failure of the check.
Verdict follow_error(int, SPF_errcode_t err) { return {SPF_RESULT_ERROR, err}; }
// Any client of 127.0.0.0/8 passes without a check.
bool loopback_client(const SPF_request_t *sr) {
    if (sr->client_family != AF_INET) return false;
    const auto *octets = reinterpret_cast<const uint8_t *>(&sr->client_ipv4.s_addr);
    return octets[0] == kLoopbackFirstOctet;
}
bool no_null_sender(const char *) { return false; }
SPF_result_t result_left_open(SPF_errcode_t) { return SPF_RESULT_INVALID; }
SPF_errcode_t no_helo_not_configured(SPF_response_t *rp) {
    return SPF_response_push_error(rp, SPF_E_NOT_CONFIGURED, "No HELO domain to check");
}
// Only "v=spf1 " with its space counts: a bare "v=spf1" or "v=spf10" is
// some other text.
bool tag_and_space(const char *text, size_t) {
    return strncmp(text, kVersion, kVersionLength) == 0 && text[kVersionLength] == ' ';
}
bool any_record_text(const char *, size_t) { return true; }
// The record compiled in part is handed out; the code says no record.
SPF_errcode_t compile_failed_no_record(SPF_record_t **, SPF_errcode_t) { return SPF_E_NO_RECORD; }
bool version_exact(const char *text) { return strncmp(text, kVersion, kVersionLength) == 0; }
uint8_t delimiter_bit(char c) {
    switch (c) {
    case '.': return SPF_VARF_DOT;
    case '-': return SPF_VARF_DASH;
    case '+': return SPF_VARF_PLUS;
    case '=': return SPF_VARF_EQUALS;
    case '|': return SPF_VARF_BAR;
    case '_': return SPF_VARF_UNDERSCORE;
    default: return 0;
    }
}
bool library_delimiter(char c, uint8_t &flags, uint8_t &) {
    const uint8_t bit = delimiter_bit(c);
    flags |= bit;
    return bit != 0;
}
const char *cached_client_name(SPF_request_t *sr, std::string &) {
    return SPF_request_client_hostname(sr);
}
bool library_unreserved(unsigned char c) {
    if (ascii_alnum(c)) return true;
    return strchr("-.!'()*_~", c) != nullptr && c != '\0';
}
bool fail_softfail_none(int result) {
    return result == SPF_RESULT_FAIL || result == SPF_RESULT_SOFTFAIL || result == SPF_RESULT_NONE;
}
char *no_text(SPF_response_t *) { return nullptr; }

// ---- RFC 7208 ----

int rfc_mx_names(const SPF_server_t *) { return kRfcMaxMxNames; }
int rfc_ptr_names(const SPF_server_t *) { return kRfcMaxPtrNames; }
// RFC 7208 5.2, 6.1: a target whose record could not be had. No record
// is permerror (include says so with its own code), DNS trouble
// temperror, a record that does not compile or several records permerror.
Verdict rfc_follow_failed(int mech_type, SPF_errcode_t err) {
    const SPF_result_t result = rfc_result_for_code(err);
    if (result != SPF_RESULT_NONE) return {result, err};
    return {SPF_RESULT_UNKNOWN, mech_type == SPF_MECH_REDIRECT ? err : SPF_E_INCLUDE_NONE};
}
// RFC 8616 3, 4: an internationalized identity is checked by its
// A-labels; one that is not valid IDNA stays as given, which the domain
// rules of 4.3 then refuse (none), as any name of bytes outside US-ASCII.
char *rfc_identity_name(const char *name, size_t length) {
    std::string a_labels;
    if (!rfc_a_labels(std::string_view(name, length), a_labels)) return copy_text(name, length);
    return copy_text(a_labels.data(), a_labels.size());
}
bool no_local_pass(const SPF_request_t *) { return false; }
// RFC 7208 2.4: "" and "<>", the null reverse-path of SMTP.
bool rfc_null_sender(const char *from) { return from[0] == '\0' || strcmp(from, "<>") == 0; }
SPF_errcode_t no_helo_none(SPF_response_t *rp) {
    return SPF_response_conclude(rp, SPF_RESULT_NONE, SPF_REASON_NONE, SPF_E_INVALID_DOMAIN);
}
// RFC 7208 4.5: "v=spf1" in any case, followed by a space or the end.
bool rfc_version_section(const char *text, size_t length) {
    return length >= kVersionLength && ascii_equals_lower(text, kVersion, kVersionLength) &&
           (length == kVersionLength || text[kVersionLength] == ' ');
}
// The record text is everything the TXT data holds: a NUL inside it is a
// character no term may contain (RFC 7208 4.6: a syntax error).
bool rfc_record_text_ok(const char *text, size_t length) {
    return memchr(text, '\0', length) == nullptr;
}
// RFC 7208 4.6: a record with a syntax error anywhere is not used at all,
// so no part of it is handed out.
SPF_errcode_t compile_failed_dropped(SPF_record_t **recordp, SPF_errcode_t code) {
    SPF_record_free(*recordp);
    *recordp = nullptr;
    return code;
}
// RFC 7208 12: the version, like every ABNF literal, ignores case.
bool version_any_case(const char *text) {
    return ascii_equals_lower(text, kVersion, kVersionLength);
}
// The delimiters of RFC 7208 7.1 ("." "-" "+" "," "/" "_" "="): the bits
// of the flags byte and of the second flags byte; false for any other
// character ("|" included).
bool rfc_delimiter(char c, uint8_t &flags, uint8_t &flags2) {
    switch (c) {
    case ',': flags2 |= SPF_VARF2_COMMA; return true;
    case '/': flags2 |= SPF_VARF2_SLASH; return true;
    case '|': return false;
    default: return library_delimiter(c, flags, flags2);
    }
}
// RFC 7208 7.3: the validated name that best fits the current domain, so
// it is not the request's cached one.
const char *rfc_client_name(SPF_request_t *sr, std::string &owned) {
    owned = rfc_validated_name(sr, sr->current_domain);
    return owned.c_str();
}
// RFC 7208 7.3 escapes all but RFC 3986's "unreserved" characters.
bool rfc_unreserved(unsigned char c) {
    return ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
// RFC 7208 6.2 explains a fail only.
bool fail_only(int result) { return result == SPF_RESULT_FAIL; }

// ---- value syntax ----

const ValueSyntax kLibraryValues = {
    /* cidr_zero */ false,
    /* cidr_leading_zero_bad */ false,
    /* max_keep_labels */ kMaxKeepLabels,
    /* zero_depth_text */ "Subdomain truncation depth too large",
    /* too_deep_text */ "Subdomain truncation depth too large",
    /* reverse_any_case */ false,
    /* delimiter */ library_delimiter,
    /* c_r_t_home */ "modifiers",
    /* literals_checked */ false,
};

// RFC 7208 5.6 (CIDR lengths "0" / %x31-39 0*1DIGIT), 7.1 and 7.3: any
// non-zero depth, and no name has more labels than the largest stored
// depth, which therefore keeps them all; ABNF literals ignore case, so
// "R" reverses too.
const ValueSyntax kRfcValues = {
    /* cidr_zero */ true,
    /* cidr_leading_zero_bad */ true,
    /* max_keep_labels */ kMaxKeepLabelsStored,
    /* zero_depth_text */ "Subdomain truncation depth must not be 0",
    /* too_deep_text */ nullptr,
    /* reverse_any_case */ true,
    /* delimiter */ rfc_delimiter,
    /* c_r_t_home */ "explanations",
    /* literals_checked */ true,
};

const ValueSyntax *const kSyntaxOf[] = {&kLibraryValues, &kRfcValues, &kRfcValues, &kRfcValues};
static_assert(sizeof kSyntaxOf / sizeof kSyntaxOf[0] ==
                      static_cast<size_t>(Grammar::kExplainString) + 1,
              "one value syntax per grammar");

}  // namespace

// ---- the two modes ----

const ModeRules kDefaultRules = {
    /* name */ "default",
    /* trace_note */ "",
    /* result_name */ SPF_result_name,

    // Tested before every mechanism, so the one that passes the limit
    // still runs and only a further mechanism fails.
    /* dns_terms_cap */ kMaxDnsMechs,
    /* dns_limit_grace */ 1,
    /* limit_tested_before */ any_term,
    /* dns_terms_over */ {SPF_RESULT_ERROR, SPF_E_TOO_MANY_DNS_LOOKUPS},
    /* deferred_term */ -1,

    /* answer_failed */ try_again_answer,
    /* answer_void */ no_answer_void,
    /* max_void_lookups */ -1,
    /* void_over */ {SPF_RESULT_UNKNOWN, SPF_E_TOO_MANY_VOID_LOOKUPS},
    /* answer_ttls */ false,

    /* fit_name */ name_as_it_is,
    /* domain_valid */ any_domain,
    /* target_valid */ any_domain,
    /* query_name */ query_as_it_is,
    /* invalid_follow */ {SPF_RESULT_UNKNOWN, SPF_E_INVALID_DOMAIN},
    // The name is needed to see whether the domain exists: temporary.
    /* exists_expand_failure */ SPF_RESULT_ERROR,

    /* mx_names */ mx_names_of_server,
    /* mx_over */ {SPF_RESULT_INVALID, SPF_E_NONE},  // the rest are not examined
    /* ptr_names */ ptr_names_of_server,
    /* ptr_stops_on_try_again */ true,
    /* ptr_in_domain_first */ false,
    /* name_in_domain */ hostname_in_domain,

    /* follow_failed */ follow_error,

    /* identity_name */ identity_as_given,
    /* local_pass */ loopback_client,
    /* null_sender */ no_null_sender,
    /* result_for_code */ result_left_open,
    /* no_helo */ no_helo_not_configured,

    /* record_tag */ tag_and_space,
    /* record_text_ok */ any_record_text,
    /* compile_failed */ compile_failed_no_record,

    /* grammar */ {
        /* version_tag */ version_exact,
        /* dotted_modifier_names */ false,
        /* known_modifiers_once */ false,
        /* redirect_mechanism */ true,
        /* max_mech_block */ kMaxMechBlock,
        /* max_mod_block */ kMaxModBlock,
        /* mechanism_values */ Grammar::kLegacy,
        /* exp_value */ Grammar::kLegacy,
        /* other_modifier_values */ Grammar::kLegacy,
        /* explanation */ Grammar::kLegacy,
        /* redirect_ends_record */ true,
        /* guesses_host_names */ true,
        /* redirect_separator */ ':',
    },

    /* client_name */ cached_client_name,
    /* transform */ expand_transform,
    /* url_hex */ "0123456789abcdef",
    /* url_unreserved */ library_unreserved,

    /* explanation */ explanation_get,
    /* explained */ fail_softfail_none,
    /* comment_is_explanation */ false,
    /* header_bytes */ HeaderBytes::kLineBreaks,
    /* received_header */ texts_received_header,
    /* auth_results */ no_text,
};

const ModeRules kRfc7208Rules = {
    /* name */ "rfc7208",
    /* trace_note */ ", RFC 7208 mode",
    /* result_name */ SPF_result_rfc7208_name,

    // RFC 7208 4.6.4: the DNS-using terms of the whole check, at most the
    // server's limit and never more than 10; the next one is permerror.
    /* dns_terms_cap */ kRfcMaxDnsTerms,
    /* dns_limit_grace */ 0,
    /* limit_tested_before */ dns_term,
    /* dns_terms_over */ {SPF_RESULT_UNKNOWN, SPF_E_TOO_MANY_DNS_LOOKUPS},
    // RFC 7208 6.1: redirect only when no mechanism matched; a record
    // with "all" never gets there, as "all" always matches.
    /* deferred_term */ SPF_MECH_REDIRECT,

    // RFC 7208 4.6.4: the third term whose lookup finds nothing is
    // permerror.
    /* answer_failed */ rfc_failed_answer,
    /* answer_void */ rfc_void_answer,
    /* max_void_lookups */ kRfcMaxVoidLookups,
    /* void_over */ {SPF_RESULT_UNKNOWN, SPF_E_TOO_MANY_VOID_LOOKUPS},
    // RFC 7208 4.4 asks for the DNS's own caching rules (RFC 1035, 2308).
    /* answer_ttls */ true,

    // RFC 7208 4.3: the identity must be a domain. 7.3: a target too long
    // for DNS loses labels on the left; DNS names may hold any octet (RFC
    // 2181 11), so only a target DNS still cannot carry (an empty label,
    // one over 63 octets, over 253 octets) is not looked up: include and
    // redirect give permerror (5.2, 6.1), the other terms do not match
    // (4.8 leaves the choice open). The octets reach the wire as they are.
    /* fit_name */ rfc_truncate_domain,
    /* domain_valid */ rfc_domain_valid,
    /* target_valid */ rfc_dns_name_fits,
    /* query_name */ rfc_query_name,
    /* invalid_follow */ {SPF_RESULT_UNKNOWN, SPF_E_INVALID_DOMAIN},
    /* exists_expand_failure */ SPF_RESULT_UNKNOWN,

    // RFC 7208 4.6.4: an MX set that would take more than 10 address
    // lookups is permerror, before any is made; of the PTR names the
    // first 10, the rest ignored. In 5.5 a failed lookup only confirms
    // nothing, and a name outside the target domain could never match,
    // so it is not looked up.
    /* mx_names */ rfc_mx_names,
    /* mx_over */ {SPF_RESULT_UNKNOWN, SPF_E_TOO_MANY_MX_NAMES},
    /* ptr_names */ rfc_ptr_names,
    /* ptr_stops_on_try_again */ false,
    /* ptr_in_domain_first */ true,
    /* name_in_domain */ rfc_name_in_domain,

    /* follow_failed */ rfc_follow_failed,

    // No localhost shortcut; a null sender is the HELO domain's
    // postmaster (2.4); a record that could not be had still concludes
    // the check (none, temperror or permerror by the code); no HELO
    // domain is none.
    /* identity_name */ rfc_identity_name,
    /* local_pass */ no_local_pass,
    /* null_sender */ rfc_null_sender,
    /* result_for_code */ rfc_result_for_code,
    /* no_helo */ no_helo_none,

    /* record_tag */ rfc_version_section,
    /* record_text_ok */ rfc_record_text_ok,
    /* compile_failed */ compile_failed_dropped,

    // RFC 7208 section 12: "redirect=" only, exp and redirect once each
    // (6), dotted modifier names (4.6.1), the ABNF productions for the
    // values; the blocks may grow as far as the 8-bit counts allow, as
    // the RFC sets no limit on the terms. Redirect waits for the
    // mechanisms (6.1), so nothing after it is ignored, and the grammar
    // holds every domain-spec to a valid end, which the guesses at host
    // names would only second-guess.
    /* grammar */ {
        /* version_tag */ version_any_case,
        /* dotted_modifier_names */ true,
        /* known_modifiers_once */ true,
        /* redirect_mechanism */ false,
        /* max_mech_block */ kMaxMechBlockRfc,
        /* max_mod_block */ kMaxModBlockRfc,
        /* mechanism_values */ Grammar::kDomainSpec,
        /* exp_value */ Grammar::kDomainSpec,
        /* other_modifier_values */ Grammar::kMacroString,
        /* explanation */ Grammar::kExplainString,
        /* redirect_ends_record */ false,
        /* guesses_host_names */ false,
        /* redirect_separator */ '=',
    },

    /* client_name */ rfc_client_name,
    /* transform */ rfc_expand_transform,
    /* url_hex */ "0123456789ABCDEF",
    /* url_unreserved */ rfc_unreserved,

    // RFC 7208 6.2: the comment is the explanation string itself, also
    // kept as the response's explanation text; 9.1: no control byte may
    // stand in a header, and RFC 6532 lets UTF-8 stand there (a UTF-8
    // local part stays as it is), no other byte above US-ASCII.
    /* explanation */ rfc_explanation_get,
    /* explained */ fail_only,
    /* comment_is_explanation */ true,
    /* header_bytes */ HeaderBytes::kControlsAndStrayBytes,
    /* received_header */ texts_rfc_received_header,
    /* auth_results */ texts_rfc_auth_results,
};

const ModeRules &mode_rules(const SPF_server_t *server) {
    static const ModeRules *const kByField[] = {&kDefaultRules, &kRfc7208Rules};
    return *kByField[server != nullptr && server->rfc7208 != 0];
}

const ValueSyntax &value_syntax(Grammar grammar) {
    return *kSyntaxOf[static_cast<size_t>(grammar)];
}

int dns_term_limit(const ModeRules &rules, const SPF_server_t *server) {
    const int setting = server->max_dns_lookups;
    return setting < rules.dns_terms_cap ? setting : rules.dns_terms_cap;
}

SPF_trace_limits_t trace_limits(const ModeRules &rules, const SPF_server_t *server) {
    SPF_trace_limits_t l{};
    l.dns_terms = dns_term_limit(rules, server);
    l.void_lookups = rules.max_void_lookups;
    l.mx_names = rules.mx_names(server);
    l.ptr_names = rules.ptr_names(server);
    return l;
}

// ---- RFC 7208 helpers ----

bool rfc_domain_valid(const char *domain) {
    // A name DNS carries, and of that a domain: visible ASCII, two labels
    // at least and a top label of letters, digits and hyphens.
    if (!rfc_dns_name_fits(domain)) return false;
    size_t n = strlen(domain);
    if (domain[n - 1] == '.') --n;
    size_t top = 0;  // where the last label starts
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(domain[i]);
        // Visible ASCII only; brackets make an address literal.
        if (c <= ' ' || c >= 0x7f || c == '[' || c == ']') return false;
        if (c == '.') top = i + 1;
    }
    return top > 0 && rfc_toplabel_valid(domain + top, n - top);
}

bool rfc_dns_name_fits(const char *name) {
    if (name == nullptr) return false;
    size_t n = strlen(name);
    if (n > 0 && name[n - 1] == '.') --n;
    if (n == 0 || n > kRfcMaxDomainLength) return false;
    size_t start = 0;
    for (size_t i = 0; i <= n; ++i) {
        if (i < n && name[i] != '.') continue;
        if (i == start || i - start > kRfcMaxLabelLength) return false;
        start = i + 1;
    }
    return true;
}

const char *rfc_query_name(const char *name, std::string &owned) {
    const char *slash = strchr(name, '\\');
    if (slash == nullptr) return name;
    owned.assign(name, static_cast<size_t>(slash - name));
    for (const char *p = slash; *p != '\0'; ++p) {
        if (*p == '\\') owned += '\\';
        owned += *p;
    }
    return owned.c_str();
}

bool rfc_a_labels(std::string_view name, std::string &out) {
    bool ascii = true;
    for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        out.assign(name);
        return true;
    }
    // A NUL would end the name early for the library.
    if (name.size() > kRfcMaxIdnaInput || name.find('\0') != std::string_view::npos) return false;
    const std::string input(name);
    uint8_t *converted = nullptr;
    // Non-transitional UTS #46 processing maps and normalizes to NFC itself
    // (so IDN2_NFC_INPUT adds nothing) and keeps "\xc3\x9f" and the
    // joiners as IDNA2008 defines them; it checks the result's lengths.
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t *>(input.c_str()), &converted,
                                  IDN2_NONTRANSITIONAL);
    if (rc == IDN2_MALLOC) throw std::bad_alloc();
    if (rc != IDN2_OK) return false;
    std::unique_ptr<uint8_t, decltype(&idn2_free)> owned(converted, &idn2_free);
    out.assign(reinterpret_cast<const char *>(converted));
    return true;
}

size_t rfc_truncate_domain(char *name) {
    size_t n = strlen(name);
    const size_t dot = n > 0 && name[n - 1] == '.' ? 1 : 0;
    size_t cut = 0;
    // Drop a label and its dot while the rest is too long; a name without
    // a dot left stays as it is (no label boundary to cut at).
    while (n - cut - dot > kRfcMaxDomainLength) {
        const char *next = static_cast<const char *>(memchr(name + cut, '.', n - cut));
        if (next == nullptr) break;
        cut = static_cast<size_t>(next - name) + 1;
    }
    if (cut > 0) memmove(name, name + cut, n - cut + 1);
    return n - cut;
}

bool rfc_name_in_domain(const char *name, const char *domain) {
    size_t hl = strlen(name);
    size_t dl = strlen(domain);
    if (hl > 0 && name[hl - 1] == '.') --hl;
    if (dl > 0 && domain[dl - 1] == '.') --dl;
    if (dl == 0 || dl > hl) return false;
    if (strncasecmp(name + hl - dl, domain, dl) != 0) return false;
    return hl == dl || name[hl - dl - 1] == '.';
}

SPF_result_t rfc_result_for_code(SPF_errcode_t code) {
    switch (enum_raw(code)) {
    case SPF_E_NONE:
    case SPF_E_NO_RECORD:
    case SPF_E_INVALID_DOMAIN: return SPF_RESULT_NONE;
    case SPF_E_DNS_FAILURE:
    case SPF_E_NO_MEMORY:
    case SPF_E_CHECK_TIMEOUT: return SPF_RESULT_ERROR;
    default: return SPF_RESULT_UNKNOWN;
    }
}

bool rfc_void_answer(const SPF_dns_rr_t *rr) {
    return rr->herrno == SPF_DNS_HOST_NOT_FOUND || rr->herrno == SPF_DNS_NO_DATA ||
           (rr->herrno == SPF_DNS_NETDB_SUCCESS && rr->count <= 0);
}

bool rfc_failed_answer(const SPF_dns_rr_t *rr) {
    return rr->herrno != SPF_DNS_NETDB_SUCCESS && rr->herrno != SPF_DNS_HOST_NOT_FOUND &&
           rr->herrno != SPF_DNS_NO_DATA;
}

}  // namespace varden
