// milter_log: see milter_log.h for the contract.
#include "milter_log.h"

#include <cstdarg>
#include <cstdio>

#include "tool_escape.h"
#include "tool_reports.h"

namespace vardenmilter {
namespace {

// Set once by log_open before any thread exists; only read afterwards.
bool g_to_stderr = true;

void write_line(int priority, const char *text) {
    if (!g_to_stderr) {
        // The text goes in as an argument, so a "%" from client data is not read as a format.
        syslog(priority, "%s", text);
        return;
    }
    // Syslog priorities fall as severity rises, so "<=" also catches those graver than LOG_ERR.
    // LOG_INFO and LOG_DEBUG get no prefix.
    const char *level = priority <= LOG_ERR       ? "error: "
                        : priority == LOG_WARNING ? "warning: "
                                                  : "";
    // One call per line, so lines of different threads never mix.
    std::fprintf(stderr, "vardenmilter: %s%s\n", level, text);
}

// The library's messages may quote a stranger's names and records: they
// take the programs' one escaping rule like every other such text.
void library_report(int priority, const char *file, int line, const char *message) {
    const std::string shown = varden_tool::log_escape(message);
    if (file != nullptr)
        log_line(priority, "%s:%d: %s", file, line, shown.c_str());
    else
        log_line(priority, "%s", shown.c_str());
}

}  // namespace

void log_open(bool to_stderr) {
    g_to_stderr = to_stderr;
    if (!to_stderr) openlog("vardenmilter", LOG_PID | LOG_NDELAY, LOG_MAIL);
    // The error channel aborts once the report is written.
    varden_tool::route_library_reports(library_report);
}

void log_line(int priority, const char *format, ...) {
    // On the stack, so threads share no buffer. vsnprintf cuts a longer line to 2047 bytes plus
    // the final NUL.
    char text[kLogLineMax];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    write_line(priority, text);
}

std::string printable(std::string_view text, size_t max) {
    if (text.size() <= max) return varden_tool::log_escape(text);
    return varden_tool::log_escape(text.substr(0, max)) + "...";
}

}  // namespace vardenmilter
