/*
 * libvarden public API: the server, the configuration shared by all checks.
 *
 * Conventions:
 *  - A program makes one server with SPF_server_new, applies the setters it
 *    needs before the first request, and releases it with SPF_server_free.
 *    After set-up the server is only read and may be shared by threads.
 *  - Functions taking the address of a response pointer create the
 *    response when the pointer is NULL; the caller then owns it.
 *  - Records returned by SPF_server_get_record belong to the caller
 *    (SPF_record_free).
 */
#ifndef VARDEN_SPF_SERVER_H
#define VARDEN_SPF_SERVER_H

#include <varden/spf_types.h>
#include <stddef.h>
#include <varden/spf_log.h>
#include <varden/spf_response.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum SPF_dns_type_enum {
    SPF_DNS_RESOLV = 0,     /* a resolver layer alone (the system resolver) */
    SPF_DNS_CACHE = 1,      /* a cache layer over a resolver layer */
    SPF_DNS_ARES = 2,       /* a c-ares layer alone (SPF_dns_ares_new) */
    SPF_DNS_ARES_CACHE = 3  /* a cache layer over a c-ares layer */
} SPF_dns_type_t;

struct SPF_server_struct {
    SPF_dns_server_t *resolver;  /* owned: top layer of the DNS stack */
    SPF_record_t *local_policy;  /* owned */
    SPF_macro_t *explanation;    /* owned: default explanation */
    char *receiving_domain;      /* owned */
    int max_dns_lookups;
    int max_ptr_names;
    int max_mx_names;
    int sanitize;
    int debug;
    int rfc7208;                 /* non-zero: checks follow RFC 7208 (0 at creation) */
    char *authserv_id;           /* owned; NULL: the receiving domain */
    int check_timeout;           /* time budget of a check in ms; 0: none */
    struct SPF_server_counters *counters; /* owned: what the server counts */
};

/* The default time budget of a check, in milliseconds. */
#define SPF_CHECK_TIMEOUT_DEFAULT 20000

/* What a server has counted since it was made (SPF_server_get_stats). The
 * DNS figures count the questions its resolver layer put to the system
 * resolver, by outcome; questions never asked (names too long for DNS, a
 * spent time budget) and answers from the cache are not among them. */
struct SPF_stats_struct {
    unsigned long long dns_answers;       /* an answer (records, or none usable) */
    unsigned long long dns_nxdomain;      /* the name does not exist */
    unsigned long long dns_no_data;       /* the name has no record of the type */
    unsigned long long dns_temp_failures; /* SERVFAIL and other temporary failures */
    unsigned long long dns_timeouts;      /* no answer within the time-out */
    unsigned long long dns_failures;      /* permanent failures (FORMERR, a refused name) */
    unsigned long long cache_hits;        /* lookups the cache layer answered itself */
    unsigned long long cache_misses;      /* lookups it passed to the layer below */
    unsigned long long check_timeouts;    /* checks that ran out of their time budget */
};

/* What the compiled-record cache has counted and holds
 * (SPF_server_get_record_stats). */
struct SPF_record_stats_struct {
    unsigned long long hits;   /* records borrowed from the cache */
    unsigned long long misses; /* fetches that found none to borrow */
    unsigned long long entries;
    unsigned long long bytes;
};
typedef struct SPF_record_stats_struct SPF_record_stats_t;

/* The default bounds of the compiled-record cache. */
#define SPF_RECORD_CACHE_MAX_ENTRIES 8192
#define SPF_RECORD_CACHE_MAX_BYTES (16UL << 20)

/* A new server with its DNS stack (a resolver layer, over the system
 * resolver or for SPF_DNS_ARES and SPF_DNS_ARES_CACHE over c-ares; for
 * SPF_DNS_CACHE and SPF_DNS_ARES_CACHE a cache layer of 2^8 buckets on
 * top), the default explanation, the default
 * local policy (the whitelist include alone) and the host name as receiving
 * domain. Every failure here is fatal through the error channel. */
SPF_server_t *SPF_server_new(SPF_dns_type_t dnstype, int debug);

/* Makes the c-ares layer of the server's stack ask these servers (the list
 * of SPF_dns_ares_set_servers; NULL or "": those of resolv.conf). Call it
 * before the first request. SPF_E_NOT_CONFIGURED when the stack has no
 * c-ares layer (SPF_DNS_RESOLV, SPF_DNS_CACHE), SPF_E_BAD_OPTION when the
 * list does not parse. Required: spf_server. */
SPF_errcode_t SPF_server_set_dns_servers(SPF_server_t *spf_server, const char *servers);

/* Frees the DNS stack, the compiled defaults and the server. Required:
 * spf_server. */
void SPF_server_free(SPF_server_t *spf_server);

/* Compiles exp (a macro string) as the default explanation. On failure the
 * previous one stays and the response holds the compiler's messages and
 * "Failed to compile explanation '...'". Required: spf_server, exp. */
SPF_errcode_t SPF_server_set_explanation(SPF_server_t *spf_server, const char *exp,
        SPF_response_t **spf_responsep);

/* Compiles "v=spf1 " + policy (+ " include:" + the whitelist domain when
 * use_default_whitelist) as the local policy. On failure the previous one
 * stays and the response holds "Failed to compile local policy '...'".
 * Required: spf_server, policy. */
SPF_errcode_t SPF_server_set_local_policy(SPF_server_t *spf_server, const char *policy,
        int use_default_whitelist, SPF_response_t **spf_responsep);

/* Stores a copy of dom, or the host name when dom is NULL (SPF_E_INTERNAL
 * when the host name is not available; "localhost" is stored then). */
SPF_errcode_t SPF_server_set_receiving_domain(SPF_server_t *spf_server, const char *dom);

/* The authentication service identifier that opens the Authentication-
 * Results text (RFC 8601 2.5): a copy of id, or with NULL the receiving
 * domain, whatever it is when a text is built. Returns 0, or
 * SPF_E_NO_MEMORY with the previous identifier kept. Required: spf_server. */
SPF_errcode_t SPF_server_set_authserv_id(SPF_server_t *spf_server, const char *id);
/* The identifier in use: the one set, else the receiving domain. Owned by
 * the server. Required: spf_server. */
const char *SPF_server_get_authserv_id(SPF_server_t *spf_server);

/* Non-zero: unprintable bytes of the built texts are shown as "?". */
SPF_errcode_t SPF_server_set_sanitize(SPF_server_t *spf_server, int sanitize);

/* Non-zero: every check follows RFC 7208 (the "RFC 7208 mode"): each query
 * concludes its response with one of the RFC's seven results (none for a
 * domain without record or that is not a valid name, temperror for DNS
 * failures, permerror for several records, syntax errors and the limits),
 * redirect is a modifier, the lookup limits are the RFC's, expanded
 * target names are looked up whatever their octets, internationalized
 * sender domains and HELO names by their A-labels, and
 * SPF_result_rfc7208_name gives the result names. 0 (the default) keeps
 * the library's own rules. Set it before the first request. Returns 0. */
SPF_errcode_t SPF_server_set_rfc7208(SPF_server_t *spf_server, int on);
int SPF_server_get_rfc7208(SPF_server_t *spf_server);

/* The setters store any value unchecked and return 0; the evaluation uses
 * at most 10 DNS mechanisms, 5 MX and 5 PTR names whatever is stored. */
SPF_errcode_t SPF_server_set_max_dns_lookups(SPF_server_t *spf_server, int max_dns_lookups);
SPF_errcode_t SPF_server_set_max_mx_names(SPF_server_t *spf_server, int max_mx_names);
SPF_errcode_t SPF_server_set_max_ptr_names(SPF_server_t *spf_server, int max_ptr_names);
int SPF_server_get_max_dns_lookups(SPF_server_t *spf_server);
int SPF_server_get_max_mx_names(SPF_server_t *spf_server);
int SPF_server_get_max_ptr_names(SPF_server_t *spf_server);

/* The time budget of every check (query) made with the server, in
 * milliseconds (default SPF_CHECK_TIMEOUT_DEFAULT; 0 turns it off). It is
 * tested before every DNS lookup of a check: once it is spent, lookups are
 * not made and fail as temporary failures; and a lookup may take at most
 * what is left (the resolver counts whole seconds, so the last lookup may
 * end up to a second late). A check that the budget stopped and that
 * therefore ends without a result or with a temporary error ends with the
 * result error (temperror in RFC 7208 mode), the code SPF_E_CHECK_TIMEOUT
 * and an error saying that the budget ran out; a check that still reaches
 * its result (the stopped lookup was only for an explanation, say) keeps
 * it. Below the budget nothing changes. SPF_E_BAD_OPTION for a negative
 * value (the budget stays as it was). Required: spf_server. */
SPF_errcode_t SPF_server_set_check_timeout(SPF_server_t *spf_server, int ms);
int SPF_server_get_check_timeout(SPF_server_t *spf_server);

/* Non-zero (the default): when a record's walk starts, the records of its
 * include and redirect targets whose names need no macro expansion are
 * asked of DNS ahead, all at once, while the walk goes on (and the records
 * of their targets as their answers come in), so an include tree costs
 * one round trip per level. No more names are asked than the lookup limit
 * lets the walk reach; what the walk never reaches is cancelled. The
 * results, explanations, headers and the lookup and void counts are the
 * same either way; only a stack whose resolver asks several questions at
 * once (SPF_DNS_ARES, SPF_DNS_ARES_CACHE) gains time. 0 asks each record
 * when the walk reaches it. Set it before the first request. Returns 0. */
SPF_errcode_t SPF_server_set_fetch_ahead(SPF_server_t *spf_server, int on);
int SPF_server_get_fetch_ahead(SPF_server_t *spf_server);

/* Copies the server's counters into *stats. The counters are read one by
 * one while other threads may be counting, so the figures are each exact
 * but not one instant's set. Cheap enough to call for every scrape.
 * Required: spf_server, stats. */
SPF_errcode_t SPF_server_get_stats(SPF_server_t *spf_server, SPF_stats_t *stats);

/* The compiled-record cache: a domain's record is compiled once per mode
 * and kept as long as the TXT answer it came from lives in the cache layer
 * on top of the DNS stack (without a cache layer nothing is kept), shared
 * by every thread; a check uses it without copying it and still gets the
 * compiler's messages, also those of a record that does not compile. At
 * most max_entries records of at most max_bytes bytes (defaults
 * SPF_RECORD_CACHE_MAX_ENTRIES and SPF_RECORD_CACHE_MAX_BYTES; the oldest
 * go first); max_entries 0 turns the cache off. Checks not served from it
 * (debug on, a traced check, errors already in the response) fetch and
 * compile as without it. SPF_E_BAD_OPTION for negative entries or 0
 * bytes. Set it before the first request. Required: spf_server. */
SPF_errcode_t SPF_server_set_record_cache(SPF_server_t *spf_server, int max_entries, size_t max_bytes);

/* Copies the record cache's counters and size into *stats; zeros while it
 * is off. Required: spf_server, stats. */
SPF_errcode_t SPF_server_get_record_stats(SPF_server_t *spf_server, SPF_record_stats_t *stats);

/* Fetches the TXT records of the request's current domain, selects the one
 * beginning "v=spf1 " and compiles it into *spf_recordp (owned by the
 * caller, who frees it also on failure). DNS failures, no record, several
 * records and compile errors are returned as codes with an error in the
 * response; a domain that does not exist or has no data also sets the
 * result none. Required: spf_server, spf_request, spf_server->resolver,
 * spf_recordp, the current domain.
 * In the RFC 7208 mode (RFC 7208 4.4, 4.5) a record begins with "v=spf1"
 * in any case followed by a space or the end; the codes are then
 * SPF_E_NO_RECORD only for no record (no such name, no data, no TXT, no
 * SPF record), SPF_E_DNS_FAILURE for DNS failures, SPF_E_RESULT_UNKNOWN for
 * several records, and for a record that does not compile the compiler's
 * own code (SPF_E_SYNTAX for a NUL inside it), with *spf_recordp NULL. */
SPF_errcode_t SPF_server_get_record(SPF_server_t *spf_server, SPF_request_t *spf_request,
        SPF_response_t *spf_response, SPF_record_t **spf_recordp);

/* With the server's sanitize setting on, overwrites every byte of text
 * outside 0x20..0x7E with "?" in place. Returns text (NULL for NULL).
 * Required: spf_server. */
char *SPF_sanitize_text(SPF_server_t *spf_server, char *text);

#ifdef __cplusplus
}
#endif

#endif /* VARDEN_SPF_SERVER_H */
