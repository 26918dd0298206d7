/*
 * milter_log: where vardenmilter's messages go.
 *
 * What it does: writes log lines to syslog (facility mail), or to standard
 * error when the milter runs in the foreground, and routes the library's
 * four reporting channels there as well.
 * Owns: the syslog connection, opened once before any thread starts.
 * Trust: log lines carry client data (HELO names, senders, explanations);
 * printable() makes such a text safe to log.
 * Limits: one line is at most kLogLineMax bytes; printable() cuts texts
 * at the length it is given.
 * Errors: writing a log line never fails visibly.
 * Threads: log_open runs before any thread starts (and again, to switch to
 * syslog, before the connection threads do); log_line may be called from
 * any thread afterwards: each line is one write, so lines never mix.
 */
#ifndef VARDEN_TOOLS_VARDENMILTER_MILTER_LOG_H
#define VARDEN_TOOLS_VARDENMILTER_MILTER_LOG_H

#include <syslog.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vardenmilter {

constexpr size_t kLogLineMax = 2048;

// Chooses the destination; call once, before threads start. Also sets the
// library's reporting hooks.
void log_open(bool to_stderr);

// One line at a syslog priority (LOG_ERR, LOG_WARNING, LOG_INFO,
// LOG_DEBUG). Thread-safe.
void log_line(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The text with control bytes, bytes above 126 and "\\" as \xNN (the
// programs' one escaping rule, tool_escape.h), cut after `max` bytes
// (then ending in "...").
std::string printable(std::string_view text, size_t max = 256);

}  // namespace vardenmilter

#endif
