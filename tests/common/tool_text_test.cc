// The shared input and output helpers of the command-line programs.
#include "tool_input.h"
#include "tool_print.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "support/tool_test_support.h"

namespace {

// Runs the helpers on small tables of texts and compares what comes out exactly. The printing
// helpers write to an in-memory stream whose whole text is compared, so a missing or extra line
// end shows. Line breaks inside a text become question marks in put_text, put_line and
// put_message_lines alike, so one text cannot pass for several output lines.
TEST(ParseInt, ReadsLikeAtoiAndSaturates) {
    const struct {
        const char *text;
        int want;
    } cases[] = {
        {"12", 12},         {"  \t-7", -7},  {"+3x", 3},           {"abc", 0},
        {"", 0},            {"2 5", 2},      {" 12abc", 12},       {"2147483647", INT_MAX},
        {"2147483648", INT_MAX}, {"-2147483648", INT_MIN}, {"-99999999999999999999", INT_MIN},
        {"99999999999999999999999999999999", INT_MAX},
    };
    // Reading stops at the first character that is no digit, so " 12abc" gives 12. A value one
    // past the range, such as 2147483648, gives the nearest limit instead of wrapping.
    for (const auto &c : cases) EXPECT_EQ(varden_tool::parse_int(c.text), c.want) << c.text;
}

TEST(PutText, LineBreakersBecomeQuestionMarks) {
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"plain text", "plain text"},
        {"a\nb", "a?b"},
        {"a\r\nForged: line\n", "a??Forged: line?"},
        {std::string("x\0y", 3), "x?y"},
        {"\ttab and \x80 high byte", "\ttab and \x80 high byte"},
        {"\n\n", "??"},
    };
    for (const auto &c : cases) {
        vt::MemStream out;
        // The length is passed along because one case holds a NUL: "x\0y" must come out as three
        // bytes, not end after the x.
        varden_tool::put_text(out.file(), c.in.data(), c.in.size());
        EXPECT_EQ(out.text(), c.want) << c.in;
    }
}

TEST(PutLine, NullTextIsAnEmptyLine) {
    vt::MemStream out;
    varden_tool::put_line(out.file(), nullptr);
    // put_line adds the only real line end itself; the one inside the text is replaced like any
    // other.
    varden_tool::put_line(out.file(), "x\ny");
    EXPECT_EQ(out.text(), "\nx?y\n");
}

TEST(PutMessageLines, MarksErrorsTheCallDidNotReturn) {
    SPF_response_t *r = SPF_response_create(nullptr);
    SPF_response_push_error(r, SPF_E_SYNTAX, "bad\nterm");
    SPF_response_push_warning(r, SPF_E_AFTER_ALL, "after all");
    const struct {
        int code;
        std::string want;
    } cases[] = {
        {0, "Error: [UNRETURNED] bad?term\nWarning: after all\n"},
        {SPF_E_SYNTAX, "Error: bad?term\nWarning: after all\n"},
    };
    for (const auto &c : cases) {
        vt::MemStream out;
        // The mark depends on the code: with 0 the syntax error is marked, with SPF_E_SYNTAX it is
        // not. The warning stays unmarked in both cases.
        varden_tool::put_message_lines(out.file(), r, c.code, "[UNRETURNED] ");
        EXPECT_EQ(out.text(), c.want) << c.code;
    }
    SPF_response_destroy(r);
}

TEST(PutCheckLines, MissingTextsAreEmptyLines) {
    SPF_response_t *r = SPF_response_create(nullptr);
    vt::MemStream out;
    // Each call writes four lines, the result and three texts, so a reader can count lines even
    // when the response is null.
    varden_tool::put_check_lines(out.file(), "neutralpass", r);
    varden_tool::put_check_lines(out.file(), "(invalid)", nullptr);
    EXPECT_EQ(out.text(), "neutralpass\n\n\n\n(invalid)\n\n\n\n");
    SPF_response_destroy(r);
}

}  // namespace
