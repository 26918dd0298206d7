/*
 * spf_rfc7208: the rules of the RFC 7208 mode that the queries and the
 * interpreter share.
 *
 * What it does: tells whether a domain is a name check_host() can work
 * with (RFC 7208 4.3), shortens an expanded name to the 253 characters of
 * a DNS name (7.3), sorts a failure code into the RFC's results, and
 * classifies DNS answers (void, failure).
 * Owns: nothing; the truncation works in the caller's buffer.
 * Trust: every name comes from strangers (SMTP commands, DNS, macro
 * expansion) and may hold any bytes of any length.
 * Limits: kRfcMaxDomainLength characters of a name, kRfcMaxLabelLength of
 * a label.
 * Errors: none; each helper answers for every input.
 */
#ifndef VARDEN_LIB_EVAL_SPF_RFC7208_H
#define VARDEN_LIB_EVAL_SPF_RFC7208_H

#include <varden/spf_dns.h>
#include <varden/spf_log.h>
#include <varden/spf_record.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include <stddef.h>

#include <string>

namespace varden {

// Whether checks of this server follow RFC 7208.
inline bool rfc7208(const SPF_server_t *server) { return server != nullptr && server->rfc7208 != 0; }

// True when domain is a fully qualified, multi-label name (RFC 7208 4.3):
// 1 to 253 characters without the one optional trailing dot, labels of 1
// to 63 visible ASCII characters, and a top label of letters, digits and
// inner hyphens that is not all digits (so an address or an address
// literal is no domain). NULL is no domain.
bool rfc_domain_valid(const char *domain);

// Cuts an expanded name of more than 253 characters (a trailing dot not
// counted) from the left, a whole label at a time, until it fits
// (RFC 7208 7.3). Works in place; returns the new length.
size_t rfc_truncate_domain(char *name);

// True when name is domain or a name below it, without regard to case
// and to one trailing dot on either (RFC 7208 5.5: "mail.example.com" is
// within "example.com", "mail.bad-example.com" is not).
bool rfc_name_in_domain(const char *name, const char *domain);

// The %{p} value (RFC 7208 7.3): of the client's first 10 PTR names, those
// whose addresses include the client are validated; the one equal to
// domain wins, else one within domain, else the first; "unknown" when none
// is validated or the PTR lookup fails.
std::string rfc_validated_name(SPF_request_t *sr, const char *domain);

// The RFC result of a check that ended with code before or outside the
// mechanisms: none when there is no record, temperror for failures that
// may pass (DNS, memory, the time budget), permerror for the rest.
SPF_result_t rfc_result_for_code(SPF_errcode_t code);

// The terms that use DNS and count towards the limit of 10 (RFC 7208
// 4.6.4): include, a, mx, ptr, exists and redirect.
inline bool rfc_dns_term(int type) {
    return type == SPF_MECH_A || type == SPF_MECH_MX || type == SPF_MECH_PTR ||
           type == SPF_MECH_INCLUDE || type == SPF_MECH_EXISTS || type == SPF_MECH_REDIRECT;
}

// An answer that says the name or the record does not exist: NXDOMAIN, or
// no error and no records (a "void lookup", RFC 7208 4.6.4).
inline bool rfc_void_answer(const SPF_dns_rr_t *rr) {
    return rr->herrno == SPF_DNS_HOST_NOT_FOUND || rr->herrno == SPF_DNS_NO_DATA ||
           (rr->herrno == SPF_DNS_NETDB_SUCCESS && rr->count <= 0);
}

// An answer that is a DNS failure: any error other than "no such name" and
// "no such record" (RFC 7208 2.6.6, 5: temperror).
inline bool rfc_failed_answer(const SPF_dns_rr_t *rr) {
    return rr->herrno != SPF_DNS_NETDB_SUCCESS && rr->herrno != SPF_DNS_HOST_NOT_FOUND &&
           rr->herrno != SPF_DNS_NO_DATA;
}

}  // namespace varden

#endif /* VARDEN_LIB_EVAL_SPF_RFC7208_H */
