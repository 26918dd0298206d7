/*
 * check_output: what one check of vardenask writes, kept in the order it
 * was written, and the library's report channels routed to it.
 *
 * What it does: a CheckOutput gives a check two streams, one standing for
 * standard output and one for standard error, and keeps every byte
 * written to either as pieces in writing order; replay_output writes the
 * pieces to the real streams later, so a check run beside others prints
 * exactly what it would have printed alone. hold_library_reports puts
 * hooks in front of the library's channels: on a thread inside a
 * CaptureReports scope a report goes into that thread's CheckOutput, as
 * the text the library's stdio hooks write (standard error for warnings
 * and debug lines, standard output for info lines); on any other thread
 * it goes where it went before, once the held standard output is written.
 * Owns: a CheckOutput owns its two streams and its pieces; taken pieces
 * are the caller's.
 * Trust: the bytes are a check's output, texts from strangers included;
 * they are kept and written as they are (the printers made them safe).
 * Limits: a CheckOutput keeps everything one check writes; what bounds
 * that is the check (one batch line, the library's limits).
 * Errors: streams that cannot be made throw std::bad_alloc; write errors
 * of replay are left to the real streams' error flags.
 * Threads: a CheckOutput belongs to one thread at a time. The hooks are
 * set before any thread starts and only read afterwards; which capture a
 * report goes to is per thread.
 */
#ifndef VARDEN_TOOLS_VARDENASK_CHECK_OUTPUT_H
#define VARDEN_TOOLS_VARDENASK_CHECK_OUTPUT_H

#include <stdio.h>

#include <string>
#include <vector>

namespace vardenask {

// Bytes written to one stream, in one run of writes to it.
struct OutputPiece {
    bool to_err;  // standard error; else standard output
    std::string bytes;
};
using OutputPieces = std::vector<OutputPiece>;

class CheckOutput {
public:
    CheckOutput();
    ~CheckOutput();
    CheckOutput(const CheckOutput &) = delete;
    CheckOutput &operator=(const CheckOutput &) = delete;

    // The streams a check writes to instead of standard output and error.
    // Unbuffered: every write lands in the pieces at once, in order.
    FILE *out() const { return out_; }
    FILE *err() const { return err_; }
    // Hands over what was written so far and starts empty.
    OutputPieces take();
    // Appends bytes to the pieces, as a write to one of the streams does.
    void append(bool to_err, const char *bytes, size_t n);

private:
    OutputPieces pieces_;
    FILE *out_ = nullptr;
    FILE *err_ = nullptr;
};

// Writes the pieces to out and err in order. out is flushed before each
// piece for err, so one file behind both ("2>&1") gets them in order.
void replay_output(const OutputPieces &pieces, FILE *out, FILE *err);

// While alive, the library's reports made on this thread go into `capture`.
class CaptureReports {
public:
    explicit CaptureReports(CheckOutput *capture);
    ~CaptureReports();
    CaptureReports(const CaptureReports &) = delete;
    CaptureReports &operator=(const CaptureReports &) = delete;

private:
    CheckOutput *previous_;
};

// Puts the routing hooks in front of the library's channels; before any
// thread starts. Outside a CaptureReports scope, a warning, debug or error
// report first writes what `held_out` holds, so "2>&1" keeps the order of
// the lines; an info line goes to standard output as before.
void hold_library_reports(FILE *held_out);

}  // namespace vardenask

#endif /* VARDEN_TOOLS_VARDENASK_CHECK_OUTPUT_H */
