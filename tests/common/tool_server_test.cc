// The server the long-running programs make from their options: every
// setting reaches the server, and a refused one names its call.
#include "tool_server.h"

#include <gtest/gtest.h>
#include <varden/spf_server.h>

#include <climits>
#include <string>

namespace {

// Checks make_server from both sides: settings it takes are read back through the library's own
// getters, and a setting it refuses must give an empty server and a filled-in fault. The budget
// goes in as seconds and comes back as milliseconds, so the accepted range ends where the product
// still fits an int.
TEST(ToolServer, SettingsReachTheServer) {
    varden_tool::ServerFault fault;
    varden_tool::Server plain = varden_tool::make_server({}, &fault);
    ASSERT_TRUE(plain);
    EXPECT_EQ(SPF_server_get_rfc7208(plain.get()), 0);
    EXPECT_EQ(SPF_server_get_check_timeout(plain.get()), SPF_CHECK_TIMEOUT_DEFAULT);
    EXPECT_EQ(SPF_server_get_fetch_ahead(plain.get()), 1);

    varden_tool::ServerSettings settings;
    settings.rfc7208 = true;
    settings.check_timeout_seconds = 0;  // no budget at all
    settings.authserv_id = "mx.example.org";
    settings.fetch_ahead = false;
    varden_tool::Server server = varden_tool::make_server(settings, &fault);
    ASSERT_TRUE(server);
    EXPECT_EQ(SPF_server_get_rfc7208(server.get()), 1);
    EXPECT_EQ(SPF_server_get_check_timeout(server.get()), 0);
    EXPECT_STREQ(SPF_server_get_authserv_id(server.get()), "mx.example.org");
    EXPECT_EQ(SPF_server_get_fetch_ahead(server.get()), 0);
    EXPECT_EQ(fault.call, nullptr) << "a server that was made reports no fault";
}

TEST(ToolServer, RefusedSettingNamesItsCall) {
    // A negative budget, the first one that is too large, and the largest int. INT_MAX / 1000 + 1
    // is 2147484 seconds, whose 2147484000 milliseconds exceed INT_MAX (2147483647).
    for (int seconds : {-1, INT_MAX / 1000 + 1, INT_MAX}) {
        varden_tool::ServerSettings settings;
        settings.check_timeout_seconds = seconds;
        // A new fault for each round, so a call name left by the round before cannot satisfy the
        // checks.
        varden_tool::ServerFault fault;
        EXPECT_FALSE(varden_tool::make_server(settings, &fault)) << seconds;
        EXPECT_STREQ(fault.call, "SPF_server_set_check_timeout") << seconds;
        EXPECT_EQ(fault.code, SPF_E_BAD_OPTION) << seconds;
    }
    // The largest budget whose milliseconds fit is taken.
    varden_tool::ServerSettings largest;
    largest.check_timeout_seconds = INT_MAX / 1000;
    varden_tool::ServerFault fault;
    varden_tool::Server server = varden_tool::make_server(largest, &fault);
    ASSERT_TRUE(server);
    // The division comes first, so the product is 2147483000 and does not overflow.
    EXPECT_EQ(SPF_server_get_check_timeout(server.get()), INT_MAX / 1000 * 1000);
}

}  // namespace
