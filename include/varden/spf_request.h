/*
 * libvarden public API: the request of one SPF check, the three queries,
 * the result texts and the evaluation entry points.
 *
 * Conventions:
 *  - A request is made for one server with SPF_request_new, filled by the
 *    setters in any order (a later call replaces the earlier value), queried
 *    any number of times and released with SPF_request_free. It belongs to
 *    one thread at a time; several requests may share one server.
 *  - The request owns every string it stores; the setters copy their
 *    arguments. current_domain and recipient_domain are not owned: during
 *    a query current_domain points into sender_domain, helo_domain or the
 *    caller's recipient text, which must stay valid until the query returns.
 *  - Every query stores a new response through its response address (even
 *    when it fails); the caller owns it and frees it with
 *    SPF_response_destroy.
 *  - An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is stored as the IPv4
 *    client a.b.c.d: it is checked exactly like that IPv4 address.
 *  - A required pointer argument that is NULL is reported through the error
 *    channel as "<name> is NULL"; the default error hook then aborts.
 *
 * Interfaces used here that the evaluation engine provides (declared in
 * the last section of this header): SPF_record_evaluate,
 * SPF_response_conclude and SPF_explanation_get. Nothing else is needed
 * from it.
 */
#ifndef VARDEN_SPF_REQUEST_H
#define VARDEN_SPF_REQUEST_H

#include <stddef.h>
#include <stdint.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <varden/spf_types.h>
#include <varden/spf_log.h>
#include <varden/spf_response.h>
#include <varden/spf_record.h> /* SPF_mech_t, SPF_data_t of the evaluation entry points */

#ifdef __cplusplus
extern "C" {
#endif

struct SPF_request_struct {
    SPF_server_t *spf_server;     /* not owned */
    int client_family;            /* 0 while unset, AF_INET or AF_INET6 */
    struct in_addr client_ipv4;   /* valid for AF_INET; 0.0.0.0 at creation */
    struct in6_addr client_ipv6;  /* valid for AF_INET6 */
    char *sender;                 /* owned: the envelope sender checked */
    char *helo_domain;            /* owned */
    const char *recipient_domain; /* not owned; no operation sets it */
    uint8_t apply_local_policy;   /* non-zero: consult the server's local policy */
    uint8_t check_helo;           /* non-zero: check helo_domain, not sender_domain */
    char *sender_local_part;      /* owned */
    char *sender_domain;          /* owned */
    char *client_hostname;        /* owned: cached validated host name */
    const char *current_domain;   /* not owned: domain under evaluation */
    int identity;                 /* SPF_identity_t the running query checks */
    uint8_t trace;                /* non-zero: queries collect a trace (spf_trace.h) */
};

/* The identity a query checks (RFC 7208 2.3, 2.4): stored in the request's
 * identity field while the query runs, so the texts can name it. */
typedef enum SPF_identity_enum {
    SPF_IDENTITY_MAILFROM = 0, /* the MAIL FROM sender (SPF_request_query_sender) */
    SPF_IDENTITY_HELO = 1      /* the HELO name (SPF_request_query_helo) */
} SPF_identity_t;

/* ---- Creation and release ------------------------------------------------ */

/* A new request without address or strings, bound to spf_server (not
 * owned). NULL when memory runs out. */
SPF_request_t *SPF_request_new(SPF_server_t *spf_server);

/* Frees the request and every string it owns. Required: sr. */
void SPF_request_free(SPF_request_t *sr);

/* ---- Setters --------------------------------------------------------------- */

/* Set the client address and drop the cached host name. Return 0. */
SPF_errcode_t SPF_request_set_client_ipv4(SPF_request_t *sr, struct in_addr addr);
SPF_errcode_t SPF_request_set_client_ipv6(SPF_request_t *sr, struct in6_addr addr);

/* Parse an address text (NULL means "0.0.0.0" and "::"). Return 0, or -1
 * with the request unchanged when the text is not an address. */
int SPF_request_parse_client_ipv4(SPF_request_t *sr, const char *input);
int SPF_request_parse_client_ipv6(SPF_request_t *sr, const char *input);

/* Replaces the HELO domain; when no sender is set yet, the sender becomes
 * "postmaster@" and the HELO domain. In the RFC 7208 mode a name with
 * non-ASCII labels is kept by its A-labels (IDNA2008, UTS #46
 * non-transitional; one that is not valid IDNA as given), as is the
 * sender's domain below. Required: dom. Returns 0, or SPF_E_NO_MEMORY
 * with the HELO domain unset. */
SPF_errcode_t SPF_request_set_helo(SPF_request_t *sr, const char *dom);

/* Replaces the sender, split at its last "@" into local part and domain;
 * an address without local part is checked as "postmaster@" and its
 * domain. In the RFC 7208 mode the null reverse-path, "" or "<>", is
 * "postmaster@" and the HELO domain (2.4), also when the HELO domain is
 * set later; without a HELO domain the sender stays unset (set the mode
 * before the sender). Required: from. Returns 0, or
 * SPF_E_NO_MEMORY with the three sender fields unset. */
SPF_errcode_t SPF_request_set_sender(SPF_request_t *sr, const char *from);

/* Non-zero: the evaluation consults the server's local policy for records
 * that end by rejecting (0 at creation). Returns 0. */
SPF_errcode_t SPF_request_set_apply_local_policy(SPF_request_t *sr, int apply);

/* ---- Accessors ------------------------------------------------------------- */

/* The client's validated host name ("unknown" when none), looked up on
 * first use and kept until the address changes. Owned by the request; NULL
 * only when memory runs out. Required: sr and its spf_server. */
const char *SPF_request_client_hostname(SPF_request_t *sr);

/* The server's receiving domain. Required: sr and its spf_server. */
const char *SPF_request_receiving_domain(SPF_request_t *sr);

/* ---- Queries ----------------------------------------------------------------- */

/* The MAIL FROM check of the sender's domain (the HELO domain when
 * check_helo is set). A client in 127.0.0.0/8 passes without DNS, except
 * in the RFC 7208 mode. In that mode every query concludes its response
 * (the result is never SPF_RESULT_INVALID) and returns the code stored in
 * it. */
SPF_errcode_t SPF_request_query_sender(SPF_request_t *spf_request,
        SPF_response_t **spf_responsep);

/* The HELO check (RFC 7208 2.3): the HELO domain's record, evaluated with
 * "postmaster@" and the HELO domain as the sender (the s, l and o macros),
 * whatever sender the request holds; the request's sender is unchanged
 * afterwards. A request without HELO domain gets the result none in the
 * RFC 7208 mode and SPF_E_NOT_CONFIGURED otherwise. */
SPF_errcode_t SPF_request_query_helo(SPF_request_t *spf_request,
        SPF_response_t **spf_responsep);

/* Passes when the client is a mail exchanger of the recipient's domain:
 * evaluates "v=spf1 mx:" and the text after the first "@" of rcpt_to (all
 * of it when it has none). A domain holding a blank, a control character,
 * "%" or "/" is refused with SPF_E_BAD_CHAR and not evaluated. Required:
 * rcpt_to. */
SPF_errcode_t SPF_request_query_secondary_mx(SPF_request_t *spf_request,
        SPF_response_t **spf_responsep, const char *rcpt_to);

/* Evaluates the caller's record text for the sender's domain. */
SPF_errcode_t SPF_request_query_given_record(SPF_request_t *spf_request,
        SPF_response_t **spf_responsep, const char *record);

/* ---- Result texts -------------------------------------------------------------- */

/* Rebuild one of the texts of a concluded response from its result,
 * reason and code and from its request. Each first frees the text it
 * replaces, so a failed build leaves NULL. Required: spf_response, its
 * spf_request and that request's spf_server. The SMTP comment (at most 320
 * characters, made for fail, softfail and none only, from the explanation
 * of exp_record, followed by " : Reason: " and the reason; in the RFC 7208
 * mode for fail only and the explanation alone, which the response also
 * keeps as its explanation text) returns the explanation's code; the
 * others return 0. In
 * the RFC 7208 mode the Received-SPF header takes the RFC's form (9.1):
 * "Received-SPF: <result> (<comment>) client-ip=...; envelope-from=...;
 * helo=...; receiver=...; identity=mailfrom|helo; mechanism=...;" with
 * problem=... for an error. A value stands as it is only when it is a
 * dot-atom or, in the default mode, an address of two dot-atoms (else a
 * quoted-string), and "(", ")" and "\" of the comment are escaped. */
SPF_errcode_t SPF_response_build_smtp_comment(SPF_response_t *spf_response);
SPF_errcode_t SPF_response_build_header_comment(SPF_response_t *spf_response);
SPF_errcode_t SPF_response_build_received_header(SPF_response_t *spf_response);
/* The fourth text: in the RFC 7208 mode the Authentication-Results value
 * (SPF_response_get_auth_results); in the default mode it only frees the
 * text, which stays NULL. Same requirements as above; returns 0. */
SPF_errcode_t SPF_response_build_auth_results(SPF_response_t *spf_response);

/* ==== Evaluation engine =============================================================
 * The interpreter, macro expansion and explanation retrieval add their
 * entry points below this line. */

/* Evaluates a compiled record for the request into the response and
 * concludes it; depth is 0 for a query (include, redirect and the local
 * policy go one level deeper, at most 20). The record's server is used,
 * not the request's. Returns the code stored in the response (0 for a
 * match or the default result). Required: spf_record, spf_request,
 * spf_response and the record's server. */
SPF_errcode_t SPF_record_evaluate(SPF_record_t *spf_record, SPF_request_t *spf_request,
        SPF_response_t *spf_response, int depth);

/* Stores result, reason and code in the response, then rebuilds its SMTP
 * comment, header comment, Received-SPF header and Authentication-Results
 * value. Returns errcode.
 * Required: spf_response, its spf_request and that request's spf_server. */
SPF_errcode_t SPF_response_conclude(SPF_response_t *spf_response, SPF_result_t result,
        SPF_reason_t reason, SPF_errcode_t errcode);

/* 1 when the request's IPv4 client and addr agree in the mechanism's CIDR
 * prefix (a/mx: its CIDR element, ip4: its length; none means /32); 0
 * otherwise, and always 0 for a client that is not IPv4. */
int SPF_match_ipv4(SPF_server_t *spf_server, SPF_request_t *spf_request,
        const SPF_mech_t *mech, struct in_addr addr);

/* The same for an IPv6 client (none means /128). */
int SPF_match_ipv6(SPF_server_t *spf_server, SPF_request_t *spf_request,
        const SPF_mech_t *mech, struct in6_addr addr);

/* The CIDR prefix length of the mechanism for the request's client, 0 when
 * it gives none, SPF_CIDR_ZERO for "/0". The mechanism's data must follow
 * its header. Required: mech. */
int SPF_mech_client_cidr(SPF_request_t *spf_request, const SPF_mech_t *mech);

/* Non-zero when host equals domain or ends with "." and domain, without
 * regard to case. */
int SPF_hostname_in_domain(const char *host, const char *domain);

/* Expands a run of data elements (data_len bytes from data) for the
 * request into the caller's growable buffer (*bufp may be NULL with
 * *buflenp 0), NUL-terminated. CIDR elements are skipped. Errors:
 * SPF_E_NO_MEMORY, SPF_E_INTERNAL, SPF_E_BAD_VARIABLE (an unknown element
 * kind), SPF_E_UNINITIALIZED (a variable without value for this request);
 * the buffer then stays valid with undefined content. Nothing is added to
 * the response. Required: spf_server, data, bufp, buflenp. */
SPF_errcode_t SPF_data_expand(SPF_server_t *spf_server, SPF_request_t *spf_request,
        SPF_response_t *spf_response, const SPF_data_t *data, size_t data_len,
        char **bufp, size_t *buflenp);

/* The expanded explanation for a failing check of spf_record: its
 * "exp-text" modifier, else the first TXT record of the domain its "exp"
 * modifier names, else the server's default explanation, else "SPF
 * failure: no explanation available". Warnings go into the response.
 * Returns 0, or the code of the expansion that failed, or
 * SPF_E_NOT_CONFIGURED (buffer untouched) without a current domain.
 * Required: all arguments. */
SPF_errcode_t SPF_explanation_get(SPF_server_t *spf_server, SPF_request_t *spf_request,
        SPF_response_t *spf_response, SPF_record_t *spf_record,
        char **bufp, size_t *buflenp);

/* Expands the value of the record's first modifier named mod_name (case
 * ignored) into the caller's growable buffer. SPF_E_MODIFIER_NOT_FOUND
 * when there is none; otherwise the code of the expansion. Required:
 * spf_record, mod_name, bufp, buflenp. */
SPF_errcode_t SPF_record_expand_modifier(SPF_server_t *spf_server, SPF_request_t *spf_request,
        SPF_response_t *spf_response, SPF_record_t *spf_record, const char *mod_name,
        char **bufp, size_t *buflenp);

#ifdef __cplusplus
}
#endif

#endif /* VARDEN_SPF_REQUEST_H */
