/*
 * libvarden public API: DNS layers and the container of lookup results.
 *
 * Conventions:
 *  - Every DNS question goes through a stack of layers (SPF_dns_server_t).
 *    The top layer is asked with SPF_dns_lookup; a layer may ask the layer
 *    below it. A layer does not own the layer below: SPF_dns_free destroys
 *    a layer and everything under it.
 *  - Every lookup returns a new SPF_dns_rr_t that the caller owns and
 *    releases with SPF_dns_rr_free. A lookup never returns NULL; DNS
 *    failures travel in the container's herrno (SPF_DNS_HOST_NOT_FOUND,
 *    SPF_DNS_TRY_AGAIN, SPF_DNS_NO_RECOVERY, SPF_DNS_NO_DATA). A container
 *    with herrno SPF_DNS_NETDB_SUCCESS and count 0 is an answer without
 *    records.
 *  - Item payloads by rr_type: A 4 bytes (struct in_addr, network order),
 *    AAAA 16 bytes (struct in6_addr), MX and PTR a NUL-terminated host
 *    name, TXT all character-strings of one record joined, NUL-terminated;
 *    TXT data may itself hold NULs, so its length is kept beside it
 *    (SPF_dns_rr_text_length).
 *    Every item buffer holds at least 4 bytes.
 *  - A required pointer argument that is NULL is reported through the error
 *    channel as "<name> is NULL"; the default error hook then aborts.
 *  - Layers may be used from several threads at once.
 */
#ifndef VARDEN_SPF_DNS_H
#define VARDEN_SPF_DNS_H

#include <stddef.h>
#include <time.h>
#include <netinet/in.h>

#include <varden/spf_types.h>
#include <varden/spf_log.h>

#ifdef __cplusplus
extern "C" {
#endif

/* RR type numbers (the DNS type codes). */
#define SPF_DNS_RR_INVALID 0
#define SPF_DNS_RR_A 1
#define SPF_DNS_RR_NS 2
#define SPF_DNS_RR_CNAME 5
#define SPF_DNS_RR_PTR 12
#define SPF_DNS_RR_MX 15
#define SPF_DNS_RR_TXT 16
#define SPF_DNS_RR_AAAA 28
#define SPF_DNS_RR_ANY 255

/* herrno values: the system resolver's h_errno codes. */
#define SPF_DNS_NETDB_SUCCESS 0 /* answer received */
#define SPF_DNS_HOST_NOT_FOUND 1 /* the name does not exist */
#define SPF_DNS_TRY_AGAIN 2      /* temporary failure */
#define SPF_DNS_NO_RECOVERY 3    /* permanent failure */
#define SPF_DNS_NO_DATA 4        /* the name has no record of the type */

/* Buffer sizes of the reverse names, terminator included:
 * "255.255.255.255.in-addr.arpa" and 32 nibbles + "ip6.arpa". */
#define SPF_DNS_IPV4_REVERSE_SIZE 29
#define SPF_DNS_IPV6_REVERSE_SIZE 73

/* The range of cache bits SPF_dns_cache_new accepts. */
#define SPF_DNS_CACHE_BITS_MIN 1
#define SPF_DNS_CACHE_BITS_MAX 16

/* The most bytes a cache layer's stored answers take unless
 * SPF_dns_cache_set_max_bytes says otherwise (64 MiB). */
#define SPF_DNS_CACHE_MAX_BYTES (64UL * 1024 * 1024)

/* One DNS layer. */
struct SPF_dns_server_struct {
    /* Frees this layer's private data and the layer; not the layer below. */
    void (*destroy)(SPF_dns_server_t *spf_dns_server);
    /* Answers one question with a new container, never NULL. */
    SPF_dns_rr_t *(*lookup)(SPF_dns_server_t *spf_dns_server, const char *domain, int rr_type,
                            int should_cache);
    SPF_dns_server_t *layer_below; /* not owned */
    const char *name;              /* for debug lines; not owned */
    int debug;                     /* 0 silent; 1+ a line before and after each lookup */
    void *layer_data;              /* owned by the layer */
};

/* The result of one lookup. */
struct SPF_dns_rr_struct {
    char *domain;        /* owned copy of the name asked for; NULL when empty */
    size_t domain_size;  /* bytes allocated for domain; 0 when NULL */
    int rr_type;         /* the type asked for */
    int count;           /* valid items, 0 to capacity */
    void **items;        /* capacity owned payload buffers (NULL where none) */
    size_t *item_sizes;  /* allocated size of each item buffer */
    int capacity;        /* slots in items and item_sizes */
    long ttl;            /* lifetime in seconds; 0 from the resolver layer */
    time_t expires;      /* expiry instant of a cached copy; 0 otherwise */
    int herrno;          /* SPF_DNS_NETDB_SUCCESS or a failure */
    SPF_dns_server_t *source; /* layer that produced the answer; not owned */
    size_t *item_lengths; /* text items: bytes before the terminator, NULs
                             included, as SPF_dns_rr_set_text recorded them;
                             0 where none was recorded (read them with
                             SPF_dns_rr_text_length) */
};

/* ---- Dispatch ---------------------------------------------------------- */

/* Calls off the checks the calling thread runs while `*called_off` is
 * non-zero: every later lookup of this thread is refused as if the check's
 * time budget were spent, so a check whose answer nobody waits for any more
 * ends at its next lookup (with the budget's temporary error). The flag
 * stays the caller's; another thread may set it at any time, with an atomic
 * store (__atomic_store_n). NULL watches nothing. Returns the flag watched
 * before, so that the caller can put it back. */
const int *SPF_dns_watch_called_off(const int *called_off);

/* Asks the layer; prints a debug line before and after when its debug is
 * non-zero. Returns a container owned by the caller, never NULL. */
SPF_dns_rr_t *SPF_dns_lookup(SPF_dns_server_t *spf_dns_server, const char *domain, int rr_type,
                             int should_cache);

/* Looks up d.c.b.a.in-addr.arpa for the address a.b.c.d. */
SPF_dns_rr_t *SPF_dns_lookup_ipv4_reverse(SPF_dns_server_t *spf_dns_server, struct in_addr ipv4,
                                          int rr_type, int should_cache);

/* Looks up the 32-nibble ip6.arpa name of the address. */
SPF_dns_rr_t *SPF_dns_lookup_ipv6_reverse(SPF_dns_server_t *spf_dns_server, struct in6_addr ipv6,
                                          int rr_type, int should_cache);

/* Writes the reverse names into caller buffers of the sizes above. */
void SPF_dns_ipv4_reverse_name(struct in_addr ipv4, char buf[SPF_DNS_IPV4_REVERSE_SIZE]);
void SPF_dns_ipv6_reverse_name(struct in6_addr ipv6, char buf[SPF_DNS_IPV6_REVERSE_SIZE]);

/* The request client's host name confirmed by a forward lookup (PTR names
 * confirmed by A for IPv4 clients, by AAAA for IPv6 clients), or "unknown".
 * Returns a new string the caller frees with free(), or NULL when memory
 * runs out. Looks up nothing for a client of another family. */
char *SPF_dns_client_hostname(SPF_dns_server_t *spf_dns_server, SPF_request_t *sr);

/* The same for an address given directly: family AF_INET with a
 * struct in_addr, or AF_INET6 with a struct in6_addr. */
char *SPF_dns_validated_hostname(SPF_dns_server_t *spf_dns_server, int family, const void *addr);

/* Destroys the layer and every layer below it. */
void SPF_dns_free(SPF_dns_server_t *spf_dns_server);

/* "A", "AAAA", "MX", "TXT", "PTR", "ANY", "BAD" for 0, "??" for others. */
const char *SPF_dns_rr_type_name(int rr_type);

/* ---- RR container ------------------------------------------------------- */

/* A new empty container, or NULL when memory runs out. */
SPF_dns_rr_t *SPF_dns_rr_new_for(SPF_dns_server_t *source, const char *domain, int rr_type,
                                 long ttl, int herrno);

/* Makes slot idx exist with a buffer of at least len bytes (at least 4).
 * Growth: capacity + idx + idx/4 + 4 slots; buffers never shrink. */
SPF_errcode_t SPF_dns_rr_reserve(SPF_dns_rr_t *spfrr, int idx, size_t len);

/* Stores len bytes of text (which may hold NULs) as item idx, followed by
 * a NUL, and records its length: TXT data keeps every byte this way.
 * Required: spfrr, and text when len > 0. */
SPF_errcode_t SPF_dns_rr_set_text(SPF_dns_rr_t *spfrr, int idx, const char *text, size_t len);

/* The length of text item idx: the one SPF_dns_rr_set_text recorded, else
 * the bytes before the item's first NUL; 0 for a slot without a buffer.
 * Required: spfrr. */
size_t SPF_dns_rr_text_length(const SPF_dns_rr_t *spfrr, int idx);

/* Copies src into a new container stored through dstp. On SPF_E_NO_MEMORY
 * *dstp may hold a partial copy that the caller frees. */
SPF_errcode_t SPF_dns_rr_dup(SPF_dns_rr_t **dstp, SPF_dns_rr_t *src);

/* Frees the container with every item buffer. */
void SPF_dns_rr_free(SPF_dns_rr_t *spfrr);

/* ---- Resolver layer ------------------------------------------------------ */

/* A layer over the system resolver, or NULL when res_init fails. name NULL
 * means "resolv". Asks layer_below (may be NULL) only for names the system
 * resolver says do not exist. */
SPF_dns_server_t *SPF_dns_resolv_new(SPF_dns_server_t *layer_below, const char *name, int debug);

/* ---- Asynchronous resolver layer (c-ares) ---------------------------------- */

/* A layer over c-ares that answers exactly as the resolver layer does (the
 * same containers, herrno values and debug lines) but never waits past a
 * check's time budget, also over TCP for truncated answers, and opens no
 * socket and reads no file per question: the servers of resolv.conf are
 * read once, here; each thread keeps a channel of its own. name NULL means
 * "ares". Asks layer_below (may be NULL) only for names that do not exist.
 * NULL when c-ares cannot start or memory runs out. */
SPF_dns_server_t *SPF_dns_ares_new(SPF_dns_server_t *layer_below, const char *name, int debug);

/* Replaces the servers the layer asks: a comma-separated list of
 * ADDR[:PORT] (an IPv6 address with a port as [ADDR]:PORT); NULL or ""
 * returns to the servers of resolv.conf (read again). Set it before the
 * layer is used; threads that have asked already switch at their next
 * question. SPF_E_BAD_OPTION when the list does not parse (the servers
 * stay), SPF_E_NOT_CONFIGURED when the layer is no c-ares layer.
 * Required: spf_dns_server. */
SPF_errcode_t SPF_dns_ares_set_servers(SPF_dns_server_t *spf_dns_server, const char *servers);

/* ---- Cache layer --------------------------------------------------------- */

/* A caching layer over layer_below (required), cache_bits in 1..16. name
 * NULL means "cache". NULL when memory runs out.
 * It holds at most 128 * 2^cache_bits answers, and never more than 65536
 * by default (32768 for 8 bits; SPF_dns_cache_set_max_entries changes the
 * limit), taking at most SPF_DNS_CACHE_MAX_BYTES in all
 * (SPF_dns_cache_set_max_bytes). A new answer that finds the layer full first pushes out an
 * expired answer (the earliest expired), else the oldest one stored; a hit
 * renews neither an answer's age nor its lifetime. The hash table has one
 * bucket per entry of the limit, rounded up to a power of two, at least
 * 2^cache_bits and at most 65536 buckets. Names that agree in their first
 * 2 * cache_bits non-dot characters (8 for 4 bits or fewer) share a
 * bucket, and one bucket holds at most 16 answers: a new answer for a full
 * bucket first pushes out the bucket's expired answers, else its oldest
 * one. */
SPF_dns_server_t *SPF_dns_cache_new(SPF_dns_server_t *layer_below, const char *name, int debug,
                                    int cache_bits);

/* Replaces the lifetime floors (seconds) of stored answers: every answer,
 * failed answers, TXT answers, names ending in ".arpa". Defaults 30, 1800,
 * 1800, 1800. Temporary failures (SPF_DNS_TRY_AGAIN) are never stored.
 * SPF_E_NOT_CONFIGURED when the layer is not a cache layer. */
SPF_errcode_t SPF_dns_cache_set_ttls(SPF_dns_server_t *spf_dns_server, int min_ttl, int error_ttl,
                                     int txt_ttl, int reverse_ttl);

/* When set, only lookups flagged worth caching are stored (the default
 * for 11 cache bits or fewer). SPF_E_NOT_CONFIGURED as above. */
SPF_errcode_t SPF_dns_cache_set_selective(SPF_dns_server_t *spf_dns_server, int selective);

/* Replaces the most answers the layer holds (1 or more) and resizes its
 * table to match; answers above a lower limit go at once, oldest first
 * after the expired ones. SPF_E_BAD_OPTION for a limit below 1,
 * SPF_E_NO_MEMORY when the new table cannot be made (nothing changes),
 * SPF_E_NOT_CONFIGURED as above. Safe while other threads look up. */
SPF_errcode_t SPF_dns_cache_set_max_entries(SPF_dns_server_t *spf_dns_server, int max_entries);

/* Replaces the most bytes the stored answers may take (1 or more; by
 * default SPF_DNS_CACHE_MAX_BYTES). Each answer counts with its entry, its
 * copy of the name and its data; a new answer that would pass the limit
 * first pushes out others (expired ones first, then the oldest), and one
 * larger than the whole limit is not stored. A lower limit pushes out
 * answers at once. SPF_E_BAD_OPTION for 0, SPF_E_NOT_CONFIGURED as above.
 * Names longer than a DNS name can be (over 253 characters besides a
 * trailing dot, or a label over 63) never reach a layer: SPF_dns_lookup
 * answers them SPF_DNS_NO_RECOVERY itself. */
SPF_errcode_t SPF_dns_cache_set_max_bytes(SPF_dns_server_t *spf_dns_server, size_t max_bytes);

/* ---- In-memory layer ----------------------------------------------------- */

/* A layer answering from a table of names held in memory, for tests and
 * for fixed local data. Names are matched without regard to letter case
 * and to a trailing dot, by the octets of their labels: a name asked for
 * (or given to the functions below) is read as the resolver reads a query
 * name, "\X" and "\DDD" escaping one octet, a zone file's owner name is
 * the octets written; CNAME records are followed (at most 8 steps). A
 * name with no entry gives SPF_DNS_HOST_NOT_FOUND, or the answer of
 * layer_below when there is one; a name with entries but none of the type
 * gives SPF_DNS_NO_DATA. name NULL means "zone". NULL when memory runs out.
 * The layer counts the lookups it answers. The functions below return
 * SPF_E_NOT_CONFIGURED (counts: -1) for a layer of another kind. */
SPF_dns_server_t *SPF_dns_zone_new(SPF_dns_server_t *layer_below, const char *name, int debug);

/* Adds one record. data is the record's value in zone-file form:
 * A "192.0.2.1", AAAA "2001:db8::1", MX "10 mx.example.org" (or a bare
 * host name), PTR and CNAME a host name, TXT one or more quoted strings
 * ("v=spf1 " "-all") or one unquoted word. SPF_E_SYNTAX when data does not
 * parse for the type. */
SPF_errcode_t SPF_dns_zone_add(SPF_dns_server_t *spf_dns_server, const char *domain, int rr_type,
                               const char *data);

/* Makes every lookup of domain with rr_type (SPF_DNS_RR_ANY: of any type)
 * answer with herrno (SPF_DNS_HOST_NOT_FOUND, SPF_DNS_TRY_AGAIN,
 * SPF_DNS_NO_RECOVERY or SPF_DNS_NO_DATA) and no items. SPF_DNS_NO_DATA for
 * ANY marks a name that exists with no records. */
SPF_errcode_t SPF_dns_zone_set_outcome(SPF_dns_server_t *spf_dns_server, const char *domain,
                                       int rr_type, int herrno);

/* Adds the entries of zone-file text (the format of tests/dns/README.md).
 * On a bad line returns SPF_E_SYNTAX and, when err_line is not NULL,
 * stores its 1-based number there; the lines before it stay added. */
SPF_errcode_t SPF_dns_zone_load_text(SPF_dns_server_t *spf_dns_server, const char *text,
                                     int *err_line);

/* The same for a file; SPF_E_NOT_CONFIGURED when it cannot be read. */
SPF_errcode_t SPF_dns_zone_load_file(SPF_dns_server_t *spf_dns_server, const char *path,
                                     int *err_line);

/* Lookups this layer has answered: of domain with rr_type (domain matched
 * like a zone name; rr_type SPF_DNS_RR_ANY counts every type), or all of
 * them when domain is NULL. */
long SPF_dns_zone_lookup_count(SPF_dns_server_t *spf_dns_server, const char *domain, int rr_type);

/* Forgets the counts. */
void SPF_dns_zone_reset_counts(SPF_dns_server_t *spf_dns_server);

#ifdef __cplusplus
}
#endif

#endif /* VARDEN_SPF_DNS_H */
