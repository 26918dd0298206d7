/*
 * libvarden public API: error codes and the four reporting channels.
 *
 * Conventions:
 *  - SPF_errcode_t 0 (SPF_E_NONE) is success; SPF_errcode_text gives the
 *    fixed English text of any code, "Unknown SPF error code" for others.
 *  - Reports go through four process-wide hooks that an application may
 *    overwrite (or set to NULL) before it starts threads using the library.
 *    The error hook must not return; the front end aborts if it does.
 *  - Every report is formatted into an 800-byte stack buffer (799
 *    characters at most); reporting never allocates.
 */
#ifndef VARDEN_SPF_LOG_H
#define VARDEN_SPF_LOG_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum SPF_errcode_enum {
    SPF_E_NONE = 0,
    SPF_E_NO_MEMORY = 1,
    SPF_E_NO_RECORD = 2,
    SPF_E_SYNTAX = 3,
    SPF_E_MODIFIER_PREFIX = 4,
    SPF_E_BAD_CHAR = 5,
    SPF_E_UNKNOWN_MECHANISM = 6,
    SPF_E_BAD_OPTION = 7,
    SPF_E_BAD_CIDR = 8,
    SPF_E_MISSING_OPTION = 9,
    SPF_E_INTERNAL = 10,
    SPF_E_BAD_ESCAPE = 11,
    SPF_E_BAD_VARIABLE = 12,
    SPF_E_TRUNCATION_DEPTH = 13,
    SPF_E_BAD_DELIMITER = 14,
    SPF_E_STRING_TOO_LONG = 15,
    SPF_E_TOO_MANY_MECHANISMS = 16,
    SPF_E_TOO_MANY_MODIFIERS = 17,
    SPF_E_TOO_MANY_DNS_LOOKUPS = 18,
    SPF_E_BAD_IP4 = 19,
    SPF_E_BAD_IP6 = 20,
    SPF_E_BAD_PREFIX = 21,
    SPF_E_RESULT_UNKNOWN = 22,
    SPF_E_UNINITIALIZED = 23,
    SPF_E_MODIFIER_NOT_FOUND = 24,
    SPF_E_NOT_CONFIGURED = 25,
    SPF_E_DNS_FAILURE = 26,
    SPF_E_HOST_IS_IP = 27,
    SPF_E_BAD_TLD = 28,
    SPF_E_AFTER_ALL = 29,
    SPF_E_INCLUDE_NONE = 30,
    SPF_E_RECURSION = 31,
    SPF_E_CHECK_TIMEOUT = 32,         /* the check's time budget ran out */
    SPF_E_TOO_MANY_VOID_LOOKUPS = 33, /* RFC 7208 mode: a third lookup without answer */
    SPF_E_TOO_MANY_MX_NAMES = 34,     /* RFC 7208 mode: an MX set of more than 10 names */
    SPF_E_INVALID_DOMAIN = 35,        /* RFC 7208 mode: the checked domain is not a valid name */
    SPF_E_DUPLICATE_MODIFIER = 36     /* RFC 7208 mode: exp or redirect given twice */
} SPF_errcode_t;

/* Static text of a code; never fails, never allocates. */
const char *SPF_errcode_text(SPF_errcode_t code);

/* A reporting hook: (source file or NULL, line, formatted message). */
typedef void (*SPF_log_handler_t)(const char *file, int line, const char *message);

extern SPF_log_handler_t SPF_error_handler;   /* initially SPF_stdio_error */
extern SPF_log_handler_t SPF_warning_handler; /* initially SPF_stdio_warning */
extern SPF_log_handler_t SPF_info_handler;    /* initially SPF_stdio_info */
extern SPF_log_handler_t SPF_debug_handler;   /* initially SPF_stdio_debug */

/* Default hooks. SPF_stdio_error writes to stderr and aborts. */
void SPF_stdio_error(const char *file, int line, const char *message);
void SPF_stdio_warning(const char *file, int line, const char *message);
void SPF_stdio_info(const char *file, int line, const char *message);
void SPF_stdio_debug(const char *file, int line, const char *message);

#if defined(__GNUC__)
#define SPF_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#define SPF_NORETURN __attribute__((noreturn))
#else
#define SPF_PRINTF_LIKE(f, a)
#define SPF_NORETURN
#endif

/* Located front ends: the library's modules and the tools use these. */
SPF_NORETURN void SPF_log_error_at(const char *file, int line, const char *format, ...) SPF_PRINTF_LIKE(3, 4);
void SPF_log_warning_at(const char *file, int line, const char *format, ...) SPF_PRINTF_LIKE(3, 4);
void SPF_log_info_at(const char *file, int line, const char *format, ...) SPF_PRINTF_LIKE(3, 4);
void SPF_log_debug_at(const char *file, int line, const char *format, ...) SPF_PRINTF_LIKE(3, 4);

/* Unlocated front ends: the hook sees file NULL and line 0. */
SPF_NORETURN void SPF_log_error(const char *format, ...) SPF_PRINTF_LIKE(1, 2);
void SPF_log_warning(const char *format, ...) SPF_PRINTF_LIKE(1, 2);
void SPF_log_info(const char *format, ...) SPF_PRINTF_LIKE(1, 2);
void SPF_log_debug(const char *format, ...) SPF_PRINTF_LIKE(1, 2);

/* va_list front ends. */
SPF_NORETURN void SPF_log_error_va(const char *file, int line, const char *format, va_list ap) SPF_PRINTF_LIKE(3, 0);
void SPF_log_warning_va(const char *file, int line, const char *format, va_list ap) SPF_PRINTF_LIKE(3, 0);
void SPF_log_info_va(const char *file, int line, const char *format, va_list ap) SPF_PRINTF_LIKE(3, 0);
void SPF_log_debug_va(const char *file, int line, const char *format, va_list ap) SPF_PRINTF_LIKE(3, 0);

#ifdef __cplusplus
}
#endif

#endif /* VARDEN_SPF_LOG_H */
