// Back to text: the canonical spelling, the round trip through the
// compiler, damaged records, the buffer rule and the print module.
#include "record/record_dump.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using vt::compile;
using vt::dump;

// Compiles SPF text, turns the record back into text, and checks spelling, error codes, buffer
// sizes and log lines. The fixtures capture the log, so a warning, info or debug line that a test
// does not consume fails it at teardown. Spelling and round-trip tests go through the compile and
// stringify helpers, while the damaged-record, buffer and print tests call the library functions
// directly, some of them on records built byte by byte. The print fixture compares the whole
// captured list instead of searching it for single lines.
class Stringify : public vt::LogCaptureTest {};

// Each pair holds an input and its one accepted spelling. A "+" is dropped, mechanism names become
// lower case and full prefix lengths vanish, so "A:X.Org/32//128" gives "a:X.Org" with the
// domain's case kept. Modifiers follow the mechanisms and keep the case of their names: "EXP=%{C}
// -all" gives "-all EXP=%{C}". Macro delimiters come out in a fixed order, a lone "." is omitted
// as the default, and a stray percent sign is doubled.
TEST_F(Stringify, CanonicalText) {
    const std::pair<const char *, const char *> cases[] = {
        {"v=spf1", "v=spf1"},
        {"v=spf1 -all", "v=spf1 -all"},
        {"v=spf1 +all", "v=spf1 all"},
        {"v=spf1 ~a ?mx -ptr +include:x.org", "v=spf1 ~a ?mx -ptr include:x.org"},
        {"v=spf1 ip4:192.0.2.0/24 ?ip4:192.0.2.7/32", "v=spf1 ip4:192.0.2.0/24 ?ip4:192.0.2.7"},
        {"v=spf1 ip6:2001:DB8:0:0::/32 -ip6:::1/128 ip6:::ffff:192.0.2.1",
         "v=spf1 ip6:2001:db8::/32 -ip6:::1 ip6:::ffff:192.0.2.1"},
        {"v=spf1 a/24 mx:example.org//64 a:x/24//64", "v=spf1 a/24 mx:example.org//64 a:x/24//64"},
        {"v=spf1 A:X.Org/32//128 MX/32", "v=spf1 a:X.Org mx"},
        {"v=spf1 redirect=example.org", "v=spf1 redirect:example.org"},
        {"v=spf1 exists:%{ir}.%{l1r-+}._spf.%{d}", "v=spf1 exists:%{ir}.%{l1r-+}._spf.%{d}"},
        {"v=spf1 a:%{d.}", "v=spf1 a:%{d}"},
        {"v=spf1 a:%{d.-}", "v=spf1 a:%{d.-}"},
        {"v=spf1 a:%{d_|=+-.}", "v=spf1 a:%{d.-+=|_}"},
        {"v=spf1 a:%{D}.%{H128r}", "v=spf1 a:%{D}.%{H128r}"},
        {"v=spf1 exp-text=a%_b%-c%%d", "v=spf1 exp-text=a%_b%-c%%d"},
        {"v=spf1 a:50% a:x%y", "v=spf1 a:50%% a:x%%y"},
        {"v=spf1 exp=x foo=bar", "v=spf1 exp=x foo=bar"},
        {"v=spf1 exp=", "v=spf1 exp="},
        {"v=spf1 EXP=%{C} -all", "v=spf1 -all EXP=%{C}"},
        // A literal that ends like a CIDR suffix keeps both lengths spelled
        // out, so compiling the text again cannot take it for one.
        {"v=spf1 a:x/24/32", "v=spf1 a:x/24/32//128"},
        {"v=spf1 mx:x//64/32", "v=spf1 mx:x//64/32//128"},
        {"v=spf1 a:x/24/32//64", "v=spf1 a:x/24/32//64"},
        {"v=spf1 a:x/24/16", "v=spf1 a:x/24/16//128"},
        {"v=spf1 exists:x/24 exp=y/24", "v=spf1 exists:x/24 exp=y/24"},
        // A literal ending in "/" before a lone IPv4 length would turn it
        // into "//n", an IPv6 length.
        {"v=spf1 a:x//1//128 mx://24//128", "v=spf1 a:x//1//128 mx://24//128"},
        {"v=spf1 a:x///64 a:x//1//64", "v=spf1 a:x///64 a:x//1//64"},
    };
    for (const auto &[text, want] : cases) {
        auto c = compile(text);
        // Stops the test on a failed compile, before the record is handed to stringify.
        ASSERT_EQ(c.code, SPF_E_NONE) << text;
        EXPECT_EQ(vt::stringify(c.record.get()), want) << text;
    }
}

// Every record the compiler takes without error comes back to the same
// blocks when its text is compiled again.
TEST_F(Stringify, RoundTrip) {
    std::string sixty = "v=spf1";
    for (int i = 0; i < 60; i++) {
        sixty += i % 3 == 0 ? " ip4:198.51.100." + std::to_string(i) : i % 3 == 1 ? " ?a" : " -mx/24";
    }
    const std::string cases[] = {
        "v=spf1",
        "v=spf1 -all",
        "v=spf1 ip4:192.0.2.0/24 ip4:198.51.100.0/24 ip6:2001:db8::/32 a mx "
        "include:_spf.example.com exists:%{ir}.%{v}._spf.%{d2} ~all",
        "v=spf1 a/24 mx//64 a:x.org/1//1 mx:%{d}/31//127 ptr ptr:%{d3r}.example ?all",
        "v=spf1 exists:%{l}.%{s}.%{o}.%{d}.%{i}.%{p}.%{v}.%{h}.x.org",
        "v=spf1 exp=%{c}%{r}%{t}%{L}%{S128r.-+=|_} exp-text=%_%-%%%x%",
        "v=spf1 a:mail%-%_%%x a:%%20 a:%20 redirect=%{d}.example.org",
        "v=spf1 foo=bar Unknown-Mod_1=%{d1}/24 -include:x.org",
        "v=spf1 a:x/24/32 mx:/24/32 a:x//64/32 a:x/24//128 a:x/24/16",
        "v=spf1 a:x//1//128 mx://24//128 a:x///64 a:x//1//64",
        "v=spf1 ip6:::ffff:192.0.2.1 ip6:fe80::1/10 ip4:0.0.0.0/1",
        "v=spf1 a:\x7f\x01.org mx:\xc3\xa9t\xc3\xa9.example exp=\xff\t",
        "v=spf1 a:" + std::string(255, 'x') + " exp=" + std::string(255, '%') + "%",
        sixty,
    };
    for (const auto &text : cases) {
        SCOPED_TRACE(text);
        auto first = compile(text);
        // The round trip is only promised for input without errors, so a case that reports one is
        // a mistake in the table and ends the test.
        ASSERT_EQ(first.response->error_count, 0) << first.messages.size();
        std::string again = vt::stringify(first.record.get());
        auto second = compile(again);
        ASSERT_EQ(second.code, SPF_E_NONE) << again;
        // Compares the compiled form, not the input text, because the input may be spelled in a
        // way that stringify normalises.
        EXPECT_EQ(dump(second.record.get()), dump(first.record.get())) << again;
        EXPECT_EQ(second.record->dns_mech_count, first.record->dns_mech_count);
        // The canonical text must be a fixed point: a second pass may not change it further.
        EXPECT_EQ(vt::stringify(second.record.get()), again);
    }
}

// Records no compiler made: each fault stops stringify with its code and
// leaves the text so far.
TEST_F(Stringify, DamagedRecords) {
    // One hand-made mechanism block, with the error it must cause and the text written before the
    // fault. The count is kept apart from the bytes so that the two can disagree.
    struct Damaged {
        const char *name;
        std::vector<unsigned char> mechs;
        int mech_count;
        SPF_errcode_t code;
        const char *text;
    };
    // A mechanism is four bytes: prefix, type, then its data length with the low byte first. Data
    // items also have four-byte headers, starting with kind and length. In type_zero the first
    // mechanism is sound, so "all " is written before the second one fails. A bad prefix is found
    // after the separating space, hence "v=spf1 ", but data_past_block claims 200 bytes in a
    // 4-byte block and fails before that space.
    const Damaged cases[] = {
        {"prefix_unknown", {7, SPF_MECH_ALL, 0, 0}, 1, SPF_E_RESULT_UNKNOWN, "v=spf1 "},
        {"prefix_zero", {0, SPF_MECH_ALL, 0, 0}, 1, SPF_E_BAD_PREFIX, "v=spf1 "},
        {"prefix_none", {5, SPF_MECH_ALL, 0, 0}, 1, SPF_E_BAD_PREFIX, "v=spf1 "},
        {"type_zero", {2, 8, 0, 0, 2, 0, 0, 0}, 2, SPF_E_UNKNOWN_MECHANISM, "v=spf1 all "},
        {"type_ten", {3, 10, 0, 0}, 1, SPF_E_UNKNOWN_MECHANISM, "v=spf1 -"},
        {"cidr_in_ptr", {2, SPF_MECH_PTR, 4, 0, SPF_DATA_CIDR, 24, 0, 0}, 1, SPF_E_INTERNAL, "v=spf1 ptr"},
        {"cidr_second", {2, SPF_MECH_A, 8, 0, SPF_DATA_CIDR, 24, 0, 0, SPF_DATA_CIDR, 24, 0, 0}, 1,
         SPF_E_BAD_CIDR, "v=spf1 a:"},
        {"kind_13", {2, SPF_MECH_A, 4, 0, 13, 0, 0, 0}, 1, SPF_E_BAD_VARIABLE, "v=spf1 a:"},
        {"string_past_data", {2, SPF_MECH_A, 4, 0, SPF_DATA_STRING, 9, 0, 0}, 1, SPF_E_INTERNAL, "v=spf1 a:"},
        {"count_past_block", {3, SPF_MECH_ALL, 0, 0}, 2, SPF_E_INTERNAL, "v=spf1 -all"},
        {"data_past_block", {2, SPF_MECH_A, 200, 0}, 1, SPF_E_INTERNAL, "v=spf1"},
    };
    for (const auto &d : cases) {
        SCOPED_TRACE(d.name);
        // The table is const, so the record gets its own copy. It only borrows the bytes, and the
        // vector must live until stringify returns.
        std::vector<unsigned char> block = d.mechs;
        SPF_record_t r{};
        r.version = 1;
        r.mechs = block.data();
        r.mechs_length = static_cast<int>(block.size());
        r.mech_count = static_cast<uint8_t>(d.mech_count);
        // A null buffer with length 0 makes stringify allocate one. The buffer is handed back even
        // on failure, and the caller frees it.
        char *buf = nullptr;
        size_t len = 0;
        EXPECT_EQ(SPF_record_stringify(&r, &buf, &len), d.code);
        ASSERT_NE(buf, nullptr);
        EXPECT_STREQ(buf, d.text);
        free(buf);
    }
}

TEST_F(Stringify, BufferIsSizedFromTheBlocks) {
    // The mechanism takes 4 bytes. The modifier takes 16: a 4-byte header, "exp" padded to 4, a
    // 4-byte data header and "x" padded to 4.
    auto c = compile("v=spf1 -all exp=x");  // 4 + 16 compiled bytes
    // Too small: replaced by one of 4 * 20 + 73 bytes.
    char *buf = static_cast<char *>(malloc(1));
    // The length passed in must state the real size of the buffer, since stringify decides from it
    // whether to replace the buffer.
    size_t len = 1;
    ASSERT_EQ(SPF_record_stringify(c.record.get(), &buf, &len), SPF_E_NONE);
    EXPECT_EQ(len, 4u * 20 + 73);
    EXPECT_STREQ(buf, "v=spf1 -all exp=x");
    // Large enough (4 * 20 + 9): kept as it is.
    char *big = static_cast<char *>(realloc(buf, 89));
    size_t big_len = 89;
    ASSERT_EQ(SPF_record_stringify(c.record.get(), &big, &big_len), SPF_E_NONE);
    EXPECT_EQ(big_len, 89u);
    EXPECT_STREQ(big, "v=spf1 -all exp=x");
    free(big);
}

TEST_F(Stringify, DataStringifyKeepsOneByteFree) {
    auto c = compile("v=spf1 exp=abcdef");
    SPF_data_t *data = nullptr;
    size_t len = 0;
    ASSERT_EQ(SPF_record_lookup_modifier(c.record.get(), "exp", &data, &len), SPF_E_NONE);
    // The length counts bytes, so the addition is done on a char pointer; on an SPF_data_t pointer
    // it would step in whole structs.
    const auto *end = reinterpret_cast<const SPF_data_t *>(reinterpret_cast<const char *>(data) + len);
    char out[8];
    // The text "abcdef" has 6 characters. Room for exactly 6 is refused because one byte must stay
    // free, and 7 is the smallest size that works.
    for (size_t room : {6u, 7u}) {
        memset(out, 0, sizeof out);
        // A successful call moves p past the text, so each round starts again from the front of
        // out.
        char *p = out;
        SPF_errcode_t err = SPF_data_stringify(data, end, &p, out + room, 1, 1, 0);
        EXPECT_EQ(err, room == 7 ? SPF_E_NONE : SPF_E_INTERNAL) << room;
        if (err == SPF_E_NONE) {
            EXPECT_EQ(p, out + 6);
        }
    }
}

TEST_F(Stringify, DebugLines) {
    // Declared before the compiled record, so it is destroyed after it and the record's server
    // pointer stays valid throughout.
    SPF_server_t server{};
    server.debug = 1;
    auto c = compile("v=spf1 a:x exp=y");
    c.record->server = &server;
    EXPECT_EQ(vt::stringify(c.record.get()), "v=spf1 a:x exp=y");
    // The record has 12 bytes of mechanisms and 16 of modifiers, and 4 * 28 + 73 = 185.
    ExpectLog("debug", "stringify: Buffer length is 185\n");
    // Stops at "0x" because the address differs between runs. The count 0/1 covers mechanisms
    // only, not the modifier.
    ExpectLog("debug", "stringify: Handling item  0/1 at 0x");
    ExpectLog("debug", "Mechanism type is 1");
    ExpectLog("debug", "stringify: Buffer so far is v=spf1 a");
    ExpectLog("debug", " string data: Building");
    ExpectLog("debug", " string data: Handling data type 12 at 0x");
    ExpectLog("debug", " string data: String is [1] 'x'");
    // Repeats an earlier expectation on purpose: each call consumes one line, and the domain and
    // the modifier value each log their own.
    ExpectLog("debug", " string data: Building");
    ExpectLog("debug", " string data: Handling data type 12 at 0x");
    ExpectLog("debug", " string data: String is [1] 'y'");
}

// Uses no capture fixture: the null record is reported on the error channel, whose default handler
// aborts the process.
TEST(StringifyDeathTest, RecordRequired) {
    char *buf = nullptr;
    size_t len = 0;
    EXPECT_DEATH(SPF_record_stringify(nullptr, &buf, &len), "spf_record is NULL");
}

class Print : public vt::LogCaptureTest {
  protected:
    // Demands exactly these lines in this order. The log is cleared before comparing, so a
    // mismatch is reported once and not again at teardown.
    void ExpectLines(const std::vector<std::string> &want) {
        std::vector<std::string> got;
        for (const auto &l : log().lines()) got.push_back(l.channel + ": " + l.message);
        log().clear();
        EXPECT_EQ(got, want);
    }
};

const std::string kHeaderSize = std::to_string(sizeof(SPF_record_t));

// Each "n/m" in the header is a count and its compiled bytes, and len adds both byte totals to the
// size of the struct. The ip6 case has 4 header bytes plus a 16-byte address, and its /32 adds
// none. In the exp-text case 4 + 8 for the name + 4 + 12 for the padded string makes 28.
TEST_F(Print, Records) {
    const struct {
        const char *text;
        std::vector<std::string> want;
    } cases[] = {
        {"v=spf1 -all",
         {"info: SPF header:  version: 1  mech 1/4  mod 0/0  len=" + std::to_string(sizeof(SPF_record_t) + 4),
          "info: SPF record:  v=spf1 -all"}},
        {"v=spf1 all a",
         {"info: SPF header:  version: 1  mech 2/8  mod 0/0  len=" + std::to_string(sizeof(SPF_record_t) + 8),
          "info: SPF record:  v=spf1 all a"}},
        {"v=spf1 exp-text=Not%_allowed",
         {"info: SPF header:  version: 1  mech 0/0  mod 1/28  len=" + std::to_string(sizeof(SPF_record_t) + 28),
          "info: SPF record:  v=spf1 exp-text=Not%_allowed"}},
        {"v=spf1 ip6:2001:db8::/32",
         {"info: SPF header:  version: 1  mech 1/20  mod 0/0  len=" + std::to_string(sizeof(SPF_record_t) + 20),
          "info: SPF record:  v=spf1 ip6:2001:db8::/32"}},
    };
    for (const auto &k : cases) {
        auto c = compile(k.text);
        EXPECT_EQ(SPF_print_record(c.record.get()), SPF_E_NONE);
        ExpectLines(k.want);
    }
}

// A null record is no error here, unlike in stringify: it is logged and the call succeeds.
TEST_F(Print, NullRecord) {
    EXPECT_EQ(SPF_print_record(nullptr), SPF_E_NONE);
    ExpectLines({"info: SPF header: <null record>", "info: Unknown"});
}

// An unknown prefix prints plain "Unknown", while other stringify errors print their message and
// number.
TEST_F(Print, StringifyFailures) {
    unsigned char unknown[] = {7, SPF_MECH_ALL, 0, 0};
    unsigned char bad_type[] = {2, 0, 0, 0};
    SPF_record_t r{};
    r.version = 1;
    r.mech_count = 1;
    r.mechs_length = 4;
    r.mechs = unknown;
    SPF_print_record(&r);
    const std::string header = "info: SPF header:  version: 1  mech 1/4  mod 0/0  len=" +
                               std::to_string(sizeof(SPF_record_t) + 4);
    ExpectLines({header, "info: Unknown"});
    // Only the bytes change, not the count or length, so the same header line is expected again.
    r.mechs = bad_type;
    SPF_print_record(&r);
    ExpectLines({header, "info: SPF_record_stringify error: Unknown mechanism found (6)"});
}

// The byte counts worked out in the other tests rest on these 4-byte headers.
TEST_F(Print, Sizes) {
    SPF_print_sizeof();
    ExpectLines({"info: sizeof(SPF_mech_t)=4", "info: sizeof(SPF_data_t)=4", "info: sizeof(SPF_mod_t)=4"});
}

}  // namespace
