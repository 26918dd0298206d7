// The answer parser on crafted messages: lying counts and lengths,
// truncation, compression loops, short records. Every message sits in a
// heap block of exactly its size, so AddressSanitizer sees any overread.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "dns/dns_print.h"
#include "dns/dns_wire.h"
#include "dns/spf_dns_internal.h"
#include "support/log_capture.h"

namespace {

using vt::Bytes;
using vt::Msg;
using vt::text;
using vt::wire_name;

// Parses `m` from a heap copy of exactly its size.
vt::RrPtr parse(const Bytes &m, int type, int debug = 0) {
    // An empty message still gets a block of one byte, while the parser is told the length 0.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[m.size() ? m.size() : 1]);
    // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!m.empty()) memcpy(copy.get(), m.data(), m.size());
    // The copy is freed on return while the result lives on, so an item that pointed into the
    // message would be a use after free.
    return vt::RrPtr(varden::dns_parse_answer(nullptr, "q.test", type, copy.get(), m.size(), debug));
}

// One message and the text print_rr must give for it: the herrno value, then each stored item in
// brackets. The name also becomes part of the test's name, so it has to be unique and made of
// letters, digits or underscores.
struct Crafted {
    const char *name;
    Bytes message;
    int type;
    const char *want;
    const char *log = nullptr;  // a line printed even with debug 0
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in place of the
// struct's raw bytes.
void PrintTo(const Crafted &c, std::ostream *os) { *os << c.name; }

// Two kinds of empty result are told apart. A message that breaks off or holds a bad name gives
// herrno=0 and no items, even if an earlier record was good (PtrBadNameDropsWholeAnswer). A
// message that reads well to its end but leaves nothing to store gives herrno=4. A single address
// record that is too short is only skipped, and the others are kept.
std::vector<Crafted> crafted_cases() {
    const int A = SPF_DNS_RR_A, TXT = SPF_DNS_RR_TXT, PTR = SPF_DNS_RR_PTR, MX = SPF_DNS_RR_MX;
    return {
        {"Empty", {}, TXT, "herrno=0"},
        {"HeaderCut", Bytes{0x12, 0x34, 0x85}, TXT, "herrno=0"},
        {"NoAnswers", Msg::query_reply("q.test", TXT, 0).b, TXT, "herrno=4"},
        {"AnswerCountLies", Msg::query_reply("q.test", A, 2).rr(A, {192, 0, 2, 1}).b, A, "herrno=0"},
        {"RdlengthPastTheEnd", Msg::query_reply("q.test", A, 1).rr(A, {192, 0, 2, 1}, 50).b, A, "herrno=0"},
        {"TrailingGarbage", Msg::query_reply("q.test", A, 1).rr(A, {192, 0, 2, 1}).u8(0).b, A, "herrno=0"},
        {"A", Msg::query_reply("q.test", A, 2).rr(A, {192, 0, 2, 1}).rr(A, {192, 0, 2, 2}).b, A,
         "herrno=0 [192.0.2.1] [192.0.2.2]"},
        {"ShortASkipped", Msg::query_reply("q.test", A, 2).rr(A, {192, 0}).rr(A, {192, 0, 2, 9}).b, A,
         "herrno=0 [192.0.2.9]"},
        {"OnlyShortA", Msg::query_reply("q.test", A, 1).rr(A, {192, 0, 2}).b, A, "herrno=4"},
        {"LongAKeepsFirstFour", Msg::query_reply("q.test", A, 1).rr(A, {192, 0, 2, 7, 9, 9}).b, A,
         "herrno=0 [192.0.2.7]"},
        {"ShortAaaaSkipped", Msg::query_reply("q.test", 28, 1).rr(28, Bytes(15, 1)).b, 28, "herrno=4"},
        {"PtrCompressedToQuestion", Msg::query_reply("q.test", PTR, 1).rr(PTR, {0xc0, 0x0c}).b, PTR,
         "herrno=0 [q.test]"},
        {"PtrCompressionLoop", [] {
             Msg m = Msg::query_reply("q.test", PTR, 1);
             // The record's owner pointer, type, class, TTL and length take 12 bytes before the
             // rdata. The header and the question for q.test end at 24, so the rdata starts at 36
             // and the pointer bytes are c0 24.
             unsigned at = static_cast<unsigned>(m.b.size()) + 12;  // the rdata's own offset
             // A compression pointer has its two top bits set and the offset in the other 14; this
             // one points at itself, so following it without a limit would never end.
             return m.rr(PTR, {static_cast<uint8_t>(0xc0 | (at >> 8)), static_cast<uint8_t>(at & 0xff)}).b;
         }(), PTR, "herrno=0"},
        {"PtrPointerPastTheEnd", Msg::query_reply("q.test", PTR, 1).rr(PTR, {0xff, 0xff}).b, PTR, "herrno=0"},
        {"PtrLabelPastRdata", Msg::query_reply("q.test", PTR, 1).rr(PTR, {0x3f, 'a', 'b'}).b, PTR, "herrno=0"},
        {"PtrBadNameDropsWholeAnswer",
         Msg::query_reply("q.test", PTR, 2).rr(PTR, wire_name("ok.test")).rr(PTR, {0xff, 0xff}).b, PTR,
         "herrno=0"},
        {"Mx", Msg::query_reply("q.test", MX, 2).rr(MX, [] { Bytes r{0, 10}; auto n = wire_name("mx.test"); r.insert(r.end(), n.begin(), n.end()); return r; }())
                   .rr(MX, {0, 5, 0xc0, 0x0c}).b,
         MX, "herrno=0 [mx.test] [q.test]"},
        {"MxWithoutName", Msg::query_reply("q.test", MX, 1).rr(MX, {0, 10}).b, MX, "herrno=0"},
        {"TxtJoined", Msg::query_reply("q.test", TXT, 1).rr(TXT, text("\x07v=spf1 \x04-all")).b, TXT,
         "herrno=0 [v=spf1 -all]"},
        {"TxtLengthByteLies", Msg::query_reply("q.test", TXT, 1).rr(TXT, text("\x0a" "abc")).b, TXT,
         "herrno=0 [abc]"},
        {"TxtEmptyStrings", Msg::query_reply("q.test", TXT, 2).rr(TXT, {0}).rr(TXT, {0, 0, 0}).b, TXT,
         "herrno=0 [] []"},
        {"TxtNoDataSkipped", Msg::query_reply("q.test", TXT, 2).rr(TXT, {}).rr(TXT, text("\x01x")).b, TXT,
         "herrno=0 [x]"},
        {"CnameSkippedSilently",
         Msg::query_reply("q.test", A, 2).rr(5, wire_name("t.test")).rr(A, {192, 0, 2, 3}).b, A,
         "herrno=0 [192.0.2.3]"},
        {"UnexpectedTypeReported", Msg::query_reply("q.test", TXT, 2).rr(A, {192, 0, 2, 7}).rr(TXT, text("\x02ok")).b,
         TXT, "herrno=0 [ok]", "unexpected rr type: 1   expected: 16"},
        {"TypeWithoutStoringRule", Msg::query_reply("q.test", 2, 1).rr(2, wire_name("ns.test")).b, 2, "herrno=4"},
    };
}

class AnswerTest : public vt::LogCaptureTest, public testing::WithParamInterface<Crafted> {};

// Parses with debug 0, so a line expected here is one the parser prints at any debug level. The
// TTL stays 0 because parse() does not ask for it to be kept.
TEST_P(AnswerTest, GivesTheStoredItems) {
    const auto &c = GetParam();
    vt::RrPtr rr = parse(c.message, c.type);
    ASSERT_NE(rr, nullptr);
    EXPECT_EQ(vt::print_rr(rr.get()), c.want);
    EXPECT_EQ(rr->ttl, 0);
    if (c.log != nullptr) ExpectLog("debug", c.log);
}

INSTANTIATE_TEST_SUITE_P(DnsAnswer, AnswerTest, testing::ValuesIn(crafted_cases()),
                         [](const auto &p) { return std::string(p.param.name); });

// Two TXT records with a record of another type between them, which the parser skips. The header
// announces three answers, which the truncation test relies on.
Bytes full_message() {
    return Msg::query_reply("example.test", SPF_DNS_RR_TXT, 3)
        .rr(SPF_DNS_RR_TXT, text("\x07v=spf1 \x04-all"))
        .rr(5, {0xc0, 0x0c})
        .rr(SPF_DNS_RR_TXT, text("\x05hello"))
        .b;
}

TEST(Answer, EveryTruncationGivesNoItems) {
    Bytes m = full_message();
    // The whole message must give both items first; otherwise the empty results below would prove
    // nothing about the cuts.
    ASSERT_EQ(vt::print_rr(parse(m, SPF_DNS_RR_TXT).get()), "herrno=0 [v=spf1 -all] [hello]");
    for (size_t len = 0; len < m.size(); ++len) {
        // Even a cut exactly between two records must fail, since the header still counts three:
        // the first text is never handed out from a message that lacks the rest.
        vt::RrPtr rr = parse(Bytes(m.begin(), m.begin() + static_cast<long>(len)), SPF_DNS_RR_TXT);
        EXPECT_EQ(vt::print_rr(rr.get()), "herrno=0") << "length " << len;
    }
}

// Damaged bytes at every position must still give a well-formed container.
TEST(Answer, DamagedBytesNeverBreakTheContainer) {
    vt::LogCapture quiet;  // unexpected-type lines are expected noise here
    Bytes m = full_message();
    // Read as a length byte in a name, 0x3f is the longest plain label, 0xc0 and 0xff start a
    // compression pointer, and 0x40 is neither.
    const uint8_t values[] = {0x00, 0x01, 0x3f, 0x40, 0xc0, 0xff};
    for (size_t pos = 0; pos < m.size(); ++pos) {
        for (uint8_t v : values) {
            // A fresh copy each time, so exactly one position is damaged.
            Bytes d = m;
            d[pos] = v;
            // The same damaged bytes are read as text, address and name, so each way of storing an
            // item meets them.
            for (int type : {SPF_DNS_RR_TXT, SPF_DNS_RR_A, SPF_DNS_RR_PTR}) {
                vt::RrPtr rr = parse(d, type);
                ASSERT_NE(rr, nullptr);
                // Checked before the loop, which trusts count as its bound on items.
                ASSERT_LE(rr->count, rr->capacity);
                for (int i = 0; i < rr->count; ++i) {
                    ASSERT_NE(rr->items[i], nullptr);
                    if (type != SPF_DNS_RR_A) {
                        // Texts and names must end in a NUL within their recorded size, so that
                        // they can be read as C strings. Addresses are raw bytes and have none.
                        ASSERT_NE(memchr(rr->items[i], 0, rr->item_sizes[i]), nullptr) << pos;
                    }
                }
            }
        }
    }
    // Which lines were printed depends on the byte damaged, so they are dropped unchecked.
    quiet.clear();
}

class AnswerDebugTest : public vt::LogCaptureTest {};

TEST_F(AnswerDebugTest, ParseFailureIsReportedOnlyWithDebug) {
    // Three bytes are fewer than the 12 of a DNS header, so parsing fails before any record is
    // read.
    Bytes cut = {0x12, 0x34, 0x85};
    parse(cut, SPF_DNS_RR_TXT, 0);
    // Both parses write to the same log, so the silence of the first has to be checked before the
    // second runs.
    EXPECT_TRUE(log().lines().empty());
    parse(cut, SPF_DNS_RR_TXT, 1);
    ExpectLog("debug", "ns_initparse failed: err = -1  ");
}

TEST_F(AnswerDebugTest, BadNameIsReportedAtDebugTwo) {
    // The pointer's offset is 0x3fff, or 16383, far past the end of this short message.
    Bytes m = Msg::query_reply("q.test", SPF_DNS_RR_PTR, 1).rr(SPF_DNS_RR_PTR, {0xff, 0xff}).b;
    vt::RrPtr rr = parse(m, SPF_DNS_RR_PTR, 2);
    EXPECT_EQ(vt::print_rr(rr.get()), "herrno=0");
    // Once in the data dump and once when storing.
    ExpectLog("debug", "ns_name_uncompress failed: err = -1");
    ExpectLog("debug", "ns_name_uncompress failed: err = -1");
    // The rdlen of 2 is the two pointer bytes; the TTL of 300 is what Msg::rr writes.
    ExpectLog("debug", "name: q.test  type: 12  class: 1  ttl: 300  rdlen: 2");
    log().drop("debug");  // the header dump
}

// Answer TTLs kept (the RFC 7208 mode's rule): the smallest of the
// records', for no records the SOA's negative TTL, and for a failed query
// the SOA of the message the resolver left in its buffer.
Msg with_header(unsigned flags, unsigned an, unsigned ns) {
    Msg m;
    // The id, the flags and the four section counts make up the 12-byte header. The question's
    // name therefore starts at offset 12, which is what the owner pointer 0xc00c in the records
    // below refers to.
    m.u16(0x1234).u16(flags).u16(1).u16(an).u16(ns).u16(0);
    m.name("q.test").u16(SPF_DNS_RR_TXT).u16(1);
    return m;
}
// Appends one SOA record to m and returns m itself. The caller must already have counted it in the
// header through with_header's ns, as a count that does not match makes the message malformed.
Msg &soa(Msg &m, unsigned long ttl, unsigned long minimum) {
    Bytes rdata = wire_name("ns.test");
    Bytes rname = wire_name("host.test");
    rdata.insert(rdata.end(), rname.begin(), rname.end());
    Msg fields;
    fields.u32(1).u32(7200).u32(900).u32(86400).u32(minimum);
    rdata.insert(rdata.end(), fields.b.begin(), fields.b.end());
    // The length is taken from the finished rdata: 9 and 11 bytes of uncompressed names and five
    // 4-byte numbers make 40.
    m.u16(0xc00c).u16(6).u16(1).u32(ttl).u16(static_cast<unsigned>(rdata.size()));
    return m.raw(rdata);
}

TEST(AnswerTtl, KeptOnlyWhenAsked) {
    Msg two = with_header(0x8580, 2, 0);
    two.rr(SPF_DNS_RR_TXT, text("\x01" "a"));
    // Written field by field to give it a TTL of 120; the record before it has 300 from Msg::rr,
    // so the smaller one comes second and must still win.
    two.u16(0xc00c).u16(SPF_DNS_RR_TXT).u16(1).u32(120).u16(2).raw(text("\x01" "b"));
    Msg nodata = with_header(0x8580, 0, 1);
    // The negative TTL is the smaller of the SOA's own TTL and its minimum field: 600 here, and
    // 200 for the message below.
    soa(nodata, 3600, 600);
    Msg nodata_short_soa = with_header(0x8580, 0, 1);
    soa(nodata_short_soa, 200, 600);
    const struct {
        const char *name;
        Bytes message;
        long kept;
    } cases[] = {
        {"SmallestRecordTtl", two.b, 120},
        {"NoDataSoaMinimum", nodata.b, 600},
        {"NoDataSoaTtlBelowMinimum", nodata_short_soa.b, 200},
        {"NoDataWithoutSoa", with_header(0x8580, 0, 0).b, 0},
    };
    for (const auto &c : cases) {
        for (bool keep : {false, true}) {
            // Called directly because parse() has no way to pass the keep flag.
            vt::RrPtr rr(varden::dns_parse_answer(nullptr, "q.test", SPF_DNS_RR_TXT, c.message.data(),
                                                  c.message.size(), 0, keep));
            ASSERT_NE(rr, nullptr);
            EXPECT_EQ(rr->ttl, keep ? c.kept : 0) << c.name << (keep ? " kept" : " not kept");
        }
    }

    // A failed query: the message sits at the start of a larger buffer.
    Msg nxdomain = with_header(0x8583, 0, 1);
    soa(nxdomain, 3600, 900);
    Bytes buffer = nxdomain.b;
    // The bytes after the message are filled with 0xee, so the reader has to stop where the
    // header's counts end, not at the end of the buffer. The answer parser, in contrast, refuses a
    // message with even one byte too many.
    buffer.resize(4096, 0xee);
    EXPECT_EQ(varden::dns_negative_ttl(buffer.data(), buffer.size()), 900);
    // Three bytes less cuts into the SOA's last field, the minimum, so no TTL may be taken from
    // it.
    EXPECT_EQ(varden::dns_negative_ttl(nxdomain.b.data(), nxdomain.b.size() - 3), 0) << "cut short";
    Bytes none = with_header(0x8583, 0, 0).b;
    EXPECT_EQ(varden::dns_negative_ttl(none.data(), none.size()), 0) << "no SOA";
    EXPECT_EQ(varden::dns_negative_ttl(none.data(), 5), 0) << "no header";
}

}  // namespace
