// The batch-line splitter of vardenask: blank and comment lines, fields,
// line ends and hostile bytes.
#include "vardenask/batch_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "comment" or "data ip|sender|helo|rcpt", plus the echo length.
std::string split(const std::string &line) {
    // The splitter gets a writable copy of its own. Copying by iterators keeps NUL bytes inside
    // the line, where a copy as a C string would end at the first one.
    std::vector<char> buf(line.begin(), line.end());
    // The terminator lies behind the length passed on the next line, so it is not counted in the
    // echo length.
    buf.push_back('\0');
    vardenask::BatchLine got = vardenask::split_batch_line(buf.data(), line.size());
    std::string echo = " echo=" + std::to_string(got.echo_length);
    if (!got.is_data) return "comment" + echo;
    return "data " + std::string(got.ip) + "|" + got.sender + "|" + got.helo + "|" + got.rcpt_to +
           echo;
}

// The echo length and the fields can end at different places. In "1 2\0 3 4\n" the NUL ends the
// second field, yet the echo covers the 8 bytes before the line feed; in "   #x y\r\n" it stops
// before the carriage return, after 7. The lines with a NUL are built with an explicit length,
// because a bare literal would be cut there.
TEST(BatchLine, Table) {
    const struct {
        const char *name;
        std::string line;
        std::string want;
    } cases[] = {
        {"empty", "", "comment echo=0"},
        {"line_end_only", "\n", "comment echo=0"},
        {"blanks_and_tabs", " \t  \t\n", "comment echo=5"},
        {"comment", "# a comment\n", "comment echo=11"},
        {"indented_comment", "   #x y\r\n", "comment echo=7"},
        {"four_fields", "192.0.2.1 u@example.com mx.example.com a@b,c;d\n",
         "data 192.0.2.1|u@example.com|mx.example.com|a@b,c;d echo=46"},
        {"runs_of_blanks_and_tabs", "\t 192.0.2.1 \t u@e\t\th  r  \n",
         "data 192.0.2.1|u@e|h|r echo=25"},
        {"text_after_fourth_ignored", "1 2 3 4 5 6", "data 1|2|3|4 echo=11"},
        {"address_only", "192.0.2.1\n", "data 192.0.2.1||| echo=9"},
        {"two_fields_and_trailing_blank", "192.0.2.1 u@e \n", "data 192.0.2.1|u@e|| echo=14"},
        {"cut_at_first_cr", "1 2\r3 4\n", "data 1|2|| echo=3"},
        {"cut_at_first_lf_without_end", "1 2\n3 4", "data 1|2|| echo=3"},
        {"hash_inside_field_is_data", "1 #2", "data 1|#2|| echo=4"},
        {"nul_ends_the_text", std::string("1 2\0 3 4\n", 9), "data 1|2|| echo=8"},
        {"nul_first_is_blank", std::string("\0# x\n", 5), "comment echo=4"},
        {"high_bytes_are_field_text", "\x80\xff \x01\x7f\n", "data \x80\xff|\x01\x7f|| echo=5"},
        {"blanks_without_line_end", " \t", "comment echo=2"},
    };
    for (const auto &c : cases) EXPECT_EQ(split(c.line), c.want) << c.name;
}

TEST(BatchLine, FullBufferWithoutLineEnd) {
    // A piece as long as a read can make it: one data line, every field
    // inside the buffer.
    std::string line(vardenask::kBatchLineBuffer - 1, 'a');
    // Blanks at 1, 3 and 5 make three fields of one byte, and the fourth starts at index 6, which
    // gives its expected length of size - 6. With no line end to cut it, the echo is the whole
    // line.
    line[1] = ' ';
    line[3] = ' ';
    line[5] = ' ';
    EXPECT_EQ(split(line), "data a|a|a|" + std::string(line.size() - 6, 'a') +
                               " echo=" + std::to_string(line.size()));
}

}  // namespace
