// The one escaping rule of log lines: what is escaped, that a line of
// fields reads back to the bytes it was made of whatever they were, and
// what no escaping makes.
#include "tool_escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using varden_tool::LogField;

TEST(LogEscape, ControlAndEightBitBytesAndBackslash) {
    const std::pair<std::string, std::string> cases[] = {
        {"mx.example.org", "mx.example.org"},
        {"a b=\"c\"", "a b=\"c\""},
        {"line\r\nInjected: yes", "line\\x0d\\x0aInjected: yes"},
        {"nul\0byte"s, "nul\\x00byte"},
        {"tab\tdel\x7f", "tab\\x09del\\x7f"},
        {"\xc3\xa9t\xc3\xa9", "\\xc3\\xa9t\\xc3\\xa9"},
        {"back\\slash \\x41", "back\\x5cslash \\x5cx41"},
    };
    for (const auto &[text, want] : cases) {
        EXPECT_EQ(varden_tool::log_escape(text), want);
        std::string back;
        ASSERT_TRUE(varden_tool::log_unescape(want, &back)) << want;
        EXPECT_EQ(back, text);
    }
    // A field's value also escapes what would split or fake a field.
    EXPECT_EQ(varden_tool::log_field_value("a b=\"c\""), "a\\x20b\\x3d\\x22c\\x22");
}

TEST(LogEscape, FieldsReadBackWhateverTheValues) {
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
    const std::vector<LogField> fields = {
        {"client", "192.0.2.1"},
        {"helo", "x helo=forged action=accept"},
        {"from", "<\"a b\"@example.org>"},
        {"empty", ""},
        {"all", every_byte},
    };
    const std::string line = "vardend[1]: policy: spf " + varden_tool::log_fields(fields);
    EXPECT_EQ(line.find_first_of("\r\n\t"s + '\0'), std::string::npos);
    for (char c : line) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    std::vector<LogField> back;
    ASSERT_TRUE(varden_tool::read_log_fields(line, &back)) << line;
    EXPECT_EQ(back, fields);
}

TEST(LogEscape, TextNoEscapingMakes) {
    for (const std::string bad : {"\\x4", "\\y41", "\\xg1", "raw\nline", "\\"}) {
        std::string out = "kept";
        EXPECT_FALSE(varden_tool::log_unescape(bad, &out)) << bad;
        EXPECT_EQ(out, "kept");
    }
    std::vector<LogField> fields;
    EXPECT_FALSE(varden_tool::read_log_fields("spf a=1 stray b=2", &fields));
    EXPECT_FALSE(varden_tool::read_log_fields("spf a=\\xzz", &fields));
}

}  // namespace
