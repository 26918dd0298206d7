/*
 * libvarden public API: compiled SPF records, the record compiler, the
 * record helpers and the way back to text.
 *
 * Conventions:
 *  - A record made by SPF_compile_record (or SPF_record_new) belongs to the
 *    caller and is released with SPF_record_free; a macro made by
 *    SPF_compile_macro is one allocation released with SPF_macro_free (or
 *    free).
 *  - The compiled form lives in memory only. Every element (mechanism,
 *    modifier, data element) starts at a multiple of 4 from the start of its
 *    block; multi-byte header fields are in native byte order, addresses in
 *    network byte order. Bytes skipped by rounding are padding and carry no
 *    meaning.
 *  - Compiler messages (errors and warnings) go into the response passed in;
 *    the return value is the code of the first error in that response.
 *  - SPF_record_stringify writes into a caller-owned growable buffer given
 *    as the address of its pointer and of its size; start with NULL and 0,
 *    free it when done.
 *  - A required pointer argument that is NULL is reported through the error
 *    channel as "<name> is NULL"; the default error hook then aborts.
 */
#ifndef VARDEN_SPF_RECORD_H
#define VARDEN_SPF_RECORD_H

#include <stddef.h>
#include <stdint.h>
#include <varden/spf_types.h>
#include <varden/spf_log.h>
#include <varden/spf_response.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Mechanism types: the `type` byte of a mechanism element. 0 is never
 * stored. */
typedef enum SPF_mech_type_enum {
    SPF_MECH_A = 1,
    SPF_MECH_MX = 2,
    SPF_MECH_PTR = 3,
    SPF_MECH_INCLUDE = 4,
    SPF_MECH_IP4 = 5,
    SPF_MECH_IP6 = 6,
    SPF_MECH_EXISTS = 7,
    SPF_MECH_ALL = 8,
    SPF_MECH_REDIRECT = 9 /* the term "redirect=" */
} SPF_mech_type_t;

/* Data element kinds: the `kind` byte of a data element. */
typedef enum SPF_data_kind_enum {
    SPF_VAR_L = 0,  /* local part of the sender */
    SPF_VAR_S = 1,  /* sender */
    SPF_VAR_O = 2,  /* domain of the sender */
    SPF_VAR_D = 3,  /* current domain */
    SPF_VAR_I = 4,  /* client IP address */
    SPF_VAR_C = 5,  /* readable client IP; modifiers and explanations only */
    SPF_VAR_T = 6,  /* time stamp; modifiers and explanations only */
    SPF_VAR_P = 7,  /* validated domain name of the client */
    SPF_VAR_V = 8,  /* address family word */
    SPF_VAR_H = 9,  /* HELO domain */
    SPF_VAR_R = 10, /* receiving host; modifiers and explanations only */
    SPF_DATA_CIDR = 11,
    SPF_DATA_STRING = 12
} SPF_data_kind_t;

/* Flag bits of a variable element. A stored variable has at least one of
 * the six delimiter bits. */
#define SPF_VARF_REVERSE 0x01    /* "r": reverse the labels */
#define SPF_VARF_URL_ENCODE 0x02 /* the letter was upper case */
#define SPF_VARF_DOT 0x04        /* "." */
#define SPF_VARF_DASH 0x08       /* "-" */
#define SPF_VARF_PLUS 0x10       /* "+" */
#define SPF_VARF_EQUALS 0x20     /* "=" */
#define SPF_VARF_BAR 0x40        /* "|" */
#define SPF_VARF_UNDERSCORE 0x80 /* "_" */

/* Bits of a variable element's `unused` byte: the two delimiters RFC 7208
 * adds. Only the compiler in the RFC 7208 mode sets them (and never
 * SPF_VARF_BAR); in the default mode the byte is zero. */
#define SPF_VARF2_COMMA 0x01 /* "," */
#define SPF_VARF2_SLASH 0x02 /* "/" */

/* A stored CIDR prefix length of 0 ("/0": every address of the family),
 * in the `length` of an ip4/ip6 mechanism or in ip4_prefix/ip6_prefix of
 * a CIDR element. Only the RFC 7208 mode accepts "/0"; a stored 0 keeps
 * meaning "none given", the whole address. */
#define SPF_CIDR_ZERO 255

/* Header of a mechanism element, followed by its data: 4 address bytes for
 * ip4, 16 for ip6, `length` bytes of data elements for the other types. */
typedef struct SPF_mech_struct {
    uint8_t prefix;  /* SPF_result_t when it matches: 1 ?, 2 +, 3 -, 4 ~ */
    uint8_t type;    /* SPF_mech_type_t */
    uint16_t length; /* ip4/ip6: CIDR prefix (0 = whole address,
                        SPF_CIDR_ZERO = /0);
                        others: data bytes that follow (multiple of 4) */
} SPF_mech_t;

/* Variable element (kinds SPF_VAR_L to SPF_VAR_R). */
typedef struct SPF_data_var_struct {
    uint8_t kind;
    uint8_t keep_labels; /* right-hand labels to keep, 1 to 128 (to 255 in
                            the RFC 7208 mode); 0 = all */
    uint8_t flags;       /* SPF_VARF_* */
    uint8_t unused;      /* zero, or SPF_VARF2_* (RFC 7208 mode) */
} SPF_data_var_t;

/* CIDR element (kind SPF_DATA_CIDR): only first in mechanism data. */
typedef struct SPF_data_cidr_struct {
    uint8_t kind;
    uint8_t ip4_prefix; /* 1 to 31; 0 = none given or 32; SPF_CIDR_ZERO */
    uint8_t ip6_prefix; /* 1 to 127; 0 = none given or 128; SPF_CIDR_ZERO */
    uint8_t unused;     /* zero */
} SPF_data_cidr_t;

/* String element header (kind SPF_DATA_STRING), followed by `length`
 * characters without a NUL; the element takes ALIGN4(4 + length) bytes. */
typedef struct SPF_data_str_struct {
    uint8_t kind;
    uint8_t length;    /* 1 to 255 */
    uint8_t unused[2]; /* not significant */
} SPF_data_str_t;

/* A data element header: read `kind` first, then the matching view. */
typedef union SPF_data_union {
    uint8_t kind; /* SPF_data_kind_t */
    SPF_data_var_t dv;
    SPF_data_cidr_t dc;
    SPF_data_str_t ds;
} SPF_data_t;

/* Header of a modifier element: the name follows (no NUL), then, at
 * 4 + ALIGN4(name_length), `data_length` bytes of data elements. */
typedef struct SPF_mod_struct {
    uint16_t name_length; /* 1 to 511 */
    uint16_t data_length; /* multiple of 4 */
} SPF_mod_t;

/* The compiled record: two byte blocks and their figures. */
struct SPF_record_struct {
    SPF_server_t *server;   /* not owned; readers take the debug level here */
    uint8_t version;        /* always 1 */
    uint8_t mech_count;     /* mechanism elements in `mechs` */
    uint8_t mod_count;      /* modifier elements in `mods` */
    uint8_t dns_mech_count; /* stored mechanisms whose type queries DNS */
    unsigned char *mechs;   /* owned; NULL while empty */
    int mechs_capacity;     /* bytes allocated */
    int mechs_length;       /* bytes in use */
    unsigned char *mods;    /* owned; NULL while empty */
    int mods_capacity;
    int mods_length;
};

/* A compiled stand-alone macro string (an explanation text): one
 * allocation of 4 + length bytes. */
struct SPF_macro_struct {
    uint32_t length;      /* bytes of data elements that follow, <= 511 */
    unsigned char data[]; /* strings and variables, never a CIDR element */
};

/* The element headers are exactly four bytes; the byte layout depends on
 * it. (An array of negative size stops the build otherwise.) */
typedef char SPF_mech_t_is_4_bytes[sizeof(SPF_mech_t) == 4 ? 1 : -1];
typedef char SPF_data_t_is_4_bytes[sizeof(SPF_data_t) == 4 ? 1 : -1];
typedef char SPF_mod_t_is_4_bytes[sizeof(SPF_mod_t) == 4 ? 1 : -1];
typedef char SPF_macro_t_header_is_4_bytes[sizeof(SPF_macro_t) == 4 ? 1 : -1];

/* ---- Compiler ---------------------------------------------------------- */

/* Compiles a "v=spf1" record text. *spf_recordp is set to NULL first and to
 * the new record once the version check passed; it keeps the terms that
 * compiled cleanly even when errors were reported, and the caller frees it.
 * Returns 0 when spf_response holds no error, else the code of its first
 * error. With the server in the RFC 7208 mode the text is held to the
 * grammar of RFC 7208 section 12 (any error is then meant to make the
 * whole record unusable); otherwise to the library's own record language.
 * Required: spf_server, spf_recordp, record, spf_response. */
SPF_errcode_t SPF_compile_record(SPF_server_t *spf_server, SPF_response_t *spf_response,
        SPF_record_t **spf_recordp, const char *record);

/* Compiles a whole explanation text into a new macro (owned by the caller)
 * stored in *spf_macrop; on failure *spf_macrop is left untouched and the
 * error is in spf_response. spf_server may be NULL (no debug output, the
 * default mode); in the RFC 7208 mode the text is an explain-string of
 * RFC 7208 7.1 (visible characters and spaces, only the escapes "%%",
 * "%_", "%-" and macros). */
SPF_errcode_t SPF_compile_macro(SPF_server_t *spf_server, SPF_response_t *spf_response,
        SPF_macro_t **spf_macrop, const char *text);

/* ---- Record helpers ---------------------------------------------------- */

/* A new empty record for spf_server; text is not used. NULL when out of
 * memory. */
SPF_record_t *SPF_record_new(SPF_server_t *spf_server, const char *text);
/* Frees both blocks and the record. NULL is accepted and does nothing. */
void SPF_record_free(SPF_record_t *spf_record);
/* Frees a compiled macro. NULL is accepted and does nothing. */
void SPF_macro_free(SPF_macro_t *macro);
/* Finds the first modifier whose name equals mod_name without regard to
 * case. On success *datap points at its data elements inside the record
 * (valid while the record lives) and *datalenp holds their byte length;
 * otherwise SPF_E_MODIFIER_NOT_FOUND and the outputs are untouched. */
SPF_errcode_t SPF_record_lookup_modifier(SPF_record_t *spf_record, const char *mod_name,
        SPF_data_t **datap, size_t *datalenp);

/* ---- Back to text ------------------------------------------------------ */

/* Writes the canonical text of a record into *bufp (NUL-terminated),
 * enlarging the buffer as needed. On failure the buffer holds the text
 * written so far. */
SPF_errcode_t SPF_record_stringify(SPF_record_t *spf_record, char **bufp, size_t *buflenp);

/* Renders the data elements from data to data_end at *p_p (not past
 * p_end, one byte of which stays free) and advances *p_p. is_mod: the
 * elements belong to a modifier; cidr_ok: a leading CIDR element may stand
 * there; debug: non-zero prints debug lines. */
SPF_errcode_t SPF_data_stringify(const SPF_data_t *data, const SPF_data_t *data_end,
        char **p_p, char *p_end, int is_mod, int cidr_ok, int debug);

/* Prints a record's header figures and its text through the information
 * channel. spf_record may be NULL. Returns 0. */
SPF_errcode_t SPF_print_record(SPF_record_t *spf_record);
/* Prints the sizes of the three element headers. */
void SPF_print_sizeof(void);

#ifdef __cplusplus
}
#endif

#endif /* VARDEN_SPF_RECORD_H */
