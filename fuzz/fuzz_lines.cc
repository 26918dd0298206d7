/*
 * fuzz_lines: the programs' line framer under every set of rules, on any
 * bytes.
 *
 * What it does: the first input byte picks the limit (1 to 16 bytes, so
 * overlong and split lines are common), dropping or splitting and the CR
 * rule, the second the NUL rule, the third seeds the piece sizes, and the
 * rest is the stream. It is framed once whole and once in pieces;
 * both must give the lines that a plain byte-by-byte reading of the rules
 * gives. Every text must be within the limit and hold no line end.
 * Owns: the framers and lines of one input.
 * Trust: the input is any bytes.
 * Limits: none beyond the input's length.
 * Errors: a broken property aborts.
 */
#include "tool_lines.h"

#include "fuzz_support.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

using varden_tool::Line;
using varden_tool::LineFramer;
using varden_tool::LineRules;

std::string show(const Line &line) {
    return (line.overlong ? std::string("overlong") : "[" + std::string(line.text) + "]") + "/" +
           std::to_string(line.bytes);
}

// The rules read one byte at a time, the way their comments say them.
std::vector<std::string> expect(const LineRules &rules, std::string_view input) {
    std::vector<std::string> out;
    std::string kept;
    size_t bytes = 0;
    bool overlong = false;
    auto emit = [&](const char *prefix) {
        std::string text = kept;
        if (rules.cr == LineRules::Cr::kStripLast && !text.empty() && text.back() == '\r') text.pop_back();
        if (rules.cr == LineRules::Cr::kCut) text = text.substr(0, text.find('\r'));
        if (rules.nul == LineRules::Nul::kCut) text = text.substr(0, text.find('\0'));
        out.push_back(prefix + (overlong ? std::string("overlong") : "[" + text + "]") + "/" +
                      std::to_string(bytes));
        kept.clear();
        bytes = 0;
        overlong = false;
    };
    for (char c : input) {
        if (c == '\n' || (c == '\0' && rules.nul == LineRules::Nul::kEndsLine)) {
            emit("");
            continue;
        }
        ++bytes;
        if (!overlong) kept.push_back(c);
        if (rules.overlong == LineRules::Overlong::kSplit && bytes == rules.max) {
            emit("");
        } else if (bytes > rules.max) {
            overlong = true;
            kept.clear();
        }
    }
    if (bytes != 0) emit("end ");
    return out;
}

std::vector<std::string> frame(const LineRules &rules, std::string_view input, unsigned seed, bool whole) {
    LineFramer framer(rules);
    std::vector<std::string> out;
    Line line;
    auto feed = [&](std::string_view piece) {
        while (framer.next(piece, &line)) {
            FUZZ_CHECK(line.text.size() <= rules.max, "a text of %zu bytes", line.text.size());
            FUZZ_CHECK(line.text.find('\n') == std::string_view::npos, "a text holds an LF");
            FUZZ_CHECK(!line.overlong || line.text.empty(), "an overlong line has a text");
            out.push_back(show(line));
        }
        FUZZ_CHECK(piece.empty(), "%zu bytes left unread", piece.size());
    };
    if (whole)
        feed(input);
    else
        fuzz::feed_in_pieces(input, seed, feed);
    if (framer.finish(&line)) out.push_back("end " + show(line));
    FUZZ_CHECK(!framer.in_line(), "a line is pending after the end");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader in(data, size);
    uint8_t rule = in.byte();
    uint8_t nul = in.byte();
    unsigned seed = in.byte();
    std::string input = in.rest();
    LineRules rules;
    rules.max = 1 + rule % 16;
    rules.overlong = rule / 16 % 2 != 0 ? LineRules::Overlong::kSplit : LineRules::Overlong::kDrop;
    rules.cr = static_cast<LineRules::Cr>(rule / 32 % 3);
    rules.nul = static_cast<LineRules::Nul>(nul % 3);
    std::vector<std::string> want = expect(rules, input);
    std::vector<std::string> whole = frame(rules, input, seed, true);
    std::vector<std::string> pieces = frame(rules, input, seed, false);
    FUZZ_CHECK(whole == want, "whole: %zu lines, want %zu", whole.size(), want.size());
    FUZZ_CHECK(pieces == want, "in pieces: %zu lines, want %zu", pieces.size(), want.size());
    return 0;
}
