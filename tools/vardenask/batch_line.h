/*
 * batch_line: one line of vardenask's batch input, cut into its fields.
 *
 * What it does: decides whether a line read from a batch file is a blank
 * or comment line, and cuts a data line in place into ip, sender, helo
 * and rcpt-to. A pure function over one buffer: no I/O, no allocation.
 * Owns: nothing; the fields point into the caller's buffer.
 * Trust: the bytes come from the batch file and may be anything,
 * including NUL, CR and bytes above 0x7F.
 * Limits: reads the `length` bytes given and the terminator behind them,
 * and writes terminators only there. Readers fill kBatchLineBuffer bytes
 * at most: a longer line arrives in pieces, each a line of its own.
 * Errors: none; every line is blank, a comment or data.
 */
#ifndef VARDEN_TOOLS_VARDENASK_BATCH_LINE_H
#define VARDEN_TOOLS_VARDENASK_BATCH_LINE_H

#include <stddef.h>

namespace vardenask {

// A read takes at most kBatchLineBuffer - 1 bytes and its terminator.
constexpr size_t kBatchLineBuffer = 4096;

struct BatchLine {
    // Blank and comment lines are echoed with -keep-comments, data lines
    // are checked.
    bool is_data;
    // The line as read, without its line end: the bytes an echo shows.
    size_t echo_length;
    // Data lines only: the four fields, NUL-terminated inside the buffer; a
    // field missing at the end of the line is an empty text.
    char *ip;
    char *sender;
    char *helo;
    char *rcpt_to;
};

// Cuts line[0, length) at its first CR or LF, then reads it as a text
// (a NUL ends it): after leading blanks, tabs and newlines, nothing or a
// "#" makes a blank or comment line; otherwise the runs of blanks and tabs
// separate the fields and text after the fourth field is ignored.
// line[length] must be a NUL.
BatchLine split_batch_line(char *line, size_t length);

}  // namespace vardenask

#endif /* VARDEN_TOOLS_VARDENASK_BATCH_LINE_H */
