/*
 * tool_print: output helpers of the command-line programs.
 *
 * What it does: see tool_print.h.
 * Owns: nothing.
 * Trust: texts of any bytes; CR, LF and NUL never reach the stream, so one
 * check always prints exactly its four lines (five in the RFC 7208 mode)
 * and a hostile explanation cannot forge lines that a batch reader parses.
 * Limits: none.
 * Errors: left to the stream.
 */
#include "tool_print.h"

#include <string.h>

#include "varden_version.h"

namespace varden_tool {

namespace {

// The library version these programs are built against.
constexpr int kBuiltMajor = VARDEN_VERSION_MAJOR;
constexpr int kBuiltMinor = VARDEN_VERSION_MINOR;
constexpr int kBuiltPatch = VARDEN_VERSION_PATCH;
constexpr const char *kTestSystemVersion = "3.0";

bool breaks_line(char c) { return c == '\r' || c == '\n' || c == '\0'; }

}  // namespace

void put_text(FILE *out, const char *text, size_t n) {
    // Write runs of harmless bytes at once; only the rare line breakers are
    // handled one by one.
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!breaks_line(text[i])) continue;
        fwrite(text + start, 1, i - start, out);
        fputc('?', out);
        start = i + 1;
    }
    fwrite(text + start, 1, n - start, out);
}

void put_text(FILE *out, const char *text) {
    if (text != nullptr) put_text(out, text, strlen(text));
}

void put_line(FILE *out, const char *text) {
    put_text(out, text);
    fputc('\n', out);
}

void put_check_lines(FILE *out, const char *first_line, SPF_response_t *response) {
    put_line(out, first_line);
    // A query that ran out of memory may leave no response: still 4 lines.
    put_line(out, response != nullptr ? SPF_response_get_smtp_text(response) : nullptr);
    put_line(out, response != nullptr ? SPF_response_get_header_text(response) : nullptr);
    put_line(out, response != nullptr ? SPF_response_get_received_header(response) : nullptr);
}

void put_auth_results_line(FILE *out, SPF_response_t *response) {
    const char *value = response != nullptr ? SPF_response_get_auth_results(response) : nullptr;
    if (value != nullptr) fputs("Authentication-Results: ", out);
    put_line(out, value);
}

void put_message_lines(FILE *out, SPF_response_t *response, int code, const char *unreturned) {
    int count = SPF_response_message_count(response);
    for (int i = 0; i < count; ++i) {
        SPF_error_t *message = SPF_response_get_message(response, i);
        bool is_error = SPF_error_is_error(message) != 0;
        fputs(is_error ? "Error: " : "Warning: ", out);
        if (is_error && code == 0) fputs(unreturned, out);
        put_line(out, SPF_error_get_text(message));
    }
}

void put_version_block(FILE *out, const char *program) {
    int major = 0, minor = 0, patch = 0;
    SPF_library_version(&major, &minor, &patch);
    fprintf(out, "%s version information:\n", program);
    fprintf(out, "SPF test system version: %s\n", kTestSystemVersion);
    fprintf(out, "Compiled with SPF library version: %d.%d.%d\n", kBuiltMajor, kBuiltMinor,
            kBuiltPatch);
    fprintf(out, "Running with SPF library version: %d.%d.%d\n", major, minor, patch);
    fputc('\n', out);
}

}  // namespace varden_tool
