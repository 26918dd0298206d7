/*
 * check_output: what one check writes, kept in order; the report hooks.
 *
 * What it does: see check_output.h. The two streams are fopencookie
 * streams without a buffer whose writes append to the pieces.
 * Owns: the streams (closed by the destructor) and the pieces.
 * Trust: bytes are kept as written.
 * Limits: none of its own.
 * Errors: see check_output.h.
 * Threads: the capture of a thread is a thread_local pointer; the hook
 * globals are written by hold_library_reports before threads start.
 */
#include "check_output.h"

#include <varden/spf_log.h>

#include <new>

#include "tool_reports.h"

namespace vardenask {

namespace {

thread_local CheckOutput *t_capture = nullptr;

template <bool ToErr>
ssize_t capture_write(void *cookie, const char *bytes, size_t n) {
    static_cast<CheckOutput *>(cookie)->append(ToErr, bytes, n);
    return static_cast<ssize_t>(n);
}

FILE *open_capture(CheckOutput *owner, cookie_write_function_t *write) {
    cookie_io_functions_t io = {nullptr, write, nullptr, nullptr};
    FILE *f = fopencookie(owner, "w", io);
    if (f == nullptr) throw std::bad_alloc();
    setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

// The hooks the routing ones stand in front of, and the held stream.
FILE *g_held_out = nullptr;
SPF_log_handler_t g_warning = nullptr, g_debug = nullptr, g_error = nullptr, g_info = nullptr;

// A report of a check: its text goes where the library's stdio hook would
// have written it, into the capture.
void captured(const char *word, const char *file, int line, const char *message) {
    varden_tool::put_report_line(t_capture->err(), word, file, line, message);
}

void route_warning(const char *file, int line, const char *message) {
    if (t_capture != nullptr) return captured("Warning", file, line, message);
    if (g_held_out != nullptr) fflush(g_held_out);
    if (g_warning != nullptr) g_warning(file, line, message);
}
void route_debug(const char *file, int line, const char *message) {
    if (t_capture != nullptr) return captured("Debug", file, line, message);
    if (g_held_out != nullptr) fflush(g_held_out);
    if (g_debug != nullptr) g_debug(file, line, message);
}
// The error channel ends the process: its report is written at once, after
// what standard output holds; a capture would be lost with the process.
void route_error(const char *file, int line, const char *message) {
    if (g_held_out != nullptr) fflush(g_held_out);
    if (g_error != nullptr) g_error(file, line, message);
}
// The library's info hook writes the message and a line end to standard
// output, which the check's own lines go to as well.
void route_info(const char *file, int line, const char *message) {
    if (t_capture != nullptr) {
        fprintf(t_capture->out(), "%s\n", message);
        return;
    }
    if (g_info != nullptr) g_info(file, line, message);
}

// Puts `route` in front of `*hook`, keeping the one it replaces in `*kept`;
// a dropped channel (NULL) stays dropped. Twice is once.
void stand_in_front(SPF_log_handler_t *hook, SPF_log_handler_t route, SPF_log_handler_t *kept) {
    if (*hook == route) return;
    *kept = *hook;
    *hook = *kept != nullptr ? route : nullptr;
}

}  // namespace

CheckOutput::CheckOutput()
    : out_(open_capture(this, capture_write<false>)), err_(open_capture(this, capture_write<true>)) {}

CheckOutput::~CheckOutput() {
    fclose(out_);
    fclose(err_);
}

OutputPieces CheckOutput::take() {
    OutputPieces taken;
    taken.swap(pieces_);
    return taken;
}

void CheckOutput::append(bool to_err, const char *bytes, size_t n) {
    if (n == 0) return;
    if (pieces_.empty() || pieces_.back().to_err != to_err) pieces_.push_back(OutputPiece{to_err, {}});
    pieces_.back().bytes.append(bytes, n);
}

void replay_output(const OutputPieces &pieces, FILE *out, FILE *err) {
    for (const OutputPiece &piece : pieces) {
        if (piece.to_err) {
            fflush(out);
            fwrite(piece.bytes.data(), 1, piece.bytes.size(), err);
        } else {
            fwrite(piece.bytes.data(), 1, piece.bytes.size(), out);
        }
    }
}

CaptureReports::CaptureReports(CheckOutput *capture) : previous_(t_capture) { t_capture = capture; }

CaptureReports::~CaptureReports() { t_capture = previous_; }

void hold_library_reports(FILE *held_out) {
    g_held_out = held_out;
    stand_in_front(&SPF_warning_handler, route_warning, &g_warning);
    stand_in_front(&SPF_debug_handler, route_debug, &g_debug);
    stand_in_front(&SPF_info_handler, route_info, &g_info);
    // The error channel must not go quiet: without a hook of its own the
    // front end still ends the process, but the held lines come first.
    if (SPF_error_handler != route_error) {
        g_error = SPF_error_handler;
        SPF_error_handler = route_error;
    }
}

}  // namespace vardenask
