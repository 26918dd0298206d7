/*
 * batch_line: one line of vardenask's batch input, cut into its fields.
 *
 * What it does: see batch_line.h.
 * Owns: nothing.
 * Trust: any bytes; the walk never passes the line's terminator.
 * Limits: the `length` bytes given.
 * Errors: none.
 */
#include "batch_line.h"

#include <string.h>

namespace vardenask {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Steps over a run of blanks and tabs.
char *skip_blanks(char *p) {
    while (is_blank(*p)) ++p;
    return p;
}

// Takes the field at p: ends it at the next blank or tab and returns where
// the following field may start. At the line's end the field is empty and
// p stays on the terminator.
char *take_field(char *p, char **field) {
    *field = p;
    while (*p != '\0' && !is_blank(*p)) ++p;
    if (*p == '\0') return p;
    *p = '\0';
    return skip_blanks(p + 1);
}

}  // namespace

BatchLine split_batch_line(char *line, size_t length) {
    BatchLine out{};
    size_t cut = 0;
    while (cut < length && line[cut] != '\r' && line[cut] != '\n') ++cut;
    line[cut] = '\0';
    out.echo_length = cut;

    char *p = line;
    while (is_blank(*p) || *p == '\n') ++p;
    if (*p == '\0' || *p == '#') return out;

    out.is_data = true;
    p = take_field(p, &out.ip);
    p = take_field(p, &out.sender);
    p = take_field(p, &out.helo);
    take_field(p, &out.rcpt_to);
    return out;
}

}  // namespace vardenask
