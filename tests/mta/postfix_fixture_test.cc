// The Postfix fixture end to end: the instance starts from its own
// folder, sees documentation-range clients over IPv4 and IPv6, takes
// main.cf and master.cf additions, delivers into its Maildir, and leaves
// nothing behind when it goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mta/postfix_fixture.h"

namespace {

TEST(PostfixFixture, DeliversFromDocumentationClientsAndCleansUp) {
    std::string dir;
    std::string pid_file;
    std::string pid;
    {
        // A client restriction from a main.cf addition; the master.cf
        // addition is a second smtpd on a UNIX socket of the instance.
        mta::Postfix postfix({{"smtpd_client_restrictions = "
                               "check_client_access inline:{ {192.0.2.66 = REJECT go away} }"},
                              {"fixture-smtpd unix - - n - - smtpd"}});
        ASSERT_TRUE(postfix.ok()) << postfix.error();
        dir = postfix.dir();
        ASSERT_NE(dir.rfind("/tmp/", 0), std::string::npos);
        std::ifstream in(dir + "/queue/pid/master.pid");
        in >> pid;
        ASSERT_FALSE(pid.empty());

        mta::CommandRun v4 = postfix.swaks(
            "192.0.2.77", {"--from", "a@sender.example", "--to", "one@rcpt.example,two@rcpt.example",
                           "--helo", "client.example"});
        EXPECT_EQ(v4.status, 0) << v4.out << v4.err;
        mta::CommandRun v6 = postfix.swaks(
            "2001:db8::77", {"--from", "b@sender.example", "--to", "three@rcpt.example"});
        EXPECT_EQ(v6.status, 0) << v6.out << v6.err;
        mta::CommandRun refused = postfix.swaks(
            "192.0.2.66", {"--from", "c@sender.example", "--to", "four@rcpt.example",
                           "--quit-after", "RCPT"});
        EXPECT_NE(refused.out.find("554 5.7.1 <unknown[192.0.2.66]>: Client host rejected: go away"),
                  std::string::npos)
            << refused.out;

        std::vector<mta::Message> messages = postfix.delivered(3);
        ASSERT_EQ(messages.size(), 3u) << postfix.log();
        std::string clients;
        for (const auto &m : messages) {
            ASSERT_EQ(m.fields("Received").size(), 1u) << m.text;
            clients += m.fields("Delivered-To").at(0) + " " + m.fields("Received").at(0) + "\n";
        }
        EXPECT_NE(clients.find("one@rcpt.example from client.example (unknown [192.0.2.77])"),
                  std::string::npos)
            << clients;
        EXPECT_NE(clients.find("two@rcpt.example from client.example (unknown [192.0.2.77])"),
                  std::string::npos)
            << clients;
        EXPECT_NE(clients.find("three@rcpt.example from"), std::string::npos) << clients;
        EXPECT_NE(clients.find("(unknown [IPv6:2001:db8::77])"), std::string::npos) << clients;
        // The master made the added service's socket.
        EXPECT_TRUE(std::filesystem::is_socket(dir + "/queue/private/fixture-smtpd"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_NE(kill(std::atoi(pid.c_str()), 0), 0) << "master " << pid << " still runs";
}

}  // namespace
