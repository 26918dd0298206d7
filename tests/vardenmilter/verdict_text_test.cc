// The texts vardenmilter builds around the library's: the sender of a
// MAIL FROM argument, header values folded for libmilter, reply texts
// made safe for a reply line.
#include "verdict.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks three text functions of verdict.h by comparing strings, with no mail connection involved.
// Sender and reply texts are compared with exact results. Folded headers are checked by their
// properties instead: unfold takes out the newlines to show that nothing else was changed, and a
// walk over the lines checks their width and how they begin.
std::string unfold(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '\n') out += c;
    return out;
}

TEST(MilterVerdictText, EnvelopeSender) {
    // A source route is dropped up to its colon, and one with no mailbox after it gives an empty
    // sender. Without the closing bracket the argument comes back unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"<user@example.org>", "user@example.org"},
        {"user@example.org", "user@example.org"},
        {"<>", ""},
        {"", ""},
        {"<@relay.example,@other.example:user@example.org>", "user@example.org"},
        {"<@relay.example>", ""},
        {"<user@example.org", "<user@example.org"},
        {"<\"a b\"@example.org>", "\"a b\"@example.org"},
    };
    for (const auto &[argument, sender] : cases) {
        SCOPED_TRACE(argument);
        EXPECT_EQ(vardenmilter::envelope_sender(argument), sender);
    }
}

TEST(MilterVerdictText, FoldingKeepsTheValueAndShortensLines) {
    const std::string words =
        "pass (mx.example.com: domain of example.org designates 192.0.2.10 as permitted sender) "
        "client-ip=192.0.2.10; envelope-from=user@example.org; helo=mail.example.org; "
        "receiver=mx.example.com; identity=mailfrom; mechanism=\"ip4:192.0.2.0/24\";";
    // The run of 200 letters has no blank to break at, so it must stay whole on an overlong line.
    const std::string long_word = "helo=" + std::string(200, 'x') + "; a=b";
    for (const std::string &value : {words, long_word, std::string("short"), std::string("")}) {
        SCOPED_TRACE(value);
        std::string folded = vardenmilter::fold_header(12, value);
        EXPECT_EQ(unfold(folded), value);
        // The first line starts at column 14: a header name of 12 characters, then the colon and a
        // blank.
        size_t start = 0, column = 14;
        // Using <= lets an empty value be looked at once, and also the empty line that a trailing
        // newline would leave, which then fails the blank check.
        while (start <= folded.size()) {
            size_t end = folded.find('\n', start);
            if (end == std::string::npos) end = folded.size();
            std::string line = folded.substr(start, end - start);
            // A line passes 78 columns only when it is one word.
            if (column + line.size() > 78) {
                // The search starts at 1 because a continuation line begins with the blank it was
                // folded at.
                EXPECT_EQ(line.find(' ', 1), std::string::npos) << line;
            }
            if (start > 0) {
                EXPECT_EQ(line[0], ' ') << "a folded line starts with a blank";
            }
            column = 0;
            start = end + 1;
        }
    }
}

TEST(MilterVerdictText, ReplyTextIsPrintableWithPercentDoubled) {
    // CR and LF each become "?", so a text cannot start a second reply line. Replacement goes byte
    // by byte, which turns the two-byte last letter of "caf\xc3\xa9" into two marks.
    const std::pair<std::string, std::string> cases[] = {
        {"denied for example.org", "denied for example.org"},
        {"100% sure", "100%% sure"},
        {"line\r\n550 5.7.1 forged", "line??550 5.7.1 forged"},
        {std::string("nul\0byte", 8), "nul?byte"},
        {"tab\there", "tab here"},
        {"caf\xc3\xa9", "caf??"},
    };
    for (const auto &[text, reply] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(vardenmilter::reply_text(text, vardenmilter::kReplyMax), reply);
    }
    // An overlong text is cut to the limit exactly, not refused.
    EXPECT_EQ(vardenmilter::reply_text(std::string(1000, 'a'), vardenmilter::kReplyMax).size(),
              vardenmilter::kReplyMax);
}

}  // namespace
