/*
 * spf_log: the four reporting channels and their default stdio hooks.
 *
 * What it does: formats a report into a fixed stack buffer and hands it to
 * the channel's hook. The error channel doubles as the library's assertion:
 * its hook ends the process.
 * Owns: the four process-wide hook pointers (set before threads start).
 * Limits: messages are cut to 799 characters, locations to 127.
 * Errors: none; reporting never allocates, so it works when memory is gone.
 */
#include "diag/spf_internal.h"
#include "diag/spf_limits.h"

#include <stdio.h>
#include <stdlib.h>

extern "C" {
SPF_log_handler_t SPF_error_handler = SPF_stdio_error;
SPF_log_handler_t SPF_warning_handler = SPF_stdio_warning;
SPF_log_handler_t SPF_info_handler = SPF_stdio_info;
SPF_log_handler_t SPF_debug_handler = SPF_stdio_debug;
}

namespace {

using varden::kLogLocationBuffer;
using varden::kLogMessageBuffer;

// Writes "<location padded to 20> <word>: <message>" or "<word>: <message>".
void stdio_line(const char *word, const char *file, int line, const char *message) {
    if (file != nullptr) {
        char location[kLogLocationBuffer];
        snprintf(location, sizeof location, "%s:%d", file, line);
        fprintf(stderr, "%-20s %s: %s\n", location, word, message);
    } else {
        fprintf(stderr, "%s: %s\n", word, message);
    }
}

// Formats and delivers a report on a non-error channel; a NULL hook drops
// the report before any formatting.
__attribute__((format(printf, 4, 0))) void deliver(SPF_log_handler_t hook, const char *file,
                                                   int line, const char *format, va_list ap) {
    if (hook == nullptr) return;
    char buf[kLogMessageBuffer];
    vsnprintf(buf, sizeof buf, format, ap);
    hook(file, line, buf);
}

}  // namespace

extern "C" {

void SPF_stdio_error(const char *file, int line, const char *message) {
    varden::guard([&] { stdio_line("Error", file, line, message); });
    abort();
}

void SPF_stdio_warning(const char *file, int line, const char *message) {
    varden::guard([&] { stdio_line("Warning", file, line, message); });
}

void SPF_stdio_debug(const char *file, int line, const char *message) {
    varden::guard([&] { stdio_line("Debug", file, line, message); });
}

void SPF_stdio_info(const char *, int, const char *message) {
    varden::guard([&] { printf("%s\n", message); });
}

void SPF_log_error_va(const char *file, int line, const char *format, va_list ap) {
    SPF_log_handler_t hook = SPF_error_handler;
    if (hook != nullptr) {
        char buf[kLogMessageBuffer];
        vsnprintf(buf, sizeof buf, format, ap);
        hook(file, line, buf);  // unguarded: leaving by an exception is one way not to return
    }
    // The error hook must not return; one that does ends the process here.
    abort();
}

void SPF_log_warning_va(const char *file, int line, const char *format, va_list ap) {
    varden::guard([&] { deliver(SPF_warning_handler, file, line, format, ap); });
}

void SPF_log_info_va(const char *file, int line, const char *format, va_list ap) {
    varden::guard([&] { deliver(SPF_info_handler, file, line, format, ap); });
}

void SPF_log_debug_va(const char *file, int line, const char *format, va_list ap) {
    varden::guard([&] { deliver(SPF_debug_handler, file, line, format, ap); });
}

// The eight front ends: each channel located (file and line) and
// unlocated (file NULL, line 0).
#define SPF_LOG_LOCATED_PARAMS() const char *file, int line,
#define SPF_LOG_UNLOCATED_PARAMS()
#define SPF_LOG_LOCATED(name, va_name) \
    SPF_VARARGS_ENTRY(void, name, SPF_LOG_LOCATED_PARAMS, va_name(file, line, format, ap), )
#define SPF_LOG_UNLOCATED(name, va_name) \
    SPF_VARARGS_ENTRY(void, name, SPF_LOG_UNLOCATED_PARAMS, va_name(nullptr, 0, format, ap), )

SPF_LOG_LOCATED(SPF_log_error_at, SPF_log_error_va)
SPF_LOG_LOCATED(SPF_log_warning_at, SPF_log_warning_va)
SPF_LOG_LOCATED(SPF_log_info_at, SPF_log_info_va)
SPF_LOG_LOCATED(SPF_log_debug_at, SPF_log_debug_va)
SPF_LOG_UNLOCATED(SPF_log_error, SPF_log_error_va)
SPF_LOG_UNLOCATED(SPF_log_warning, SPF_log_warning_va)
SPF_LOG_UNLOCATED(SPF_log_info, SPF_log_info_va)
SPF_LOG_UNLOCATED(SPF_log_debug, SPF_log_debug_va)

}  // extern "C"

void spf_report_null(const char *file, int line, const char *name) {
    SPF_log_error_at(file, line, "%s is NULL", name);
}
