// vardenprobe's command words and the record of the exp command.
#include "vardenprobe/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/tool_test_support.h"

namespace {

using vardenprobe::Command;

// The first word picks the command, in its exact case, and the second is handed on unchanged. A
// command that lacks its argument falls back to kUsage with a null argument, while surplus words,
// as in the version and domain rows, are ignored.
TEST(ProbeCommand, Table) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        Command want;
        const char *argument;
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
    };
    for (const auto &c : cases) {
        vt::Argv argv("vardenprobe", c.args);
        vardenprobe::ProbeCommand got = vardenprobe::parse_command(argv.argc(), argv.argv());
        EXPECT_EQ(got.command, c.want) << c.name;
        // Null is shown as "-" because a std::string must not be built from a null pointer; no row
        // has "-" as its real argument, so the two cannot be confused.
        EXPECT_EQ(got.argument == nullptr ? std::string("-") : std::string(got.argument),
                  c.argument == nullptr ? std::string("-") : std::string(c.argument))
            << c.name;
    }
}

// Spaces separate the terms of an SPF record, so each one becomes the macro %_ to keep the text in
// one term: two spaces, a, two spaces gives %_%_a%_%_. Tabs and percent signs pass through
// unchanged, even a lone one at the end.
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
