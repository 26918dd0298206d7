// The RR container: creation, the slot growth rule, copies and freeing.
#include <varden/spf_dns.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "dns/dns_print.h"

namespace {

using vt::RrPtr;

// Only its address matters here: the tests compare it with the container's source pointer and
// never look anything up through it.
SPF_dns_server_t g_layer = {};

TEST(RrNewFor, StoresFieldsAndCopiesTheName) {
    const char *name = "example.org";
    RrPtr rr(SPF_dns_rr_new_for(&g_layer, name, SPF_DNS_RR_TXT, 77, SPF_DNS_NO_DATA));
    ASSERT_NE(rr, nullptr);
    EXPECT_STREQ(rr->domain, "example.org");
    // A different pointer shows that the container holds its own copy, so the caller's string may
    // go away first.
    EXPECT_NE(rr->domain, name);
    // The size counts the terminating NUL: 11 characters plus 1.
    EXPECT_EQ(rr->domain_size, 12u);
    EXPECT_EQ(rr->rr_type, SPF_DNS_RR_TXT);
    EXPECT_EQ(rr->ttl, 77);
    EXPECT_EQ(rr->herrno, SPF_DNS_NO_DATA);
    EXPECT_EQ(rr->source, &g_layer);
    EXPECT_EQ(rr->count, 0);
    EXPECT_EQ(rr->capacity, 0);
    EXPECT_EQ(rr->expires, 0);
    EXPECT_EQ(rr->items, nullptr);
}

TEST(RrNewFor, EmptyOrNullNameGivesNoDomain) {
    // Null and "" must end alike: no buffer and size 0, not a one-byte copy of an empty string
    // with size 1.
    for (const char *name : {static_cast<const char *>(nullptr), ""}) {
        RrPtr rr(SPF_dns_rr_new_for(nullptr, name, SPF_DNS_RR_A, 0, 0));
        ASSERT_NE(rr, nullptr);
        EXPECT_EQ(rr->domain, nullptr);
        EXPECT_EQ(rr->domain_size, 0u);
    }
}

// The steps run in order on one container, so each row's expected capacity and size depend on the
// rows before it.
struct ReserveStep {
    int idx;
    size_t len;
    int want_capacity;
    size_t want_size;  // recorded size of slot idx afterwards
};

TEST(RrReserve, GrowthRuleAndBuffersThatNeverShrink) {
    // Each growing row asks for the first slot past the current capacity. Divisions drop the
    // remainder: 13/4 is 3, which gives 33, and 33/4 is 8, which gives 78. The same sum gives 4
    // for slot 0 of an empty container.
    const ReserveStep steps[] = {
        {0, 1, 4, 4},     // an empty container gets 4 slots; sizes below 4 count as 4
        {0, 2, 4, 4},     // a smaller size keeps the buffer
        {0, 40, 4, 40},   // a larger one grows it to exactly that size
        {0, 8, 4, 40},
        {3, 0, 4, 4},     // within capacity: no growth
        {4, 16, 13, 16},  // 4 + 4 + 4/4 + 4
        {13, 5, 33, 5},   // 13 + 13 + 13/4 + 4
        {33, 4, 33 + 33 + 8 + 4, 4},
    };
    RrPtr rr(SPF_dns_rr_new_for(nullptr, "x", SPF_DNS_RR_TXT, 0, 0));
    for (const auto &s : steps) {
        // Taken before the call, so that the loop below can tell the slots this step added from
        // the older ones.
        int old_capacity = rr->capacity;
        ASSERT_EQ(SPF_dns_rr_reserve(rr.get(), s.idx, s.len), SPF_E_NONE) << s.idx;
        EXPECT_EQ(rr->capacity, s.want_capacity) << s.idx;
        EXPECT_EQ(rr->item_sizes[s.idx], s.want_size) << s.idx;
        ASSERT_NE(rr->items[s.idx], nullptr);
        memset(rr->items[s.idx], 'z', rr->item_sizes[s.idx]);  // the whole buffer is ours
        // Added slots must start with a null buffer and size 0, apart from the one just reserved.
        // When the capacity did not change, the loop has nothing to visit.
        for (int i = old_capacity; i < rr->capacity; ++i) {
            if (i == s.idx) continue;
            EXPECT_EQ(rr->items[i], nullptr) << i;
            EXPECT_EQ(rr->item_sizes[i], 0u) << i;
        }
    }
    EXPECT_EQ(rr->count, 0);  // reserving never counts items
}

TEST(RrReserve, KeepsContentsWhenGrowing) {
    RrPtr rr(SPF_dns_rr_new_for(nullptr, "x", SPF_DNS_RR_TXT, 0, 0));
    ASSERT_EQ(SPF_dns_rr_reserve(rr.get(), 0, 6), SPF_E_NONE);
    memcpy(rr->items[0], "hello", 6);
    // Slot 20 lies beyond the capacity of 4, so the slot table grows here. The next call grows the
    // buffer of slot 0 itself, and the text has to survive both.
    ASSERT_EQ(SPF_dns_rr_reserve(rr.get(), 20, 4), SPF_E_NONE);
    ASSERT_EQ(SPF_dns_rr_reserve(rr.get(), 0, 100), SPF_E_NONE);
    EXPECT_STREQ(static_cast<char *>(rr->items[0]), "hello");
}

TEST(RrReserve, ImpossibleSlotIsOutOfMemory) {
    RrPtr rr(SPF_dns_rr_new_for(nullptr, "x", SPF_DNS_RR_TXT, 0, 0));
    EXPECT_EQ(SPF_dns_rr_reserve(rr.get(), -1, 4), SPF_E_NO_MEMORY);
    // Slot 0x7fffffff would need a capacity of 2^31, one more than a 32-bit int can hold. Both
    // refusals must leave the container as it was, with capacity 0.
    EXPECT_EQ(SPF_dns_rr_reserve(rr.get(), 0x7fffffff, 4), SPF_E_NO_MEMORY);
    EXPECT_EQ(rr->capacity, 0);
}

// Fills one item of the container's type.
void put(SPF_dns_rr_t *rr, int i, const void *bytes, size_t len) {
    ASSERT_EQ(SPF_dns_rr_reserve(rr, i, len), SPF_E_NONE);
    memcpy(rr->items[i], bytes, len);
    // The count only rises, to cover the highest slot filled; filling slot 0 after slot 9 leaves
    // it at 10.
    if (rr->count <= i) rr->count = i + 1;
}

TEST(RrDup, EmptyContainerKeepsItsFigures) {
    RrPtr src(SPF_dns_rr_new_for(&g_layer, "example.org", SPF_DNS_RR_MX, 1800, SPF_DNS_TRY_AGAIN));
    src->expires = 123456;
    SPF_dns_rr_t *raw = nullptr;
    ASSERT_EQ(SPF_dns_rr_dup(&raw, src.get()), SPF_E_NONE);
    RrPtr dst(raw);
    EXPECT_EQ(dst->count, 0);
    EXPECT_EQ(dst->capacity, 0);
    EXPECT_EQ(dst->source, &g_layer);
    EXPECT_EQ(dst->ttl, 1800);
    EXPECT_EQ(dst->herrno, SPF_DNS_TRY_AGAIN);
    EXPECT_EQ(dst->expires, 123456);
    EXPECT_EQ(dst->rr_type, SPF_DNS_RR_MX);
    EXPECT_STREQ(dst->domain, "example.org");
    // With a shared name, freeing one container would leave the other with a dangling pointer.
    EXPECT_NE(dst->domain, src->domain);
}

struct DupCase {
    const char *name;
    int rr_type;
    std::vector<std::string> items;  // raw payload bytes (strings keep their NUL)
};

TEST(RrDup, CopiesEveryItemByType) {
    in_addr a1{}, a2{};
    in6_addr a6{};
    inet_pton(AF_INET, "192.0.2.1", &a1);
    inet_pton(AF_INET, "198.51.100.7", &a2);
    inet_pton(AF_INET6, "2001:db8::25", &a6);
    // Lengths include the NUL for names and text: "mx1.example.org" is 15 + 1 bytes. Addresses are
    // raw, 4 or 16 bytes. The TXT row goes from an empty string to 300 characters.
    const DupCase cases[] = {
        {"A", SPF_DNS_RR_A,
         {std::string(reinterpret_cast<char *>(&a1), 4), std::string(reinterpret_cast<char *>(&a2), 4)}},
        {"AAAA", SPF_DNS_RR_AAAA, {std::string(reinterpret_cast<char *>(&a6), 16)}},
        {"MX", SPF_DNS_RR_MX, {std::string("mx1.example.org", 16), std::string("mx2.example.org", 16)}},
        {"PTR", SPF_DNS_RR_PTR, {std::string("host.example.org", 17)}},
        {"TXT", SPF_DNS_RR_TXT, {std::string("", 1), std::string("v=spf1 -all", 12),
                                 std::string(300, 'q') + std::string(1, '\0')}},
    };
    for (const auto &c : cases) {
        RrPtr src(SPF_dns_rr_new_for(&g_layer, "d.example", c.rr_type, 0, 0));
        for (size_t i = 0; i < c.items.size(); ++i)
            put(src.get(), static_cast<int>(i), c.items[i].data(), c.items[i].size());
        put(src.get(), 9, "spare", 6);  // a spare buffer beyond count is not copied
        // Filling slot 9 raised the count to 10. Setting it back leaves that buffer allocated but
        // outside the counted items.
        src->count = static_cast<int>(c.items.size());
        SPF_dns_rr_t *raw = nullptr;
        ASSERT_EQ(SPF_dns_rr_dup(&raw, src.get()), SPF_E_NONE) << c.name;
        RrPtr dst(raw);
        ASSERT_EQ(dst->count, src->count) << c.name;
        ASSERT_GE(dst->capacity, dst->count) << c.name;
        for (int i = 0; i < dst->count; ++i) {
            EXPECT_NE(dst->items[i], src->items[i]) << c.name;
            // The buffer may be larger than the payload, since sizes below 4 are raised to 4, as
            // for the empty TXT string of one byte.
            EXPECT_GE(dst->item_sizes[i], c.items[i].size()) << c.name;
            EXPECT_EQ(std::string(static_cast<char *>(dst->items[i]), c.items[i].size()), c.items[i])
                << c.name << " item " << i;
        }
        for (int i = dst->count; i < dst->capacity; ++i) EXPECT_EQ(dst->items[i], nullptr) << c.name;
    }
}

// EXPECT_DEATH runs each call in a child process, so the abort does not end the test and rr stays
// usable. The text is matched against what the child writes to stderr.
TEST(RrDeath, RequiredArguments) {
    SPF_dns_rr_t *out = nullptr;
    RrPtr rr(SPF_dns_rr_new_for(nullptr, "x", SPF_DNS_RR_A, 0, 0));
    EXPECT_DEATH(SPF_dns_rr_dup(nullptr, rr.get()), "dstp is NULL");
    EXPECT_DEATH(SPF_dns_rr_dup(&out, nullptr), "src is NULL");
    EXPECT_DEATH(SPF_dns_rr_free(nullptr), "spfrr is NULL");
    EXPECT_DEATH(SPF_dns_rr_reserve(nullptr, 0, 4), "spfrr is NULL");
}

}  // namespace
