/*
 * fuzz_batch_line: the query tool's batch-line splitter on any line.
 *
 * What it does: hands the input to the splitter in a buffer of exactly its
 * length and the terminator the splitter may read, so a read or write past
 * it is caught. The outcome must equal what a plain reading of the rules
 * gives: cut at the first CR or LF, then at the first NUL; after leading
 * blanks, tabs and newlines, nothing or a "#" is a blank or comment line;
 * otherwise the runs of blanks and tabs separate up to four fields, and
 * missing fields are empty.
 * Owns: the line buffer of one input.
 * Trust: the input is any bytes.
 * Limits: none beyond the input's length.
 * Errors: a broken property aborts.
 */
#include "batch_line.h"

#include "fuzz_support.h"

#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Expected {
    bool is_data = false;
    size_t echo_length = 0;
    std::vector<std::string> fields;
};

bool blank(char c) { return c == ' ' || c == '\t'; }

Expected expect(const std::string &raw) {
    Expected e;
    size_t cut = raw.find_first_of("\r\n");
    e.echo_length = cut == std::string::npos ? raw.size() : cut;
    std::string text = raw.substr(0, e.echo_length);
    text = text.substr(0, text.find('\0'));
    size_t p = 0;
    while (p < text.size() && (blank(text[p]) || text[p] == '\n')) p++;
    if (p == text.size() || text[p] == '#') return e;
    e.is_data = true;
    while (e.fields.size() < 4) {
        size_t end = p;
        while (end < text.size() && !blank(text[end])) end++;
        e.fields.push_back(text.substr(p, end - p));
        p = end;
        while (p < text.size() && blank(text[p])) p++;
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string raw(reinterpret_cast<const char *>(data), size);
    std::unique_ptr<char[]> buf(new char[size + 1]);
    memcpy(buf.get(), data, size);
    buf[size] = '\0';
    vardenask::BatchLine got = vardenask::split_batch_line(buf.get(), size);

    Expected want = expect(raw);
    FUZZ_CHECK(got.is_data == want.is_data, "is_data %d, want %d", got.is_data, want.is_data);
    FUZZ_CHECK(got.echo_length == want.echo_length, "echo_length %zu, want %zu", got.echo_length,
               want.echo_length);
    if (!want.is_data) return 0;
    const char *fields[] = {got.ip, got.sender, got.helo, got.rcpt_to};
    for (int i = 0; i < 4; i++) {
        const char *f = fields[i];
        FUZZ_CHECK(f != nullptr && f >= buf.get() && f <= buf.get() + size, "field %d outside the line", i);
        size_t room = static_cast<size_t>(buf.get() + size + 1 - f);
        FUZZ_CHECK(memchr(f, '\0', room) != nullptr, "field %d not terminated in the line", i);
        FUZZ_CHECK(want.fields[static_cast<size_t>(i)] == f, "field %d is '%s', want '%s'", i, f,
                   want.fields[static_cast<size_t>(i)].c_str());
    }
    return 0;
}
