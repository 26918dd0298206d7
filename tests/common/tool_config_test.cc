// The key = value lines of the configuration file: what is a setting,
// what is skipped, and which line a problem is reported at.
#include "tool_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using varden_tool::ConfigError;
using varden_tool::ConfigSetting;

// The brackets around the value make blanks that were left on it visible, and they show an empty
// value as [].
std::string describe(const std::vector<ConfigSetting> &settings) {
    std::string out;
    for (const auto &s : settings)
        out += std::to_string(s.line) + ":" + s.key + "=[" + s.value + "]\n";
    return out;
}

TEST(ConfigFile, SettingsCommentsAndBlanks) {
    const std::string text =
        "# vardenmilter settings\n"
        "\n"
        "socket = inet:8894@127.0.0.1\r\n"
        "\treject=fail,softfail  \n"
        "   # indented comment\n"
        "defer =\n"
        "authserv-id\t=\tmx.example.com\n"
        "skip = 127.0.0.0/8 # not a comment here\n"
        "user = a=b";
    std::vector<ConfigSetting> settings;
    ConfigError error;
    ASSERT_TRUE(varden_tool::parse_config_text(text, &settings, &error)) << error.problem;
    EXPECT_EQ(describe(settings),
              "3:socket=[inet:8894@127.0.0.1]\n"
              "4:reject=[fail,softfail]\n"
              "6:defer=[]\n"
              "7:authserv-id=[mx.example.com]\n"
              "8:skip=[127.0.0.0/8 # not a comment here]\n"
              "9:user=[a=b]\n");
}

TEST(ConfigFile, BadLinesNameTheirNumber) {
    struct Case {
        std::string text;
        int line;
        const char *problem;
    };
    const Case cases[] = {
        {"socket = unix:/x\nreject fail\n", 2, "expected key = value"},
        {"= fail\n", 1, "expected key = value"},
        {"\n\nre ject = fail\n", 3, "expected key = value"},
        {"reject: fail\n", 1, "expected key = value"},
        {"# ok\nreject = fail\x01\n", 2, "control character in the line"},
        {std::string("reject = fa\0il\n", 15), 1, "control character in the line"},
        {"reject = fail\rdefer = none\n", 1, "control character in the line"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<ConfigSetting> settings;
        ConfigError error;
        EXPECT_FALSE(varden_tool::parse_config_text(c.text, &settings, &error));
        EXPECT_EQ(error.line, c.line);
        EXPECT_EQ(error.problem, c.problem);
        EXPECT_TRUE(settings.empty());
    }
}

}  // namespace
