// vardenprobe's options, command words and the record of the exp command.
#include "vardenprobe/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tool_test_support.h"

namespace {

using vardenprobe::Command;

// Every row is parsed from an argv of its own and checked for command, flag and argument, while
// stderr is collected over the whole table and compared once at the end. The row name is printed
// on a mismatch to tell which case failed.
TEST(ProbeCommand, Table) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        Command want;
        const char *argument;
        // Defaults to false so that only rows where the option is accepted spell it out. The flag
        // is expected even when the command is kUsage, as in the row that gives the option and no
        // word.
        bool rfc7208 = false;
    } cases[] = {
        {"nothing", {}, Command::kUsage, nullptr},
        {"version", {"version"}, Command::kVersion, nullptr},
        {"version_ignores_more", {"version", "x"}, Command::kVersion, nullptr},
        {"spf", {"spf", "v=spf1 -all"}, Command::kSpf, "v=spf1 -all"},
        {"spf_without_argument", {"spf"}, Command::kUsage, nullptr},
        {"domain", {"domain", "example.com", "ignored"}, Command::kDomain, "example.com"},
        {"exp", {"exp", "a b"}, Command::kExp, "a b"},
        {"ip", {"ip", "192.0.2.1"}, Command::kIp, "192.0.2.1"},
        {"words_are_case_sensitive", {"SPF", "v=spf1"}, Command::kUsage, nullptr},
        {"unknown_word", {"record", "v=spf1"}, Command::kUsage, nullptr},
        {"record_like_an_option", {"spf", "-all"}, Command::kSpf, "-all"},
        {"rfc7208", {"-rfc7208", "spf", "v=spf1 -all"}, Command::kSpf, "v=spf1 -all", true},
        {"rfc7208_double_dash", {"--rfc7208", "domain", "example.com"}, Command::kDomain, "example.com", true},
        {"rfc7208_prefix", {"-rfc", "exp", "x"}, Command::kExp, "x", true},
        {"rfc7208_shortest_prefix", {"-r", "ip", "192.0.2.1"}, Command::kIp, "192.0.2.1", true},
        {"rfc7208_twice", {"-rfc7208", "-rfc7208", "version"}, Command::kVersion, nullptr, true},
        {"rfc7208_after_the_word_is_the_record", {"spf", "-rfc7208"}, Command::kSpf, "-rfc7208"},
        {"rfc7208_without_a_command", {"-rfc7208"}, Command::kUsage, nullptr, true},
        {"option_end", {"--", "spf", "-all"}, Command::kSpf, "-all"},
        {"unknown_option", {"-x", "spf", "v=spf1"}, Command::kUsage, nullptr},
        {"option_with_a_value", {"-rfc7208=1", "spf", "v=spf1"}, Command::kUsage, nullptr},
    };
    testing::internal::CaptureStderr();  // getopt names the unknown options
    for (const auto &c : cases) {
        // The parsed argument is a bare pointer, so argv stays in scope until the comparisons are
        // done.
        vt::Argv argv("vardenprobe", c.args);
        vardenprobe::ProbeCommand got = vardenprobe::parse_command(argv.argc(), argv.argv());
        EXPECT_EQ(got.command, c.want) << c.name;
        EXPECT_EQ(got.rfc7208, c.rfc7208) << c.name;
        // Building a std::string from a null pointer is undefined, so null becomes "-" on both
        // sides. A row must therefore not use "-" as a real argument, since it would compare equal
        // to none.
        EXPECT_EQ(got.argument == nullptr ? std::string("-") : std::string(got.argument),
                  c.argument == nullptr ? std::string("-") : std::string(c.argument))
            << c.name;
    }
    // The text must match exactly, so the other kUsage rows, such as a missing argument or an
    // unknown word, have to stay silent. A new row with a bad option needs its message here, in
    // table order.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vardenprobe: unrecognized option '-x'\n"
              "vardenprobe: option '-rfc7208' doesn't allow an argument\n");
}

// Each space becomes the SPF macro %_, leading and trailing ones included, so two blanks on either
// side of "a" give two macros on either side. Tabs, macros and a lone percent sign stay as they
// are, and empty input still yields the prefix.
TEST(ProbeCommand, ExplanationRecord) {
    const struct {
        const char *in;
        std::string want;
    } cases[] = {
        {"Not allowed", "v=spf1 exp-text=Not%_allowed"},
        {"", "v=spf1 exp-text="},
        {"  a  ", "v=spf1 exp-text=%_%_a%_%_"},
        {"%{i}\tis%", "v=spf1 exp-text=%{i}\tis%"},
    };
    for (const auto &c : cases) EXPECT_EQ(vardenprobe::explanation_record(c.in), c.want) << c.in;
}

}  // namespace
