/*
 * tool_lines: cutting a byte stream into lines, one way for every line
 * protocol and line file of the programs.
 *
 * What it does: takes bytes as they arrive, in pieces of any size, and
 * hands out each line as it completes. The rules a protocol differs in
 * are parameters (LineRules): the longest line, what becomes of a longer
 * one (dropped whole, or cut into pieces), what a CR and a NUL do, and
 * whether a NUL ends a line as an LF does. What a line means is the
 * caller's business.
 * Owns: the part of a line not yet complete (at most LineRules::max
 * bytes; nothing of a line being dropped).
 * Trust: the bytes come from strangers: any length, any byte value.
 * Limits: LineRules::max bytes of a line before its end.
 * Errors: none; an overlong line is reported as such (Line::overlong).
 */
#ifndef VARDEN_TOOLS_TOOL_LINES_H
#define VARDEN_TOOLS_TOOL_LINES_H

#include <cstddef>
#include <string>
#include <string_view>

namespace varden_tool {

struct LineRules {
    // Bytes a line may hold before its end (CRs and NULs included).
    size_t max = 0;
    enum class Overlong {
        // A longer line is dropped whole, up to its end, and reported once
        // with overlong set and no text: no part of it can pass for a line.
        kDrop,
        // A line that reaches max bytes is handed out there, without
        // waiting to see whether its end comes next; what follows starts
        // the next line (so an LF right after it ends an empty line).
        // max must be at least 1.
        kSplit,
    };
    Overlong overlong = Overlong::kDrop;
    enum class Cr {
        kKeep,       // CR is a byte like any other
        kStripLast,  // one CR at the end of a line's bytes is dropped
        kCut,        // a line's text ends at its first CR
    };
    Cr cr = Cr::kKeep;
    enum class Nul {
        kKeep,      // NUL is a byte like any other
        kCut,       // a line's text ends at its first NUL
        kEndsLine,  // a NUL ends a line as an LF does
    };
    Nul nul = Nul::kKeep;
};

// One line as handed out.
struct Line {
    // The text after the CR and NUL rules, without its line end. It points
    // into the bytes given or into the framer, and is valid until the next
    // call on the framer (and as long as the bytes given, if into them).
    std::string_view text;
    // Every byte of the line before its end, dropped ones included: what
    // the line weighed against a limit of the caller's.
    size_t bytes = 0;
    // Over max bytes under Overlong::kDrop: text is empty.
    bool overlong = false;
};

// The framing of one stream.
class LineFramer {
  public:
    explicit LineFramer(const LineRules &rules) : rules_(rules) {}

    // Takes bytes from the front of `bytes` until a line is complete: true
    // with *line set and `bytes` left after its end (call again for the
    // next line), false once `bytes` is used up inside a line.
    bool next(std::string_view &bytes, Line *line);
    // End of input: true with the last line when it lacks its end but has
    // a byte (or was being dropped); the framer is then empty.
    bool finish(Line *line);
    // Whether a line has begun that has not ended.
    bool in_line() const { return bytes_ != 0; }
    // Forgets the line begun.
    void reset();

  private:
    size_t line_end(std::string_view bytes) const;
    std::string_view apply_rules(std::string_view raw) const;
    void hand_out(std::string_view raw, Line *line);
    void forget_handed();

    LineRules rules_;
    std::string kept_;      // the bytes of the line begun, when not dropped
    size_t bytes_ = 0;      // bytes of the line begun, kept or not
    bool overlong_ = false;  // the line begun is being dropped
    bool handed_ = false;   // kept_ holds the line last handed out
};

// Every line of a whole text, the last one without its end included:
// calls sink(const Line &) for each, in order, while it returns true.
// False when the sink stopped it.
template <class Sink>
bool for_each_line(std::string_view text, const LineRules &rules, Sink &&sink) {
    LineFramer framer(rules);
    Line line;
    while (framer.next(text, &line))
        if (!sink(line)) return false;
    return !framer.finish(&line) || sink(line);
}

}  // namespace varden_tool

#endif /* VARDEN_TOOLS_TOOL_LINES_H */
