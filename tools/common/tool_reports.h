/*
 * tool_reports: the library's four report channels routed to one function
 * of the program's.
 *
 * What it does: points the library's error, warning, info and debug hooks
 * at trampolines that hand each report to the program's sink with its
 * syslog priority (LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG), so each
 * program writes one function that knows where its lines go.
 * Owns: nothing; the sink is the program's.
 * Trust: messages carry texts from strangers; the sink makes them safe
 * for its destination.
 * Limits: none of its own.
 * Errors: the error channel must not return: after the sink has the
 * report, the process aborts. put_report_line leaves write errors to the
 * stream's error flag.
 * Threads: route_library_reports is called before any thread that may
 * report starts; afterwards the sink is only read, and the trampolines
 * run on whichever thread reports.
 */
#ifndef VARDEN_TOOLS_TOOL_REPORTS_H
#define VARDEN_TOOLS_TOOL_REPORTS_H

#include <stdio.h>

namespace varden_tool {

// Where a report goes: its priority, and its place (file null for a
// report that has none).
using ReportSink = void (*)(int priority, const char *file, int line, const char *message);

// Points the library's four channels at `sink`.
void route_library_reports(ReportSink sink);

// Writes a report as the library's own stdio hooks write it to standard
// error: "<file:line, padded to 20> <word>: <message>", or "<word>:
// <message>" for a report without a place, and a line end. For a program
// that sends some reports elsewhere and must keep their bytes.
void put_report_line(FILE *out, const char *word, const char *file, int line, const char *message);

}  // namespace varden_tool

#endif /* VARDEN_TOOLS_TOOL_REPORTS_H */
