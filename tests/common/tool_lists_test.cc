// The lists the programs' options share: items, result names and sets,
// decimal numbers, addresses and networks, read the one way vardend's
// policy options and vardenmilter's settings both rely on.
#include "tool_lists.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using varden_tool::NetworkFault;

// The brackets show where each item begins and ends, so blanks left on an item or a wrong split
// would be seen.
std::string joined(const std::vector<std::string_view> &items) {
    std::string out;
    for (auto item : items) out += "[" + std::string(item) + "]";
    return out;
}

TEST(ToolLists, Items) {
    // The separators are a set of single characters. Blanks around an item are trimmed even when
    // they are not separators, and empty items are dropped. So "fail softfail" is one item when
    // split at commas and two when the blank is a separator too.
    struct {
        std::string text;
        const char *separators;
        std::string want;
    } cases[] = {
        {"", ",", ""},
        {"a", ",", "[a]"},
        {" fail, softfail\t", ",", "[fail][softfail]"},
        {"fail softfail", ",", "[fail softfail]"},
        {"fail softfail", ", \t", "[fail][softfail]"},
        {",,a,,", ",", "[a]"},
        {" \t , ", ",", ""},
        // A NUL is an item's byte like any other, never a separator.
        {std::string("a\0b,c", 5), ",", std::string("[a\0b][c]", 8)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(joined(varden_tool::list_items(c.text, c.separators)), c.want) << c.text;
}

TEST(ToolLists, ResultLists) {
    // Names match in any case, and the list keeps its order and its repeats: "FAIL, SoftFail,fail"
    // gives three results. An unknown item comes back exactly as it was written.
    struct {
        const char *text;
        const char *separators;
        bool ok;
        const char *want;  // the results' names, or the unknown item
    } cases[] = {
        {"", ",", true, ""},
        {"fail", ",", true, "fail"},
        {"FAIL, SoftFail,fail", ",", true, "fail softfail fail"},
        {"pass,fail,softfail,neutral,none,temperror,permerror", ",", true,
         "pass fail softfail neutral none temperror permerror"},
        {"fail softfail", ", \t", true, "fail softfail"},
        {"fail softfail", ",", false, "fail softfail"},
        {"fail,Fial", ",", false, "Fial"},
        // The library's own names are not RFC 7208's.
        {"error", ",", false, "error"},
        {"unknown", ",", false, "unknown"},
        {"failx", ",", false, "failx"},
    };
    for (const auto &c : cases) {
        // Starting with a pass shows both outcomes: a good list, even an empty one, replaces it,
        // and a refused list leaves it alone. For "fail,Fial" this means that the fail already
        // read is not kept.
        std::vector<SPF_result_t> results{SPF_RESULT_PASS};
        std::string bad = "(unset)";
        bool ok = varden_tool::read_result_list(c.text, c.separators, &results, &bad);
        EXPECT_EQ(ok, c.ok) << c.text;
        std::string got;
        for (SPF_result_t r : results)
            got += (got.empty() ? "" : " ") + std::string(SPF_result_rfc7208_name(r));
        if (ok) {
            EXPECT_EQ(got, c.want) << c.text;
        } else {
            EXPECT_EQ(bad, c.want) << c.text;
            EXPECT_EQ(got, "pass") << c.text << ": the results stay as they were";
        }
    }
}

TEST(ToolLists, Decimals) {
    // The digits field is the most digits a number may have, leading zeros included: with 3
    // allowed, "032" is 32 but "0032" is refused though its value is in range. A sign or a blank
    // is refused too.
    struct {
        const char *text;
        size_t digits;
        long max;
        bool ok;
        long want;
    } cases[] = {
        {"0", 3, 32, true, 0},       {"32", 3, 32, true, 32},   {"33", 3, 32, false, 0},
        {"032", 3, 32, true, 32},    {"0032", 3, 32, false, 0}, {"", 3, 32, false, 0},
        {"+8", 3, 32, false, 0},     {"-1", 3, 32, false, 0},   {"8 ", 3, 32, false, 0},
        {"65535", 5, 65535, true, 65535}, {"65536", 5, 65535, false, 0},
        {"9999999999", 10, 3600, false, 0},
    };
    for (const auto &c : cases) {
        // No row gives -7, so finding it afterwards proves that a refused text did not write to
        // the value.
        long value = -7;
        EXPECT_EQ(varden_tool::read_decimal(c.text, c.digits, c.max, &value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.want : -7) << c.text;
    }
}

// Counts take any number of digits: leading zeros are read, and a value
// far beyond the range is refused without overflowing on the way.
TEST(ToolLists, Counts) {
    // Both ends of the range belong to it: 4096 is read with a high of 4096, and 4097 is not.
    struct {
        const char *text;
        int low, high;
        std::optional<int> want;
    } cases[] = {
        {"1", 1, 4096, 1},           {"4096", 1, 4096, 4096},    {"4097", 1, 4096, std::nullopt},
        {"0", 1, 4096, std::nullopt}, {"0", 0, 86400, 0},          {"000000000000007", 1, 9, 7},
        {"", 0, 9, std::nullopt},     {"+1", 0, 9, std::nullopt},  {"1 ", 0, 9, std::nullopt},
        {"-0", 0, 9, std::nullopt},   {"99999999999999999999999999", 0, 86400, std::nullopt},
    };
    // Comparing the optional itself keeps a count of 0 apart from a refusal.
    for (const auto &c : cases)
        EXPECT_EQ(varden_tool::read_count(c.text, c.low, c.high), c.want) << c.text;
}

TEST(ToolLists, Addresses) {
    struct {
        std::string text;
        const char *want;  // "" for no address
    } cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"2001:db8::1", "2001:db8::1"},
        {"::ffff:192.0.2.1", "192.0.2.1"},  // a mapped address is the IPv4 one
        {"::FFFF:c000:0201", "192.0.2.1"},
        {"::192.0.2.1", "::192.0.2.1"},  // compatible, not mapped: IPv6
        {"::1", "::1"},
        {"192.0.2.1/32", ""},
        {"[2001:db8::1]", ""},
        {"192.0.2", ""},
        {"unknown", ""},
        {"", ""},
        {" 192.0.2.1", ""},
        {std::string("192.0.2.1\0x", 11), ""},
    };
    for (const auto &c : cases) {
        // No address family is -1, so a refusal that changed the family would be noticed.
        int family = -1;
        // Sixteen bytes hold an address of either family; an IPv4 one uses the first four.
        uint8_t bytes[16] = {};
        // Stays empty when the address is refused, which is what the rows with an empty want
        // expect.
        std::string got;
        if (varden_tool::read_address(c.text, &family, bytes)) {
            char buf[INET6_ADDRSTRLEN] = "";
            inet_ntop(family, bytes, buf, sizeof buf);
            got = buf;
        } else {
            EXPECT_EQ(family, -1) << c.text << ": the family stays as it was";
        }
        EXPECT_EQ(got, c.want) << c.text;
    }
}

// A result set holds the RFC 7208 results only and names them in their
// order, whatever order they were added in.
TEST(ToolLists, ResultSet) {
    varden_tool::ResultSet set;
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.text(), "");
    // The permerror goes in first and comes out last, and the two spellings of fail are one
    // member.
    for (const char *name : {"permerror", "Fail", "pass", "fail"}) set.add(varden_tool::result_named(name));
    // Neither this value nor the number 12 below may show up in the text or raise an error; add
    // just ignores them.
    set.add(SPF_RESULT_INVALID);
    set.add(static_cast<SPF_result_t>(12));
    EXPECT_EQ(set.text(), "pass,fail,permerror");
    // SPF_RESULT_UNKNOWN is the library's name for permerror, which was added above.
    EXPECT_TRUE(set.contains(SPF_RESULT_UNKNOWN));
    EXPECT_FALSE(set.contains(SPF_RESULT_INVALID));
    EXPECT_FALSE(set.contains(SPF_RESULT_ERROR));
    EXPECT_EQ(varden_tool::result_named("temperror"), SPF_RESULT_ERROR);
    EXPECT_EQ(varden_tool::result_named("error"), SPF_RESULT_INVALID);
    EXPECT_EQ(varden_tool::result_named(""), SPF_RESULT_INVALID);
}

// The network as text ("192.0.2.0/24"), or the fault's name.
std::string network_text(const std::string &text, bool brackets) {
    varden_tool::Network n;
    NetworkFault fault = varden_tool::read_network(text, brackets, &n);
    // Indexed by the number of the fault, so the names must stand in the order in which
    // NetworkFault declares its values. A value added in the middle needs its name at the same
    // place here.
    const char *names[] = {"none", "nul", "address", "prefix", "host-bits"};
    std::string out = fault == NetworkFault::kNone ? "" : names[static_cast<int>(fault)];
    if (fault == NetworkFault::kNone || fault == NetworkFault::kHostBits) {
        char buf[INET6_ADDRSTRLEN] = "";
        inet_ntop(n.family, n.bytes, buf, sizeof buf);
        out += (out.empty() ? "" : " ") + std::string(buf) + "/" + std::to_string(n.prefix);
    } else if (fault == NetworkFault::kPrefix) {
        // After a bad prefix the family is still set, so a message can name the range that
        // applies.
        out += n.family == AF_INET ? " ipv4" : " ipv6";
    }
    return out;
}

TEST(ToolLists, Networks) {
    struct {
        std::string text;
        // True permits brackets around an IPv6 address but does not demand them, and an IPv4
        // address in brackets is refused either way.
        bool brackets;
        const char *want;
    } cases[] = {
        {"192.0.2.0/24", false, "192.0.2.0/24"},
        {"192.0.2.7", false, "192.0.2.7/32"},
        {"::1", false, "::1/128"},
        {"2001:db8::/32", false, "2001:db8::/32"},
        {"0.0.0.0/0", false, "0.0.0.0/0"},
        {"::/0", true, "::/0"},
        {"192.0.2.1/24", false, "host-bits 192.0.2.0/24"},
        {"2001:db8::1/127", false, "host-bits 2001:db8::/127"},
        {"192.0.2.0/33", false, "prefix ipv4"},
        {"::/129", false, "prefix ipv6"},
        {"192.0.2.0/", false, "prefix ipv4"},
        {"192.0.2.0/+8", false, "prefix ipv4"},
        {"192.0.2.0/0024", false, "prefix ipv4"},
        {"[2001:db8::]/32", true, "2001:db8::/32"},
        {"[2001:db8::]/32", false, "address"},
        {"[192.0.2.1]", true, "address"},
        {"", false, "address"},
        {"/8", false, "address"},
        {"192.0.2", false, "address"},
        {"localhost", false, "address"},
        {std::string("127.0.0.1\0", 10), true, "nul"},
        {"::ffff:192.0.2.0/120", false, "192.0.2.0/24"},
        {"::ffff:192.0.2.7", false, "192.0.2.7/32"},
        {"::ffff:192.0.2.0/95", false, "prefix ipv6"},
        {"::ffff:192.0.2.0/129", false, "prefix ipv6"},
    };
    for (const auto &c : cases) EXPECT_EQ(network_text(c.text, c.brackets), c.want) << c.text;
}

// Every program knows a client by one text: the mapped form of an IPv4
// address is the IPv4 address; anything else stays as written.
TEST(ToolLists, AddressText) {
    // The last row is a mapped address with a NUL behind it. That is no address, so all 15 bytes
    // come back, instead of the text being read up to the NUL and turned into 1.2.3.4.
    const std::pair<std::string, std::string> cases[] = {
        {"::ffff:127.0.0.1", "127.0.0.1"}, {"::FFFF:7f00:1", "127.0.0.1"},
        {"192.0.2.1", "192.0.2.1"},        {"2001:db8::1", "2001:db8::1"},
        {"::1", "::1"},                    {"not an address", "not an address"},
        {"", ""},                          {std::string("::ffff:1.2.3.4\0", 15), std::string("::ffff:1.2.3.4\0", 15)},
    };
    for (const auto &c : cases) EXPECT_EQ(varden_tool::address_text(c.first), c.second) << c.first;
}

TEST(ToolLists, NetworkContainsAtPrefixEdges) {
    struct {
        const char *network, *address;
        bool inside;
    } cases[] = {
        {"192.0.2.0/25", "192.0.2.127", true},  {"192.0.2.0/25", "192.0.2.128", false},
        {"192.0.2.7", "192.0.2.7", true},       {"192.0.2.7", "192.0.2.6", false},
        {"0.0.0.0/0", "203.0.113.9", true},     {"0.0.0.0/0", "2001:db8::1", false},
        {"::/0", "192.0.2.1", false},           {"2001:db8::/33", "2001:db8:8000::1", false},
        {"2001:db8::/127", "2001:db8::1", true}, {"2001:db8::/127", "2001:db8::2", false},
    };
    for (const auto &c : cases) {
        varden_tool::Network n;
        ASSERT_EQ(varden_tool::read_network(c.network, false, &n), NetworkFault::kNone) << c.network;
        uint8_t bytes[16] = {};
        // A colon appears in IPv6 text and never in IPv4 text, which is enough to choose the
        // family for these rows.
        int family = std::string(c.address).find(':') == std::string::npos ? AF_INET : AF_INET6;
        ASSERT_EQ(inet_pton(family, c.address, bytes), 1) << c.address;
        // The family goes in along with the bytes, because the bytes alone do not say how many of
        // them count.
        EXPECT_EQ(varden_tool::network_contains(n, family, bytes), c.inside)
            << c.network << " / " << c.address;
    }
}

}  // namespace

namespace {

// Domain lists: names alone, ".suffix" for the names below, any case and
// a final dot; what is no host name is refused.
TEST(ToolLists, DomainLists) {
    varden_tool::DomainList list;
    std::string bad;
    // The names are stored in lower case and without the final dot, while the leading dot of a
    // suffix is kept because it changes what the entry matches.
    ASSERT_TRUE(varden_tool::read_domain_list("Mx.Example.ORG., .lists.example  fwd_1.example", ", ", &list, &bad));
    EXPECT_EQ(list, (varden_tool::DomainList{"mx.example.org", ".lists.example", "fwd_1.example"}));
    // An entry without a leading dot matches that one name, so a.mx.example.org is not in the
    // list. The entry .lists.example matches names at any depth below it, but not lists.example
    // itself and not alists.example, where no dot comes before the suffix.
    const std::pair<const char *, bool> names[] = {
        {"mx.example.org", true},  {"MX.EXAMPLE.ORG.", true},  {"a.mx.example.org", false},
        {"lists.example", false},  {"a.lists.example", true},  {"x.y.LISTS.example", true},
        {"alists.example", false}, {"", false},                {"fwd_1.example", true},
    };
    for (const auto &[name, in] : names) EXPECT_EQ(varden_tool::domain_in_list(name, list), in) << name;
    // The comma is the only separator here, so "a b" is a single item and is refused for its blank
    // instead of being read as two names.
    for (const char *wrong : {"a..b", ".", "..x", "a b", "x/24", "%{d}.example", "\xc3\xa9.example"}) {
        // The list starts with an entry, so that a refusal which cleared or changed it would show.
        varden_tool::DomainList kept{"kept"};
        EXPECT_FALSE(varden_tool::read_domain_list(wrong, ",", &kept, &bad)) << wrong;
        EXPECT_EQ(bad, wrong);
        EXPECT_EQ(kept, varden_tool::DomainList{"kept"});
    }
    // A DNS label may have at most 63 bytes, so 64 is the first length refused and 63 the last
    // accepted.
    EXPECT_FALSE(varden_tool::is_domain_name(std::string(64, 'a') + ".example"));
    EXPECT_TRUE(varden_tool::is_domain_name(std::string(63, 'a') + ".example"));
}

}  // namespace
