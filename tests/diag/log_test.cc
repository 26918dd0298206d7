// Error texts, the report front ends and the default stdio hooks.
#include <varden/spf_log.h>

#include <gtest/gtest.h>

#include <string>

#include "diag/spf_internal.h"

namespace {

struct CodeText {
    // An int, so that rows can hold numbers outside the enum, such as -1 and 1000.
    int code;
    const char *text;
};

TEST(ErrcodeText, TableOfCodes) {
    const CodeText cases[] = {
        {0, "No errors"},
        {1, "Out of memory"},
        {11, "Invalid %-escape character"},
        {22, "SPF result is \"unknown\""},
        {29, "Mechanisms found after the \"all:\" mechanism will be ignored"},
        {30, "include: mechanism returned 'none'"},
        {31, "include: or redirect= caused unlimited recursion"},
        {32, "Time budget of the check ran out"},
        {33, "More than two DNS lookups found no record"},
        {34, "More than ten MX names"},
        {35, "Not a valid domain name"},
        {36, "Modifier given more than once"},
        {37, "Unknown SPF error code"},
        {-1, "Unknown SPF error code"},
        {1000, "Unknown SPF error code"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(SPF_errcode_text(static_cast<SPF_errcode_t>(c.code)), c.text) << c.code;
    // Looks for gaps in the table: each code up to the last must have a text of its own. A code
    // added behind the last one needs this bound and the row for 37 moved.
    for (int code = 0; code <= SPF_E_DUPLICATE_MODIFIER; code++)
        EXPECT_STRNE(SPF_errcode_text(static_cast<SPF_errcode_t>(code)), "Unknown SPF error code");
}

// Captures what a hook receives.
std::string g_message;
const char *g_file;
int g_line;
// The message is copied, while the file pointer is stored as it is and stays valid only because
// the tests pass literals.
void keep(const char *file, int line, const char *message) {
    g_file = file;
    g_line = line;
    g_message = message;
}

TEST(LogFrontEnds, MessagesAreCutTo799Characters) {
    SPF_log_handler_t saved = SPF_debug_handler;
    SPF_debug_handler = keep;
    std::string big(1000, 'x');
    SPF_log_debug_at("f.cc", 7, "%s", big.c_str());
    // The hook is global, so it is put back before the expectations and later tests find the one
    // they had.
    SPF_debug_handler = saved;
    EXPECT_EQ(g_message, std::string(799, 'x'));
    EXPECT_STREQ(g_file, "f.cc");
    EXPECT_EQ(g_line, 7);
}

TEST(LogFrontEnds, UnlocatedShapePassesNullFileAndLineZero) {
    SPF_log_handler_t saved = SPF_warning_handler;
    SPF_warning_handler = keep;
    // A value that is neither the expected 0 nor a likely leftover, which proves that the hook was
    // given the zero.
    g_line = 99;
    SPF_log_warning("n=%d", 5);
    SPF_warning_handler = saved;
    EXPECT_EQ(g_file, nullptr);
    EXPECT_EQ(g_line, 0);
    EXPECT_EQ(g_message, "n=5");
}

TEST(LogFrontEnds, NullHooksDropReports) {
    SPF_log_handler_t saved = SPF_info_handler;
    SPF_info_handler = nullptr;
    // Info messages go to stdout by default, so that is the stream that must stay empty.
    testing::internal::CaptureStdout();
    SPF_log_info_at("f.cc", 1, "dropped");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    SPF_info_handler = saved;
}

struct HookLine {
    const char *name;
    // One of the located front ends; they share this printf-like signature, which lets one loop
    // run them all.
    void (*report)(const char *file, int line, const char *fmt, ...);
    const char *file;
    int line;
    const char *expected;
};

// The location is padded to 20 characters and followed by a blank: "a.c:1" gets 16 blanks in all.
// A longer location gets just the one blank, and without a file there is no location column.
TEST(StdioHooks, LineFormats) {
    std::string long_file(200, 'f');
    // The location is cut to 127 characters, so a name of 200 letters pushes out the ":5" as well.
    std::string cut_location = long_file.substr(0, 127);
    const HookLine cases[] = {
        {"warning padded", SPF_log_warning_at, "a.c", 1, "a.c:1                Warning: msg\n"},
        {"debug padded", SPF_log_debug_at, "spf_dns.cc", 12, "spf_dns.cc:12        Debug: msg\n"},
        {"warning wide", SPF_log_warning_at, "a_rather_long_file.cc", 1234,
         "a_rather_long_file.cc:1234 Warning: msg\n"},
        {"warning no file", SPF_log_warning_at, nullptr, 0, "Warning: msg\n"},
        {"debug no file", SPF_log_debug_at, nullptr, 0, "Debug: msg\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        c.report(c.file, c.line, "%s", "msg");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << c.name;
    }
    testing::internal::CaptureStderr();
    SPF_log_warning_at(long_file.c_str(), 5, "m");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), cut_location + " Warning: m\n");
}

// Unlike the other hooks, this one prints neither location nor label, even though both file and
// line are passed.
TEST(StdioHooks, InfoWritesOnlyTheMessageToStdout) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    SPF_log_info_at("where.cc", 3, "hello %s", "there");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hello there\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ErrorChannelDeathTest, DefaultHookPrintsAndAborts) {
    EXPECT_DEATH(SPF_log_error_at("x.cc", 4, "%s", "spf_server is NULL"),
                 "^x\\.cc:4               Error: spf_server is NULL\n");
    EXPECT_DEATH(SPF_log_error("plain"), "^Error: plain\n");
}

TEST(ErrorChannelDeathTest, NullHookAbortsSilently) {
    // The hook is cleared inside the death test's child process, so the parent keeps its own. The
    // pattern "^$" demands that nothing at all is printed.
    EXPECT_DEATH(
        {
            SPF_error_handler = nullptr;
            SPF_log_error_at("x.cc", 4, "never shown");
        },
        "^$");
}

// Prints a mark, so that the test can tell that the hook ran before the process ended.
void returning_hook(const char *, int, const char *message) { fprintf(stderr, "seen %s\n", message); }

// A hook may return, but the front end does not: the death test would fail if control came back
// from the call.
TEST(ErrorChannelDeathTest, HookThatReturnsStillEndsTheProcess) {
    EXPECT_DEATH(
        {
            SPF_error_handler = returning_hook;
            SPF_log_error_at("x.cc", 4, "boom");
        },
        "seen boom");
}

// The parameter's name matters, as the macro puts it into the report.
void takes_pointer(const void *spf_record) { SPF_ASSERT_NOTNULL(spf_record); }

TEST(ErrorChannelDeathTest, NullArgumentReportNamesTheParameter) {
    EXPECT_DEATH(takes_pointer(nullptr), "Error: spf_record is NULL\n");
    int x = 0;
    takes_pointer(&x);  // a valid pointer passes silently
}

}  // namespace
