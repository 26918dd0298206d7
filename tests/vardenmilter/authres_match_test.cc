// Which Authentication-Results fields claim our authserv-id: the
// spellings, quotings and comments a forger may try, and the fields of
// others that must stay.
#include "authres_match.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The identifier ends at a blank, a comment, a semicolon or the end of the value. Text before it
// may be only blanks, line folds and comments, which may nest.
TEST(MilterAuthresMatch, ClaimsOfOurIdentifier) {
    struct Case {
        std::string value;
        bool ours;
    };
    // Quoted names are compared after unquoting: "\\c" stands for c, and a CR LF inside the quotes
    // vanishes, but the blank after it stays. So "mx.example.\r\n com" keeps a space and is not
    // ours. The last row gives its length, 26, since the NUL would otherwise end the text; there
    // the NUL ends the identifier as well.
    const Case cases[] = {
        {"mx.example.com; spf=pass smtp.mailfrom=a.example", true},
        {"MX.Example.COM; spf=pass", true},
        {"mx.example.com;spf=pass", true},
        {"mx.example.com 1; spf=pass", true},
        {"mx.example.com(comment);spf=pass", true},
        {"  (one) (two (nested \\) paren)) mx.example.com (three) ; spf=pass", true},
        {"\r\n\tmx.example.com;\r\n\tspf=pass", true},
        {"\"mx.example.com\"; spf=pass", true},
        {"\"MX.example.\\com\"; spf=pass", true},
        {"\"mx.example.\r\ncom\"; spf=pass", true},
        // A quote that never closes still names us as far as it goes.
        {"\"mx.example.com", true},
        {"mx.example.com", true},
        {"mx.example.com; none", true},
        // Another service's fields, and ours named only inside them.
        {"mx.example.com.evil; spf=pass", false},
        {"evil.mx.example.com; spf=pass", false},
        {"mx.example.co; spf=pass", false},
        {"mx-example.com; spf=pass", false},
        {"other.example; spf=pass smtp.mailfrom=mx.example.com", false},
        {"(mx.example.com) other.example; spf=pass", false},
        {"(unclosed mx.example.com; spf=pass", false},
        {"\"mx.example.com \"; spf=pass", false},
        {"\"mx.example.\r\n com\"; spf=pass", false},
        {"\"mx.example.com\\\"\"; spf=pass", false},
        {"mx.example.com\xff; spf=pass", false},
        {"; spf=pass", false},
        {"", false},
        {std::string("mx.example.com\0; spf=pass", 26), true},
    };
    for (const Case &c : cases) {
        // The rows have no names, so the value itself is shown when one fails.
        SCOPED_TRACE(c.value);
        EXPECT_EQ(vardenmilter::claims_authserv_id(c.value, "mx.example.com"), c.ours);
    }
}

// Neither value has any name before the semicolon, so a plain comparison with an empty identifier
// would find them equal and claim a field that names nobody.
TEST(MilterAuthresMatch, AnEmptyIdentifierClaimsNothing) {
    EXPECT_FALSE(vardenmilter::claims_authserv_id("; spf=pass", ""));
    EXPECT_FALSE(vardenmilter::claims_authserv_id("\"\"; spf=pass", ""));
}

// The whole name must match: a prefix such as "X-" or "ARC-", or one more character at the end,
// makes it a different field.
TEST(MilterAuthresMatch, FieldNameInAnyCaseOnly) {
    EXPECT_TRUE(vardenmilter::is_auth_results_field("Authentication-Results"));
    EXPECT_TRUE(vardenmilter::is_auth_results_field("authentication-RESULTS"));
    EXPECT_FALSE(vardenmilter::is_auth_results_field("X-Authentication-Results"));
    EXPECT_FALSE(vardenmilter::is_auth_results_field("Authentication-Results2"));
    EXPECT_FALSE(vardenmilter::is_auth_results_field("ARC-Authentication-Results"));
}

}  // namespace
