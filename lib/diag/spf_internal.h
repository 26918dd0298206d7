/*
 * spf_internal: the helpers every module of the library shares.
 *
 * What it does: located report macros, the NULL-argument check used by
 * every entry point, and the guard that keeps C++ exceptions from crossing
 * the C boundary.
 * Owns: nothing; all helpers are stateless.
 * Errors: a NULL argument is reported through the error channel as
 * "<name> is NULL"; the error hook does not return.
 */
#ifndef VARDEN_LIB_DIAG_SPF_INTERNAL_H
#define VARDEN_LIB_DIAG_SPF_INTERNAL_H

#include <varden/spf_log.h>

#include <stdarg.h>

/* A module split over several files names itself: such a file defines
 * SPF_MODULE_FILE (say "spf_compile.cc") before its first include, so
 * every report names the module, whichever of its files it comes from. */
#if defined(SPF_MODULE_FILE)
#define SPF_FILE SPF_MODULE_FILE
#elif defined(__FILE_NAME__)
#define SPF_FILE __FILE_NAME__
#else
#define SPF_FILE __FILE__
#endif

/* Located reports carry this module's file name and line. */
#define SPF_error(...) SPF_log_error_at(SPF_FILE, __LINE__, __VA_ARGS__)
#define SPF_warning(...) SPF_log_warning_at(SPF_FILE, __LINE__, __VA_ARGS__)
#define SPF_info(...) SPF_log_info_at(SPF_FILE, __LINE__, __VA_ARGS__)
#define SPF_debug(...) SPF_log_debug_at(SPF_FILE, __LINE__, __VA_ARGS__)

/* Reports "<name> is NULL" at file:line through the error channel. */
SPF_NORETURN void spf_report_null(const char *file, int line, const char *name);

/* Tests a required pointer argument; the report names the parameter. */
#define SPF_ASSERT_NOTNULL(arg)                                  \
    do {                                                         \
        if ((arg) == nullptr) spf_report_null(SPF_FILE, __LINE__, #arg); \
    } while (0)

/* One way to write a varargs entry point: RET NAME(PARAMS format, ...)
 * hands its arguments on as the va_list `ap` to FORWARD, then runs TAIL
 * (say `return code`; empty for void). PARAMS names a function-like macro whose
 * PARAMS() gives the leading parameters, each followed by a comma. The response's append
 * operations and the log front ends are all written this way. */
#define SPF_VARARGS_ENTRY(RET, NAME, PARAMS, FORWARD, TAIL)   \
    RET NAME(PARAMS() const char *format, ...) {              \
        va_list ap;                                            \
        va_start(ap, format);                                  \
        FORWARD;                                               \
        va_end(ap);                                            \
        TAIL;                                                  \
    }

#ifdef __cplusplus
#include <stdlib.h>
#include <string.h>

#include <new>
#include <type_traits>
#include <utility>

namespace varden {

// What a guarded body gives back when it throws: the code for bodies that
// return an SPF_errcode_t, nothing for void, else the zero value (NULL, 0,
// SPF_RESULT_INVALID, SPF_REASON_NONE).
template <typename R>
R guard_failure(SPF_errcode_t code) noexcept {
    if constexpr (std::is_void_v<R>) {
        (void)code;
    } else if constexpr (std::is_same_v<R, SPF_errcode_t>) {
        return code;
    } else {
        (void)code;
        return R{};
    }
}

// The one pattern of every exported SPF_* function: test the required
// pointers in parameter order (SPF_ASSERT_NOTNULL), then run the C++ body
// through this guard, so that no exception escapes through extern "C":
// running out of memory becomes SPF_E_NO_MEMORY, anything else
// SPF_E_INTERNAL (other return types: see guard_failure). The NULL checks
// stay outside the guard: their report is part of the contract, not a
// failure of the body.
template <typename Body>
auto guard(Body &&body) noexcept -> decltype(body()) {
    using R = decltype(body());
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc &) {
        return guard_failure<R>(SPF_E_NO_MEMORY);
    } catch (...) {
        return guard_failure<R>(SPF_E_INTERNAL);
    }
}

// Reads an enumeration field as the int it is stored in. C callers may
// store any int in a result, reason or code field (the tables give texts
// for out-of-range values), and in C++ loading such a value through the
// enum type is undefined.
template <typename E>
inline int enum_raw(const E &e) noexcept {
    static_assert(sizeof(E) == sizeof(int), "enum fields are int-sized");
    int v;
    memcpy(&v, &e, sizeof v);
    return v;
}

// A new NUL-terminated copy of len bytes of text (which may hold no NUL
// of its own in them); NULL when memory runs out. Freed with free().
inline char *copy_text(const char *text, size_t len) noexcept {
    char *copy = static_cast<char *>(malloc(len + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

// The guard for bodies that return a pointer (failure gives nullptr).
template <typename Body>
auto guard_ptr(Body &&body) noexcept -> decltype(body()) {
    return guard(std::forward<Body>(body));
}

}  // namespace varden
#endif

#endif /* VARDEN_LIB_DIAG_SPF_INTERNAL_H */
