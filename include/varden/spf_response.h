/*
 * libvarden public API: the response of one SPF check.
 *
 * Conventions:
 *  - A response is made by a query (or SPF_response_create) and released
 *    by SPF_response_destroy, or by SPF_response_merge for the one that is
 *    not kept. It belongs to one thread at a time.
 *  - Texts returned by the accessors belong to the response and stay valid
 *    until it is destroyed (the built texts until it is concluded
 *    again). A message pointer stays valid until the next message is
 *    appended.
 *  - The operations of this header do not test their response for NULL.
 */
#ifndef VARDEN_SPF_RESPONSE_H
#define VARDEN_SPF_RESPONSE_H

#include <stdint.h>
#include <varden/spf_types.h>
#include <varden/spf_log.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum SPF_result_enum {
    SPF_RESULT_INVALID = 0,
    SPF_RESULT_NEUTRAL = 1,
    SPF_RESULT_PASS = 2,
    SPF_RESULT_FAIL = 3,
    SPF_RESULT_SOFTFAIL = 4,
    SPF_RESULT_NONE = 5,
    SPF_RESULT_ERROR = 6,
    SPF_RESULT_UNKNOWN = 7
} SPF_result_t;

typedef enum SPF_reason_enum {
    SPF_REASON_NONE = 0,
    SPF_REASON_NOT_FOUND = 1,
    SPF_REASON_LOCALHOST = 2,
    SPF_REASON_LOCAL_POLICY = 3,
    SPF_REASON_MECHANISM = 4,
    SPF_REASON_DEFAULT = 5,
    SPF_REASON_SECONDARY_MX = 6
} SPF_reason_t;

/* One entry of a response's message list. */
struct SPF_error_struct {
    SPF_errcode_t code;
    char *text;      /* owned by the response */
    int8_t is_error; /* 1 error, 0 warning */
};

/* Most messages a response keeps; further ones are dropped silently. */
#define SPF_RESPONSE_MAX_MESSAGES 65535

struct SPF_response_struct {
    SPF_request_t *spf_request; /* not owned */
    SPF_record_t *exp_record;   /* not owned: record whose exp= applies */
    SPF_result_t result;
    SPF_reason_t reason;
    SPF_errcode_t errcode;
    char *received_header;      /* owned: "Received-SPF: ..." */
    char *received_value;       /* points into received_header + 14 */
    char *header_comment;       /* owned */
    char *smtp_comment;         /* owned */
    char *explanation_text;     /* owned; the explanation of a fail in the
                                   RFC 7208 mode, otherwise never filled */
    SPF_error_t *messages;      /* owned */
    uint16_t messages_allocated;
    uint16_t messages_used;
    uint16_t error_count;
    int dns_mechs_used;
    char *matched_mechanism;    /* owned: the mechanism that matched, spelled as in
                                   the record without qualifier; NULL when none did */
    char *auth_results;         /* owned: Authentication-Results value (RFC 7208 mode) */
    int void_lookups;           /* RFC 7208 mode: terms whose lookup found no record */
    SPF_trace_t *trace;         /* owned: the check's trace (spf_trace.h); NULL when not asked */
};

SPF_response_t *SPF_response_create(SPF_request_t *spf_request);
void SPF_response_destroy(SPF_response_t *spf_response);
/* Returns the response to keep and destroys the other one. */
SPF_response_t *SPF_response_merge(SPF_response_t *main_response, SPF_response_t *secondary);

/* Appending: each returns its code argument. A NULL format stores the
 * code's text literally. Position forms append " near '%.12s'". */
SPF_errcode_t SPF_response_push_error(SPF_response_t *rp, SPF_errcode_t code,
        const char *format, ...) SPF_PRINTF_LIKE(3, 4);
SPF_errcode_t SPF_response_push_error_at(SPF_response_t *rp, SPF_errcode_t code,
        const char *start, const char *position, const char *format, ...) SPF_PRINTF_LIKE(5, 6);
SPF_errcode_t SPF_response_push_error_at_index(SPF_response_t *rp, SPF_errcode_t code,
        const char *start, int index, const char *format, ...) SPF_PRINTF_LIKE(5, 6);
SPF_errcode_t SPF_response_push_warning(SPF_response_t *rp, SPF_errcode_t code,
        const char *format, ...) SPF_PRINTF_LIKE(3, 4);
SPF_errcode_t SPF_response_push_warning_at(SPF_response_t *rp, SPF_errcode_t code,
        const char *start, const char *position, const char *format, ...) SPF_PRINTF_LIKE(5, 6);
SPF_errcode_t SPF_response_push_warning_at_index(SPF_response_t *rp, SPF_errcode_t code,
        const char *start, int index, const char *format, ...) SPF_PRINTF_LIKE(5, 6);

SPF_result_t SPF_response_get_result(SPF_response_t *rp);
SPF_reason_t SPF_response_get_reason(SPF_response_t *rp);
SPF_errcode_t SPF_response_get_errcode(SPF_response_t *rp);
const char *SPF_response_get_received_header(SPF_response_t *rp);
const char *SPF_response_get_received_value(SPF_response_t *rp);
const char *SPF_response_get_header_text(SPF_response_t *rp);
const char *SPF_response_get_smtp_text(SPF_response_t *rp);
/* The Authentication-Results value (RFC 8601) without the field name,
 * "<authserv-id>; spf=<result> (<comment>) smtp.mailfrom=<sender>" or
 * "... smtp.helo=<HELO name>" for the HELO identity; NULL in the default
 * mode. Rebuilt with the other texts at every conclusion. */
const char *SPF_response_get_auth_results(SPF_response_t *rp);
const char *SPF_response_get_explanation_text(SPF_response_t *rp);
int SPF_response_message_count(SPF_response_t *rp);
int SPF_response_error_count(SPF_response_t *rp);
int SPF_response_warning_count(SPF_response_t *rp);
SPF_error_t *SPF_response_get_message(SPF_response_t *rp, int idx);
SPF_errcode_t SPF_error_get_code(SPF_error_t *err);
const char *SPF_error_get_text(SPF_error_t *err);
int SPF_error_is_error(SPF_error_t *err);

const char *SPF_result_name(SPF_result_t result);
const char *SPF_reason_name(SPF_reason_t reason);
/* The RFC 7208 name of a result: "pass", "fail", "softfail", "neutral",
 * "none", "temperror" (SPF_RESULT_ERROR), "permerror" (SPF_RESULT_UNKNOWN);
 * "(invalid)" for SPF_RESULT_INVALID and values out of range. */
const char *SPF_result_rfc7208_name(SPF_result_t result);

/* Stores 1, 2, 1. */
void SPF_library_version(int *major, int *minor, int *patch);

#ifdef __cplusplus
}
#endif

#endif /* VARDEN_SPF_RESPONSE_H */
