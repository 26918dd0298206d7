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
#include <varden/spf_log.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum SPF_dns_type_enum {
    SPF_DNS_RESOLV = 0, /* a resolver layer alone */
    SPF_DNS_CACHE = 1   /* a cache layer over a resolver layer */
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
};

/* Functions: the evaluation engine's owner completes this header. */

#ifdef __cplusplus
}
#endif

#endif /* VARDEN_SPF_SERVER_H */
