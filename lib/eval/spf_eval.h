/*
 * spf_eval: what the evaluation modules share inside the library.
 *
 * What it does: the client-address forms that macro expansion, the
 * interpreter and the debug lines all print, so each is written once; the
 * owners of DNS answers, records, macros and responses.
 * Owns: nothing; every helper writes into a caller buffer.
 * Trust: reads only the request's address fields.
 * Limits: the buffer sizes below hold the longest form with its NUL.
 * Errors: a form that cannot be produced gives false (or "ip-error" in
 * debug lines).
 */
#ifndef VARDEN_LIB_EVAL_SPF_EVAL_H
#define VARDEN_LIB_EVAL_SPF_EVAL_H

#include <varden/spf_dns.h>
#include <varden/spf_record.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>

#include <netinet/in.h>
#include <stddef.h>

#include "diag/spf_handles.h"

namespace varden {

// "255.255.255.255" / the longest inet_ntop form of an IPv6 address.
constexpr size_t kIpv4TextSize = 16;
constexpr size_t kIpv6TextSize = 46;
// 32 nibbles joined by dots, and a NUL.
constexpr size_t kIpv6NibbleSize = 64;

// Dotted-decimal text of an IPv4 address into out, which has room for
// kIpv4TextSize bytes. Returns out.
char *spf_ipv4_digits(struct in_addr addr, char *out);
// Dotted-decimal text of an IPv4 address (always possible). Returns buf.
const char *spf_ipv4_text(struct in_addr addr, char (&buf)[kIpv6TextSize]);
// Standard text of an IPv6 address; "ip-error" when it cannot be
// formatted. Returns buf.
const char *spf_ipv6_text(const struct in6_addr &addr, char (&buf)[kIpv6TextSize]);
// The 32 nibbles of an IPv6 address, most significant first, lower case,
// joined by dots: the %{i} form of an IPv6 client.
void spf_ipv6_nibbles(const struct in6_addr &addr, char (&buf)[kIpv6NibbleSize]);

}  // namespace varden

#endif /* VARDEN_LIB_EVAL_SPF_EVAL_H */
