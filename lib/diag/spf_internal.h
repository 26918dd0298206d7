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

#ifdef __cplusplus
#include <string.h>

#include <new>
#include <utility>

namespace varden {

// Runs the C++ body of an entry point so that no exception escapes through
// extern "C": running out of memory becomes SPF_E_NO_MEMORY, anything else
// SPF_E_INTERNAL. The body returns an SPF_errcode_t.
template <typename Body>
SPF_errcode_t guard(Body &&body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc &) {
        return SPF_E_NO_MEMORY;
    } catch (...) {
        return SPF_E_INTERNAL;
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

// Same for bodies that return a pointer: failure gives nullptr.
template <typename Body>
auto guard_ptr(Body &&body) noexcept -> decltype(body()) {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace varden
#endif

#endif /* VARDEN_LIB_DIAG_SPF_INTERNAL_H */
