// The programs' line framer: each rule on lines fed whole and in pieces,
// lines at the limit and one byte over it, and the last line without its
// end.
#include "tool_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using varden_tool::Line;
using varden_tool::LineFramer;
using varden_tool::LineRules;
using Cr = LineRules::Cr;
using Nul = LineRules::Nul;
using Overlong = LineRules::Overlong;

// "[text]/bytes" or "overlong/bytes" per line; "end " before the one that
// end of input gives.
std::string show(const Line &line) {
    // The byte count is that of the line as it came in, without its line end but with what the
    // rules took off: "ab" and a stripped carriage return show as [ab]/3.
    return (line.overlong ? "overlong"s : "[" + std::string(line.text) + "]") + "/" +
           std::to_string(line.bytes);
}

// Feeds the input in pieces of the given size, which must not be 0 or the loop would never move
// on.
std::vector<std::string> frame(const LineRules &rules, const std::string &input, size_t piece) {
    LineFramer framer(rules);
    std::vector<std::string> out;
    Line line;
    for (size_t off = 0; off < input.size(); off += piece) {
        // next takes what it has used off the front of this view, so calling it again goes on with
        // the rest of the same piece.
        std::string_view bytes = std::string_view(input).substr(off, piece);
        while (framer.next(bytes, &line)) out.push_back(show(line));
        // Once next has no more lines, it must have taken the whole piece and kept any unfinished
        // line itself, because the next round does not offer these bytes again.
        EXPECT_TRUE(bytes.empty());
    }
    if (framer.finish(&line)) out.push_back("end " + show(line));
    EXPECT_FALSE(framer.in_line());
    return out;
}

// One row: the rules, the input, and the lines that must come out however the input is cut up.
struct Case {
    const char *name;
    LineRules rules;
    std::string input;
    std::vector<std::string> want;
};

TEST(LineFramer, Table) {
    // The first value is the limit in bytes. Four is small enough to reach the limit and pass it
    // with short inputs.
    const LineRules plain{4, Overlong::kDrop, Cr::kKeep, Nul::kKeep};
    const LineRules wide_strip{8, Overlong::kDrop, Cr::kStripLast, Nul::kKeep};
    const LineRules cut{8, Overlong::kDrop, Cr::kCut, Nul::kCut};
    const LineRules split{4, Overlong::kSplit, Cr::kKeep, Nul::kKeep};
    // With the limit at 4, splitting "abcdefghij" gives pieces of 4, 4 and 2 bytes. A piece is
    // handed out as soon as it is full, so the line feed after "abcd" ends an empty line. Dropping
    // gives one overlong line with the full count instead.
    const Case cases[] = {
        {"lines and empty lines", plain, "ab\n\ncd\n\n", {"[ab]/2", "[]/0", "[cd]/2", "[]/0"}},
        {"no final line end", plain, "ab\ncd", {"[ab]/2", "end [cd]/2"}},
        {"empty input", plain, "", {}},
        {"a line at the limit", plain, "abcd\nx\n", {"[abcd]/4", "[x]/1"}},
        {"one byte over: dropped whole, once", plain, "abcde\nx\n", {"overlong/5", "[x]/1"}},
        {"a long line dropped to its end", plain, "abcdefghijklmnop\nx", {"overlong/16", "end [x]/1"}},
        {"an overlong last line without its end", plain, "x\nabcdefg", {"[x]/1", "end overlong/7"}},
        {"a CR counts against the limit", LineRules{4, Overlong::kDrop, Cr::kStripLast, Nul::kKeep},
         "abcd\r\nabc\r\n", {"overlong/5", "[abc]/4"}},
        {"one last CR is stripped, others kept", wide_strip, "ab\r\n\r\na\rb\r\r\nc\r",
         {"[ab]/3", "[]/1", "[a\rb\r]/5", "end [c]/2"}},
        {"CR and NUL cut the text", cut, "ab\rcd\na\0b\r\n\rx\n"s, {"[ab]/5", "[a]/4", "[]/2"}},
        {"NUL kept", plain, "a\0b\n"s, {"[a\0b]/3"s}},
        {"NUL ends a line as LF does", LineRules{8, Overlong::kDrop, Cr::kCut, Nul::kEndsLine},
         "a\0b\r\n\0c"s, {"[a]/1", "[b]/2", "[]/0", "end [c]/1"}},
        {"split: a long line in pieces", split, "abcdefghij\nx\n", {"[abcd]/4", "[efgh]/4", "[ij]/2", "[x]/1"}},
        {"split: an LF after a full piece ends an empty line", split, "abcd\nabc\n",
         {"[abcd]/4", "[]/0", "[abc]/3"}},
        {"split: the rules apply to each piece", LineRules{4, Overlong::kSplit, Cr::kCut, Nul::kKeep},
         "a\rbcde\r\n", {"[a]/4", "[de]/3"}},
        {"split: a last piece without its end", split, "abcdefg", {"[abcd]/4", "end [efg]/3"}},
    };
    // Small pieces make lines and line ends fall across calls. The last size covers the whole
    // input at once, and its extra 1 keeps it above 0 when the input is empty.
    for (const auto &c : cases)
        for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, c.input.size() + 1})
            EXPECT_EQ(frame(c.rules, c.input, piece), c.want) << c.name << ", pieces of " << piece;
}

// A line begun is pending until its end; reset forgets it.
TEST(LineFramer, LineBegunAndReset) {
    LineFramer framer(LineRules{8, Overlong::kDrop, Cr::kKeep, Nul::kKeep});
    Line line;
    std::string_view bytes = "ab\ncd";
    ASSERT_TRUE(framer.next(bytes, &line));
    EXPECT_EQ(show(line), "[ab]/2");
    EXPECT_FALSE(framer.in_line());
    // This call takes "cd" but finds no line end, so it reports no line and the bytes wait inside
    // the framer.
    EXPECT_FALSE(framer.next(bytes, &line));
    EXPECT_TRUE(framer.in_line());
    framer.reset();
    EXPECT_FALSE(framer.in_line());
    // After the reset "cd" is gone, so the end of input has no last line to give, and the "x"
    // below comes out without it.
    EXPECT_FALSE(framer.finish(&line));
    bytes = "x\n";
    ASSERT_TRUE(framer.next(bytes, &line));
    EXPECT_EQ(show(line), "[x]/1");
}

TEST(LineFramer, WholeTextStopsWhereTheSinkSays) {
    const LineRules rules{8, Overlong::kDrop, Cr::kKeep, Nul::kKeep};
    std::vector<std::string> seen;
    // The sink returns false to stop. It records the line first, so the line that stops the run is
    // in seen as well.
    auto upto_b = [&seen](const Line &line) {
        seen.emplace_back(line.text);
        return line.text != "b";
    };
    // False tells the caller that the sink stopped the run, and "c" is never delivered. In the run
    // below nothing stops it, so the result is true, and the last line counts though it has no
    // line end.
    EXPECT_FALSE(varden_tool::for_each_line("a\nb\nc", rules, upto_b));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    seen.clear();
    EXPECT_TRUE(varden_tool::for_each_line("a\nc", rules, upto_b));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));
}

}  // namespace
