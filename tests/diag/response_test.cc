// The response object: creation, messages, accessors, names and merging.
#include <varden/spf_response.h>

#include <gtest/gtest.h>

#include <memory>

#include "diag/spf_handles.h"
#include <string>

namespace {

using varden::ResponsePtr;

// The request pointer is null and the result is written straight into the field, so each test
// starts from a chosen result without running a check. Called with no argument, it leaves
// SPF_RESULT_INVALID in place.
ResponsePtr make_response(SPF_result_t result = SPF_RESULT_INVALID) {
    ResponsePtr r(SPF_response_create(nullptr));
    r->result = result;
    return r;
}

// All text accessors must give a null pointer, not an empty string, while nothing has been set;
// the counts must be 0. The last two checks read fields directly.
TEST(Response, NewResponseIsEmpty) {
    auto r = make_response();
    EXPECT_STREQ(SPF_result_name(SPF_response_get_result(r.get())), "(invalid)");
    EXPECT_STREQ(SPF_reason_name(SPF_response_get_reason(r.get())), "none");
    EXPECT_EQ(SPF_response_get_errcode(r.get()), SPF_E_NONE);
    EXPECT_EQ(SPF_response_get_received_header(r.get()), nullptr);
    EXPECT_EQ(SPF_response_get_received_value(r.get()), nullptr);
    EXPECT_EQ(SPF_response_get_header_text(r.get()), nullptr);
    EXPECT_EQ(SPF_response_get_smtp_text(r.get()), nullptr);
    EXPECT_EQ(SPF_response_get_explanation_text(r.get()), nullptr);
    EXPECT_EQ(SPF_response_message_count(r.get()), 0);
    EXPECT_EQ(SPF_response_error_count(r.get()), 0);
    EXPECT_EQ(SPF_response_warning_count(r.get()), 0);
    EXPECT_EQ(r->dns_mechs_used, 0);
    EXPECT_EQ(r->exp_record, nullptr);
}

// With one message stored, index 1 is the first one past the end and -1 lies below the start, so
// both bounds are tried. EXPECT_DEATH runs its statement in a child process, which leaves this
// response usable for the second check.
TEST(ResponseDeathTest, MessageIndexOutsideTheList) {
    auto r = make_response();
    SPF_response_push_warning(r.get(), SPF_E_BAD_TLD, "one");
    EXPECT_STREQ(SPF_error_get_text(SPF_response_get_message(r.get(), 0)), "one");
    // The pattern is a regular expression, so the parentheses of the message need escaping to be
    // matched literally.
    EXPECT_DEATH(SPF_response_get_message(r.get(), 1), "idx 1 is out of range \\(1 messages\\)");
    EXPECT_DEATH(SPF_response_get_message(r.get(), -1), "idx -1 is out of range");
}

// The table holds plain ints so that it can name values without an enumerator: 8 and -1 lie just
// outside the known results 0 to 7, and both must give the fallback text instead of reading past a
// name list.
TEST(ResultNames, Table) {
    const std::pair<int, const char *> cases[] = {
        {0, "(invalid)"}, {1, "neutral"}, {2, "pass"}, {3, "fail"}, {4, "softfail"},
        {5, "none"}, {6, "error (temporary)"}, {7, "unknown (permanent error)"},
        {8, "(error: unknown result)"}, {-1, "(error: unknown result)"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(SPF_result_name(static_cast<SPF_result_t>(c.first)), c.second) << c.first;
}

// Value 1 sits inside the range of known reasons and still has the invalid text, so a bounds check
// alone does not decide which reasons are valid.
TEST(ReasonNames, Table) {
    const std::pair<int, const char *> cases[] = {
        {0, "none"}, {1, "(invalid reason)"}, {2, "localhost"}, {3, "local policy"},
        {4, "mechanism"}, {5, "default"}, {6, "secondary MX"}, {7, "(invalid reason)"},
        {-1, "(invalid reason)"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(SPF_reason_name(static_cast<SPF_reason_t>(c.first)), c.second) << c.first;
}

// The allocated sizes seen here and in the sequence below fit n + n/4 + 4 with integer division: 0
// gives 4, 4 gives 9, 9 gives 15, 15 gives 22. A change to the growth rule must change these
// numbers too.
TEST(ResponseMessages, GrowthCountsAndKinds) {
    auto r = make_response();
    EXPECT_EQ(SPF_response_push_error(r.get(), SPF_E_SYNTAX, "e%d", 1), SPF_E_SYNTAX);
    EXPECT_EQ(r->messages_allocated, 4);
    SPF_response_push_error(r.get(), SPF_E_BAD_CHAR, "e%d", 2);
    SPF_response_push_warning(r.get(), SPF_E_AFTER_ALL, "w%d", 1);
    SPF_response_push_warning(r.get(), SPF_E_AFTER_ALL, "w%d", 2);
    // Four messages fill the first block exactly, so growth may happen only when the fifth one
    // arrives.
    EXPECT_EQ(r->messages_allocated, 4);
    EXPECT_EQ(SPF_response_push_warning(r.get(), SPF_E_BAD_TLD, "w%d", 3), SPF_E_BAD_TLD);
    EXPECT_EQ(r->messages_allocated, 9);
    EXPECT_EQ(SPF_response_message_count(r.get()), 5);
    EXPECT_EQ(SPF_response_error_count(r.get()), 2);
    EXPECT_EQ(SPF_response_warning_count(r.get()), 3);
    // Errors and warnings share one list in the order they were pushed; 1 marks an error and 0 a
    // warning.
    const int kinds[] = {1, 1, 0, 0, 0};
    const char *texts[] = {"e1", "e2", "w1", "w2", "w3"};
    for (int i = 0; i < 5; i++) {
        SPF_error_t *e = SPF_response_get_message(r.get(), i);
        EXPECT_EQ(SPF_error_is_error(e), kinds[i]) << i;
        EXPECT_STREQ(SPF_error_get_text(e), texts[i]);
    }
    EXPECT_EQ(SPF_error_get_code(SPF_response_get_message(r.get(), 4)), SPF_E_BAD_TLD);
    // 9 -> 15 -> 22 -> 31
    for (int i = 0; i < 5; i++) SPF_response_push_warning(r.get(), SPF_E_NONE, "x");
    // Five messages plus five more make ten, one above 9, so the list has grown exactly once more.
    // The sizes 22 and 31 are not reached in this test.
    EXPECT_EQ(r->messages_allocated, 15);
}

// Of the 65540 pushes the last five have no room and are dropped, and the count stays at 65535.
TEST(ResponseMessages, CapAt65535DropsQuietly) {
    auto r = make_response();
    for (int i = 0; i < 65540; i++) SPF_response_push_warning(r.get(), SPF_E_NONE, "m");
    EXPECT_EQ(SPF_response_message_count(r.get()), 65535);
    // The return value is the code that was passed in even when the message is dropped, so a
    // caller cannot tell from it whether the error was stored. The error count of 0 shows that it
    // was not.
    EXPECT_EQ(SPF_response_push_error(r.get(), SPF_E_SYNTAX, "late"), SPF_E_SYNTAX);
    EXPECT_EQ(SPF_response_error_count(r.get()), 0);
}

// The position text quotes at most 12 characters from the given place: index 3 starts at d and
// ends at o, while alpha + 20 has only six left. In the second call the text start is null but the
// position is not, and the quote still appears; a null position, or an index into a null text,
// leaves the message bare.
TEST(ResponseMessages, PositionTexts) {
    const char *alpha = "abcdefghijklmnopqrstuvwxyz";
    auto r = make_response();
    SPF_response_push_error_at(r.get(), SPF_E_SYNTAX, alpha, alpha, "Bad");
    SPF_response_push_error_at(r.get(), SPF_E_SYNTAX, nullptr, alpha + 20, "Bad");
    SPF_response_push_warning_at(r.get(), SPF_E_SYNTAX, alpha, nullptr, "Bad");
    SPF_response_push_error_at_index(r.get(), SPF_E_SYNTAX, alpha, 3, "Bad");
    SPF_response_push_warning_at_index(r.get(), SPF_E_SYNTAX, nullptr, 3, "Bad");
    const char *want[] = {"Bad near 'abcdefghijkl'", "Bad near 'uvwxyz'", "Bad",
                          "Bad near 'defghijklmno'", "Bad"};
    for (int i = 0; i < 5; i++)
        EXPECT_STREQ(SPF_error_get_text(SPF_response_get_message(r.get(), i)), want[i]) << i;
}

// The limit of 4095 characters covers message and position text together. A message of 5000 uses
// it all up, while one of 4090 leaves room for 5, which is just the " near" of the 11 characters
// in " near 'abc'".
TEST(ResponseMessages, LongMessagesAreCutWithoutPosition) {
    auto r = make_response();
    std::string big(5000, 'm');
    SPF_response_push_error_at(r.get(), SPF_E_SYNTAX, "abc", "abc", "%s", big.c_str());
    EXPECT_EQ(std::string(SPF_error_get_text(SPF_response_get_message(r.get(), 0))),
              std::string(4095, 'm'));
    // A message of 4090 characters still gets part of its position text.
    SPF_response_push_error_at(r.get(), SPF_E_SYNTAX, "abc", "abc", "%s", big.substr(0, 4090).c_str());
    EXPECT_EQ(std::string(SPF_error_get_text(SPF_response_get_message(r.get(), 1))),
              big.substr(0, 4090) + " near");
}

// The stored text for this code contains "%-e", which printf would take for a conversion wanting a
// double. It must therefore be copied as it is and not used as a format.
TEST(ResponseMessages, NullFormatStoresCodeTextLiterally) {
    auto r = make_response();
    SPF_response_push_error(r.get(), SPF_E_BAD_ESCAPE, nullptr);
    EXPECT_STREQ(SPF_error_get_text(SPF_response_get_message(r.get(), 0)),
                 "Invalid %-escape character");
}

// The results are ints so that a case can hold 9, which no enumerator has. The flag tells which of
// the two objects the merge must return.
struct MergeCase {
    int main_result;
    int secondary_result;
    bool keeps_secondary;
};

// The choice is not a symmetric ranking: INVALID with FAIL and FAIL with INVALID both keep the
// secondary. Read each row as a pair in that order, and add both orders when the rule changes.
TEST(ResponseMerge, Table) {
    const MergeCase cases[] = {
        {SPF_RESULT_INVALID, SPF_RESULT_FAIL, true},
        {SPF_RESULT_NEUTRAL, SPF_RESULT_PASS, true},
        {SPF_RESULT_NEUTRAL, SPF_RESULT_FAIL, false},
        {SPF_RESULT_NEUTRAL, SPF_RESULT_NEUTRAL, false},
        {SPF_RESULT_PASS, SPF_RESULT_FAIL, false},
        {SPF_RESULT_PASS, SPF_RESULT_PASS, false},
        {SPF_RESULT_FAIL, SPF_RESULT_INVALID, true},
        {SPF_RESULT_FAIL, SPF_RESULT_FAIL, true},
        {SPF_RESULT_SOFTFAIL, SPF_RESULT_SOFTFAIL, true},
        {SPF_RESULT_SOFTFAIL, SPF_RESULT_NEUTRAL, true},
        {SPF_RESULT_ERROR, SPF_RESULT_PASS, true},
        {SPF_RESULT_NONE, SPF_RESULT_FAIL, false},
        {SPF_RESULT_UNKNOWN, SPF_RESULT_INVALID, false},
        {SPF_RESULT_NONE, SPF_RESULT_ERROR, false},
        {SPF_RESULT_SOFTFAIL, 9, false},
        {9, SPF_RESULT_PASS, true},
        {9, SPF_RESULT_UNKNOWN, false},
    };
    for (const auto &c : cases) {
        // Raw pointers are used here because the merge takes over both responses and hands one
        // back. Only that one is destroyed below; an owning pointer on either would release the
        // loser a second time.
        SPF_response_t *m = SPF_response_create(nullptr);
        SPF_response_t *s = SPF_response_create(nullptr);
        m->result = static_cast<SPF_result_t>(c.main_result);
        s->result = static_cast<SPF_result_t>(c.secondary_result);
        // The message gives the secondary response some text of its own, so the rows that keep the
        // main one also cover releasing it.
        SPF_response_push_warning(s, SPF_E_NONE, "owned text freed with the loser");
        SPF_response_t *kept = SPF_response_merge(m, s);
        EXPECT_EQ(kept, c.keeps_secondary ? s : m)
            << "main " << c.main_result << " secondary " << c.secondary_result;
        SPF_response_destroy(kept);
    }
}

// The variables start at 0 and all three expected parts differ from 0, so an output that was never
// written makes the test fail.
TEST(LibraryVersion, Is121) {
    int major = 0, minor = 0, patch = 0;
    SPF_library_version(&major, &minor, &patch);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 2);
    EXPECT_EQ(patch, 1);
}

}  // namespace
