// TXT data keeps its length through every layer: a NUL inside a TXT
// string is data (RFC 7208 4.6 makes such a record a syntax error, which
// the record selection can only see when the length survives). The answer
// parser, the in-memory layer, copies and the cache layer are each shown
// to carry the bytes after a NUL; the container's own rules for writers
// that record no length are pinned down too.
#include <varden/spf_dns.h>

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>

#include "dns/dns_print.h"
#include "dns/dns_wire.h"
#include "dns/spf_dns_internal.h"
#include "support/log_capture.h"

namespace {

using vt::Bytes;
using vt::Msg;

// The text items of a container with their full lengths.
std::string texts(const SPF_dns_rr_t *rr) {
    std::string out = "herrno=" + std::to_string(rr->herrno);
    for (int i = 0; i < rr->count; ++i) {
        size_t n = SPF_dns_rr_text_length(rr, i);
        out += " [" + std::string(static_cast<const char *>(rr->items[i]), n) + "]";
    }
    return out;
}

const std::string kWithNul("v=spf1 -all\0 +all", 17);

class TxtLength : public vt::LogCaptureTest {};

TEST_F(TxtLength, AnswerParserKeepsTheBytesAfterANul) {
    Bytes rdata{static_cast<uint8_t>(kWithNul.size())};
    rdata.insert(rdata.end(), kWithNul.begin(), kWithNul.end());
    Bytes m = Msg::query_reply("q.test", SPF_DNS_RR_TXT, 1).rr(SPF_DNS_RR_TXT, rdata).b;
    vt::RrPtr rr(varden::dns_parse_answer(nullptr, "q.test", SPF_DNS_RR_TXT, m.data(), m.size(), 0));
    ASSERT_NE(rr, nullptr);
    EXPECT_EQ(texts(rr.get()), "herrno=0 [" + kWithNul + "]");
    // Still terminated for readers that take it as a C string.
    EXPECT_STREQ(static_cast<const char *>(rr->items[0]), "v=spf1 -all");
}

TEST_F(TxtLength, InMemoryLayerCopiesAndCacheKeepIt) {
    SPF_dns_server_t *zone = SPF_dns_zone_new(nullptr, nullptr, 0);
    ASSERT_NE(zone, nullptr);
    // Generic data: two character-strings, "v=spf1 -all\0" and " +all".
    ASSERT_EQ(SPF_dns_zone_add(zone, "nul.test", SPF_DNS_RR_TXT, "\\# 19 0c763d73706631202d616c6c0005202b616c6c"),
              SPF_E_NONE);
    SPF_dns_server_t *cache = SPF_dns_cache_new(zone, nullptr, 0, 8);
    ASSERT_NE(cache, nullptr);
    const std::string want = "herrno=0 [" + kWithNul + "]";

    vt::RrPtr direct(SPF_dns_lookup(zone, "nul.test", SPF_DNS_RR_TXT, 1));
    EXPECT_EQ(texts(direct.get()), want);
    SPF_dns_rr_t *copy = nullptr;
    ASSERT_EQ(SPF_dns_rr_dup(&copy, direct.get()), SPF_E_NONE);
    vt::RrPtr owned(copy);
    EXPECT_EQ(texts(copy), want);

    vt::RrPtr miss(SPF_dns_lookup(cache, "nul.test", SPF_DNS_RR_TXT, 1));
    vt::RrPtr hit(SPF_dns_lookup(cache, "nul.test", SPF_DNS_RR_TXT, 1));
    EXPECT_EQ(texts(miss.get()), want);
    EXPECT_EQ(texts(hit.get()), want);
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone, "nul.test", SPF_DNS_RR_TXT), 2) << "the second one is a hit";
    SPF_dns_free(cache);
}

TEST_F(TxtLength, WritersThatRecordNoLength) {
    vt::RrPtr rr(SPF_dns_rr_new_for(nullptr, "x.test", SPF_DNS_RR_TXT, 0, 0));
    ASSERT_NE(rr, nullptr);
    // A layer of its own may fill a buffer without a length: the text then
    // ends at its first NUL.
    ASSERT_EQ(SPF_dns_rr_reserve(rr.get(), 0, 8), SPF_E_NONE);
    memcpy(rr->items[0], "ab\0cd", 6);
    EXPECT_EQ(SPF_dns_rr_text_length(rr.get(), 0), 2u);
    // A recorded length is forgotten when the slot is reserved again.
    ASSERT_EQ(SPF_dns_rr_set_text(rr.get(), 0, "ab\0cd", 5), SPF_E_NONE);
    EXPECT_EQ(SPF_dns_rr_text_length(rr.get(), 0), 5u);
    ASSERT_EQ(SPF_dns_rr_reserve(rr.get(), 0, 8), SPF_E_NONE);
    EXPECT_EQ(SPF_dns_rr_text_length(rr.get(), 0), 2u);
    // Empty text, and slots without a buffer.
    ASSERT_EQ(SPF_dns_rr_set_text(rr.get(), 1, nullptr, 0), SPF_E_NONE);
    EXPECT_EQ(SPF_dns_rr_text_length(rr.get(), 1), 0u);
    EXPECT_STREQ(static_cast<const char *>(rr->items[1]), "");
    EXPECT_EQ(SPF_dns_rr_text_length(rr.get(), -1), 0u);
    EXPECT_EQ(SPF_dns_rr_text_length(rr.get(), rr->capacity), 0u);
    // A text longer than the minimum buffer grows it.
    const std::string long_text(300, 'x');
    ASSERT_EQ(SPF_dns_rr_set_text(rr.get(), 2, long_text.data(), long_text.size()), SPF_E_NONE);
    EXPECT_EQ(SPF_dns_rr_text_length(rr.get(), 2), 300u);
    EXPECT_GE(rr->item_sizes[2], 301u);
}

}  // namespace
