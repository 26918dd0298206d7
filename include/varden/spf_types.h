/*
 * libvarden public API: the object types every header shares.
 *
 * Conventions of the whole API (each header repeats the ones it relies on):
 *  - Every object made by an SPF_*_new or SPF_*_create operation is owned by
 *    the caller and released with the matching _free or _destroy operation.
 *    Nothing is reference-counted.
 *  - Texts returned by response accessors belong to the response and stay
 *    valid until it is destroyed.
 *  - A growable buffer is passed as the address of a char pointer and the
 *    address of its size; a callee that needs more room enlarges it with
 *    realloc and updates the size. The caller frees it.
 *  - A required pointer argument that is NULL is reported through the error
 *    channel as "<name> is NULL"; the default error hook then aborts.
 *  - Library operations return an SPF_errcode_t (0 is success) and put their
 *    details into the response passed to them.
 */
#ifndef VARDEN_SPF_TYPES_H
#define VARDEN_SPF_TYPES_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SPF_server_struct SPF_server_t;
typedef struct SPF_request_struct SPF_request_t;
typedef struct SPF_response_struct SPF_response_t;
typedef struct SPF_error_struct SPF_error_t;
typedef struct SPF_record_struct SPF_record_t;
typedef struct SPF_macro_struct SPF_macro_t;
typedef struct SPF_dns_server_struct SPF_dns_server_t;
typedef struct SPF_dns_rr_struct SPF_dns_rr_t;
typedef struct SPF_stats_struct SPF_stats_t;
typedef struct SPF_trace_struct SPF_trace_t;

#ifdef __cplusplus
}
#endif

#endif /* VARDEN_SPF_TYPES_H */
