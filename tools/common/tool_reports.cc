// tool_reports: see tool_reports.h for the contract.
#include "tool_reports.h"

#include <syslog.h>

#include <varden/spf_log.h>

#include <cstdlib>

namespace varden_tool {
namespace {

ReportSink g_sink = nullptr;  // set before any thread reports; only read afterwards

// The sink must have its output flushed before it returns, since abort runs no destructors or
// atexit handlers.
[[noreturn]] void report_error(const char *file, int line, const char *message) {
    g_sink(LOG_ERR, file, line, message);
    std::abort();
}
void report_warning(const char *file, int line, const char *message) { g_sink(LOG_WARNING, file, line, message); }
void report_info(const char *file, int line, const char *message) { g_sink(LOG_INFO, file, line, message); }
void report_debug(const char *file, int line, const char *message) { g_sink(LOG_DEBUG, file, line, message); }

}  // namespace

void route_library_reports(ReportSink sink) {
    // Stored before the hooks are set, because each trampoline calls g_sink without a null check.
    g_sink = sink;
    SPF_error_handler = report_error;
    SPF_warning_handler = report_warning;
    SPF_info_handler = report_info;
    SPF_debug_handler = report_debug;
}

void put_report_line(FILE *out, const char *word, const char *file, int line, const char *message) {
    // Without a file the line number is ignored and no padding is written.
    if (file == nullptr) {
        fprintf(out, "%s: %s\n", word, message);
        return;
    }
    // The library cuts the place at 127 characters.
    char location[128];
    // snprintf ends the text with a NUL even when it cuts it, so a long path loses its tail, line
    // number first.
    snprintf(location, sizeof location, "%s:%d", file, line);
    // The 20 is a minimum width: "a.c:7" gets 15 spaces after it, while a longer place is written
    // whole and shifts the word right.
    fprintf(out, "%-20s %s: %s\n", location, word, message);
}

}  // namespace varden_tool
