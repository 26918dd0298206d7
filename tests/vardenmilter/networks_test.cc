// The networks vardenmilter leaves unchecked: list forms, prefix edges,
// IPv4-mapped clients and the entries refused.
#include "networks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace {

using vardenmilter::Address;
using vardenmilter::NetworkList;

// The address of a client as the MTA hands it over: IPv4 in a
// sockaddr_in, everything else in a sockaddr_in6.
Address client(const char *text) {
    sockaddr_storage ss{};
    if (std::strchr(text, ':') == nullptr) {
        auto *in = reinterpret_cast<sockaddr_in *>(&ss);
        in->sin_family = AF_INET;
        // EXPECT is used because the ASSERT macros return without a value, which a function
        // returning an Address cannot do.
        EXPECT_EQ(inet_pton(AF_INET, text, &in->sin_addr), 1) << text;
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        in6->sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
    }
    return vardenmilter::address_of(reinterpret_cast<sockaddr *>(&ss));
}

TEST(MilterNetworks, MembershipAtPrefixEdges) {
    struct Case {
        const char *list;
        const char *address;
        bool inside;
    };
    const Case cases[] = {
        {vardenmilter::kLoopbackNetworks, "127.0.0.1", true},
        {vardenmilter::kLoopbackNetworks, "127.255.255.255", true},
        {vardenmilter::kLoopbackNetworks, "128.0.0.1", false},
        {vardenmilter::kLoopbackNetworks, "::1", true},
        {vardenmilter::kLoopbackNetworks, "::2", false},
        // A mapped IPv4 client is that IPv4 client, not an IPv6 one.
        {vardenmilter::kLoopbackNetworks, "::ffff:127.0.0.1", true},
        {"::/0", "::ffff:192.0.2.1", false},
        {"192.0.2.0/25", "192.0.2.127", true},
        {"192.0.2.0/25", "192.0.2.128", false},
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.6", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"[2001:db8::]/32", "2001:db8:ffff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"2001:db8::/127", "2001:db8::1", true},
        {"2001:db8::/127", "2001:db8::2", false},
        {"10.0.0.0/8,, \t192.0.2.0/24", "192.0.2.200", true},
        {"", "127.0.0.1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.address);
        // A fresh list for each case keeps networks of an earlier case from deciding a later one.
        NetworkList list;
        std::string error;
        ASSERT_TRUE(list.parse(c.list, &error)) << error;
        EXPECT_EQ(list.contains(client(c.address)), c.inside);
    }
}

TEST(MilterNetworks, BadEntriesAreRefusedAndKeepTheList) {
    struct Case {
        // A std::string rather than a char pointer, since one case carries a NUL: nine characters
        // and the NUL make the length of 10.
        std::string list;
        const char *error;
    };
    const Case cases[] = {
        {"192.0.2.1/24", "'192.0.2.1/24' has address bits set beyond its prefix length"},
        {"192.0.2.0/33", "'192.0.2.0/33' has a bad prefix length (give 0 to 32)"},
        {"::/129", "'::/129' has a bad prefix length (give 0 to 128)"},
        {"192.0.2.0/", "'192.0.2.0/' has a bad prefix length (give 0 to 32)"},
        {"192.0.2.0/+8", "'192.0.2.0/+8' has a bad prefix length (give 0 to 32)"},
        {"/8", "'/8' is not a network (give 192.0.2.0/24 or 2001:db8::/32)"},
        {"192.0.2", "'192.0.2' is not a network (give 192.0.2.0/24 or 2001:db8::/32)"},
        {"[192.0.2.1]", "'[192.0.2.1]' is not a network (give 192.0.2.0/24 or 2001:db8::/32)"},
        {"localhost", "'localhost' is not a network (give 192.0.2.0/24 or 2001:db8::/32)"},
        {"127.0.0.0/8, bad", "'bad' is not a network (give 192.0.2.0/24 or 2001:db8::/32)"},
        {std::string("127.0.0.1\0", 10), "a network holds a NUL byte"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        NetworkList list;
        std::string error;
        // This puts a known network in the list, so the last check can tell a kept list from an
        // emptied one.
        ASSERT_TRUE(list.parse("192.0.2.0/24", &error));
        EXPECT_FALSE(list.parse(c.list, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(list.contains(client("192.0.2.1"))) << "the old list is gone";
    }
}

// A mapped client prints as plain IPv4, the same text as the client given in a sockaddr_in. A null
// socket address gives an empty text, not a failure.
TEST(MilterNetworks, AddressTextOfEachFamily) {
    EXPECT_EQ(vardenmilter::address_text(client("192.0.2.10")), "192.0.2.10");
    EXPECT_EQ(vardenmilter::address_text(client("2001:db8::10")), "2001:db8::10");
    EXPECT_EQ(vardenmilter::address_text(client("::ffff:192.0.2.10")), "192.0.2.10");
    EXPECT_EQ(vardenmilter::address_text(vardenmilter::address_of(nullptr)), "");
}

}  // namespace
