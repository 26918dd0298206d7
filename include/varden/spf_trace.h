/*
 * libvarden public API: the evaluation trace of one check ("why this
 * result").
 *
 * Conventions:
 *  - A request asks for a trace with SPF_request_set_trace(sr, 1); every
 *    query it runs afterwards collects one into its response. The trace
 *    belongs to the response and is freed with it (SPF_response_destroy);
 *    SPF_response_get_trace returns NULL for a response made without.
 *  - The trace is a tree of steps, read in order as a flat list: each step
 *    has a level, and the steps after it one level deeper (up to the next
 *    step of its own level or above) are its children. Level 0 is the
 *    check itself; records, terms, DNS lookups, the explanation and the
 *    result follow below it in the order they happened.
 *  - Every text a step or accessor gives belongs to the trace. Texts come
 *    from strangers' records and DNS answers: they hold any bytes and are
 *    kept as they came (cut at a length limit, then marked with text_cut
 *    or items_cut), so print them through the formatters, which escape.
 *  - SPF_trace_text gives the indented plain-ASCII tree, one line per step;
 *    SPF_trace_json one line of JSON, every byte outside printable ASCII
 *    written as \u00XX with the byte's value, so the output is pure ASCII
 *    and valid JSON whatever the bytes. Both are built on first call.
 *  - A NULL trace argument is reported through the error channel.
 */
#ifndef VARDEN_SPF_TRACE_H
#define VARDEN_SPF_TRACE_H

#include <stddef.h>

#include <varden/spf_types.h>
#include <varden/spf_response.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a step is. */
typedef enum SPF_trace_kind_enum {
    SPF_TRACE_CHECK = 0,       /* the check: domain checked, client, identity */
    SPF_TRACE_RECORD = 1,      /* a record evaluated: domain, record text, depth, its outcome */
    SPF_TRACE_TERM = 2,        /* a term of the record: its text, whether it matched, why not */
    SPF_TRACE_LOOKUP = 3,      /* one DNS question and its answer */
    SPF_TRACE_EXPLANATION = 4, /* the explanation built for a fail: domain (or NULL), text */
    SPF_TRACE_RESULT = 5       /* how the check ended: result, reason, error */
} SPF_trace_kind_t;

/* How a term ended. */
typedef enum SPF_trace_match_enum {
    SPF_TRACE_NO_MATCH = 0, /* the walk went on; why says why */
    SPF_TRACE_MATCHED = 1,  /* its qualifier is the record's result */
    SPF_TRACE_ENDED = 2     /* it ended the record with an error (or a redirect's result) */
} SPF_trace_match_t;

typedef struct SPF_trace_step_struct {
    SPF_trace_kind_t kind;
    int level;              /* tree level; 0 for the check */
    const char *domain;     /* CHECK, RECORD: the domain; LOOKUP: the name asked;
                               EXPLANATION: the exp domain or NULL */
    const char *text;       /* CHECK: the client address; RECORD: the record;
                               TERM: the term with its qualifier; EXPLANATION:
                               the explanation; RESULT: the error text or NULL */
    int text_cut;           /* non-zero: text or domain was cut at its limit */

    /* RECORD */
    int depth;              /* include/redirect nesting, 0 the checked domain's */
    /* RECORD, TERM (when matched or ended) and RESULT: the outcome */
    SPF_result_t result;
    SPF_reason_t reason;
    SPF_errcode_t errcode;

    /* TERM */
    SPF_trace_match_t match;
    const char *why;        /* no match or ended: why, in words; NULL when matched */
    int dns_terms;          /* after the term: DNS-using terms of the check so far */
    int void_lookups;       /* after the term: void lookups (RFC 7208 mode) */
    int names;              /* mx, ptr: host names this term looked up */

    /* LOOKUP */
    int rr_type;            /* SPF_dns_rr_type_t asked */
    int herrno;             /* SPF_DNS_NETDB_SUCCESS or the failure */
    const char *outcome;    /* "answer", "no such name", "no data",
                               "temporary failure", "failure" */
    int item_count;         /* items in the answer */
    int items_kept;         /* of them in items (the first ones) */
    int items_cut;          /* non-zero: items dropped or an item cut */
    const char *const *items; /* answer items as text: addresses, names, TXT strings */
    long elapsed_ms;        /* time the lookup took */
    int from_cache;         /* non-zero: answered by the cache layer */
} SPF_trace_step_t;

/* Limits of one trace: the counts the check was held to, for readers. */
typedef struct SPF_trace_limits_struct {
    int dns_terms;          /* DNS-using terms per check */
    int void_lookups;       /* void lookups per check; -1 when not counted */
    int mx_names;           /* host names of one mx examined */
    int ptr_names;          /* host names of one ptr examined */
} SPF_trace_limits_t;

/* Non-zero: every later query of sr collects a trace into its response
 * (0 at creation: no trace, and no cost). Returns 0. Required: sr. */
SPF_errcode_t SPF_request_set_trace(SPF_request_t *sr, int on);

/* The trace of the check, owned by the response; NULL when the request
 * did not ask for one. Required: rp. */
SPF_trace_t *SPF_response_get_trace(SPF_response_t *rp);

/* The number of steps, and step idx (0 to count - 1; NULL outside). The
 * step belongs to the trace. Required: trace. */
int SPF_trace_step_count(SPF_trace_t *trace);
const SPF_trace_step_t *SPF_trace_get_step(SPF_trace_t *trace, int idx);

/* The limits the check ran under. Required: trace, out. */
void SPF_trace_get_limits(SPF_trace_t *trace, SPF_trace_limits_t *out);

/* Non-zero when steps were dropped because the trace reached its own
 * bound of steps (the check went on; the result step is always kept). */
int SPF_trace_steps_cut(SPF_trace_t *trace);

/* The indented text tree and the one-line JSON object, owned by the
 * trace; NULL only when memory runs out. Required: trace. */
const char *SPF_trace_text(SPF_trace_t *trace);
const char *SPF_trace_json(SPF_trace_t *trace);

/* The fullest JSON form of the trace that takes at most max bytes: the
 * whole trace; else the same without the lookups' answers; else without
 * the lookups; else the check and its result alone ("form" in the check
 * object says which, "steps_cut" is true once steps are left out). Each
 * form is whole, valid JSON. A new string the caller frees with free();
 * NULL when not even the last form fits or memory runs out. Required:
 * trace. */
char *SPF_trace_json_within(SPF_trace_t *trace, size_t max);

/* The JSON string (quotes included) of len bytes of text, escaped as the
 * trace's JSON is: pure ASCII, valid whatever the bytes. A new string the
 * caller frees with free(); NULL when memory runs out. Required: text. */
char *SPF_json_quote(const char *text, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* VARDEN_SPF_TRACE_H */
