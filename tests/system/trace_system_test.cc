// The trace as its readers get it: `vardenask -json -trace` over the
// loopback DNS server (tests/dns/zones/trace.zone), each line parsed by
// Python's json module (trace_read.py), the lookups it lists compared with
// the questions the server saw, and hostile record and answer bytes
// coming back exactly, escaped, in both the JSON and the text tree.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "dns/query_log.h"
#include "system/tools_run.h"
#include "system/trace_read.h"

namespace {

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The size of the server's query log now, so a test reads only what came
// after it.
std::streamoff log_size() {
    const char *path = getenv("VARDEN_DNS_QUERY_LOG");
    if (path == nullptr) return 0;
    std::ifstream in(path, std::ios::ate);
    return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

// The questions the server saw for this test's *.trace.test names since
// `from`, in order, a retry of the same question counted once.
std::vector<std::string> server_questions(std::streamoff from) {
    std::vector<std::string> seen;
    const char *path = getenv("VARDEN_DNS_QUERY_LOG");
    if (path == nullptr) return seen;
    std::ifstream in(path);
    in.seekg(from);
    for (std::string line; std::getline(in, line);) {
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        const std::string name = line.substr(0, blank);
        // *.vd.trace.test and *.o.trace.test belong to tests that may run
        // meanwhile.
        if (!ends_with(name, ".trace.test") || ends_with(name, ".vd.trace.test") ||
            ends_with(name, ".o.trace.test"))
            continue;
        if (!seen.empty() && seen.back() == line) continue;
        seen.push_back(line);
    }
    return seen;
}

const char kBatch[] =
    "198.51.100.7 alice@tree.trace.test\n"
    "198.51.100.7 alice@redir.trace.test\n"
    "198.51.100.7 alice@mx.trace.test\n"
    "198.51.100.7 alice@ptr.trace.test\n"
    "198.51.100.7 alice@exists.trace.test\n"
    "198.51.100.7 alice@void.trace.test\n"
    "198.51.100.7 alice@temp.trace.test\n"
    "198.51.100.7 alice@hostile.trace.test\n"
    "198.51.100.7 alice@explain.trace.test\n";

const char kRead[] =
    "check alice@tree.trace.test fail fail\n"
    "lookup tree.trace.test TXT answer [v=spf1 include:a.trace.test include:b.trace.test -all] asked\n"
    "lookup a.trace.test TXT answer [v=spf1 ip4:192.0.2.1 -all] asked\n"
    "lookup b.trace.test TXT answer [v=spf1 include:c.trace.test ~all] asked\n"
    "lookup c.trace.test TXT answer [v=spf1 ip4:192.0.2.3 ?all] asked\n"
    "explanation 6578706c61696e6564\n"
    "check alice@redir.trace.test fail fail\n"
    "lookup redir.trace.test TXT answer [v=spf1 ip4:192.0.2.9 redirect=a.trace.test] asked\n"
    "lookup a.trace.test TXT answer [v=spf1 ip4:192.0.2.1 -all] cached\n"
    "explanation 6578706c61696e6564\n"
    "check alice@mx.trace.test fail fail\n"
    "lookup mx.trace.test TXT answer [v=spf1 mx -all] asked\n"
    "lookup mx.trace.test MX answer [mx1.trace.test,mx2.trace.test] asked\n"
    "lookup mx1.trace.test A answer [192.0.2.10] asked\n"
    "lookup mx2.trace.test A answer [192.0.2.11] asked\n"
    "explanation 6578706c61696e6564\n"
    "check alice@ptr.trace.test pass pass\n"
    "lookup ptr.trace.test TXT answer [v=spf1 ptr:trace.test -all] asked\n"
    "lookup 7.100.51.198.in-addr.arpa PTR answer [host.trace.test] asked\n"
    "lookup host.trace.test A answer [198.51.100.7] asked\n"
    "check alice@exists.trace.test pass pass\n"
    "lookup exists.trace.test TXT answer [v=spf1 exists:%{ir}.%{l}.ex.trace.test -all] asked\n"
    "lookup 7.100.51.198.alice.ex.trace.test A answer [127.0.0.2] asked\n"
    "check alice@void.trace.test fail fail\n"
    "lookup void.trace.test TXT answer [v=spf1 a:nx1.trace.test a:nx2.trace.test a:nx3.trace.test -all] asked\n"
    "lookup nx1.trace.test A no such name [] asked\n"
    "lookup nx2.trace.test A no such name [] asked\n"
    "lookup nx3.trace.test A no such name [] asked\n"
    "explanation 6578706c61696e6564\n"
    "check alice@temp.trace.test error (temporary) temperror\n"
    "lookup temp.trace.test TXT answer [v=spf1 a:servfail.trace.test -all] asked\n"
    "lookup servfail.trace.test A temporary failure [] asked\n"
    "check alice@hostile.trace.test fail fail\n"
    "lookup hostile.trace.test TXT answer [v=spf1 a:h.trace.test -all junk=h\"\\x5c\\x5c\\x01\\x80\\xff exp=why.hostile.trace.test] asked\n"
    "lookup h.trace.test A no data [] asked\n"
    "explanation 62616401225c5c80ff0a74657874\n"
    "lookup why.hostile.trace.test TXT answer [bad\\x01\"\\x5c\\x5c\\x80\\xff\\x0atext] asked\n"
    "check alice@explain.trace.test fail fail\n"
    "lookup explain.trace.test TXT answer [v=spf1 -all exp=why.explain.trace.test] asked\n"
    "explanation 3139382e35312e3130302e37206973206e6f742061206d61696c20736572766572206f66206578706c61696e2e74726163652e74657374\n"
    "lookup why.explain.trace.test TXT answer [%{i} is not a mail server of %{d}] asked\n";

TEST(TraceSystem, JsonLookupsAreTheQuestionsTheServerSaw) {
    VT_REQUIRE_TEST_DNS();
    const std::streamoff from = log_size();
    vt::ProgramRun run = vt::run_program(VARDEN_VARDENASK, "vardenask",
                                         {"-e", "explained", "-json", "-trace", "-f", "-"}, kBatch);
    ASSERT_EQ(run.status, 3) << run.err;  // the last check fails
    const std::vector<std::string> lines = vt::lines_of(run.out);
    ASSERT_EQ(lines.size(), 9u) << run.out;  // JSON Lines: one per check
    for (const std::string &line : lines) {
        for (unsigned char c : line) ASSERT_TRUE(c >= 0x20 && c < 0x7f) << line;
    }
    const std::string read = vt::trace_read(run.out);
    EXPECT_EQ(read, kRead);

    // Every lookup the traces say was asked, in order, is a question the
    // server answered; nothing else was asked for these names.
    std::vector<std::string> asked;
    for (const std::string &line : vt::lines_of(read)) {
        if (line.compare(0, 7, "lookup ") != 0 || !ends_with(line, " asked")) continue;
        std::string name_type = line.substr(7);
        size_t second = name_type.find(' ', name_type.find(' ') + 1);
        name_type = name_type.substr(0, second);
        if (ends_with(name_type.substr(0, name_type.find(' ')), ".trace.test")) asked.push_back(name_type);
    }
    EXPECT_EQ(asked, server_questions(from));
    EXPECT_GE(vt::dns_queries("7.100.51.198.in-addr.arpa", "PTR"), 1);
}

// The RFC 7208 mode: names of their own (*.o.trace.test), the result names of the mode, and
// each check's JSON holding both result names.
TEST(TraceSystem, RfcModeCountsVoidLookups) {
    VT_REQUIRE_TEST_DNS();
    vt::ProgramRun run = vt::run_program(
        VARDEN_VARDENASK, "vardenask",
        {"-rfc7208", "-json", "-trace", "-ip=198.51.100.7", "-sender=bob@void.o.trace.test"}, "");
    EXPECT_EQ(run.status, 7) << run.err;
    EXPECT_NE(run.out.find("\"rfc7208_result\":\"permerror\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"why\":\"More than two DNS lookups found no record\""),
              std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"void_lookups\":3"), std::string::npos) << run.out;
    EXPECT_EQ(vt::trace_read(run.out),
              "check bob@void.o.trace.test unknown (permanent error) permerror\n"
              "lookup void.o.trace.test TXT answer [v=spf1 a:nx1.o.trace.test a:nx2.o.trace.test a:nx3.o.trace.test -all] asked\n"
              "lookup nx1.o.trace.test A no such name [] asked\n"
              "lookup nx2.o.trace.test A no such name [] asked\n"
              "lookup nx3.o.trace.test A no such name [] asked\n");
}

// The text tree after the check's lines: plain ASCII, one line per step,
// hostile bytes escaped; a postmaster can see why the check failed.
TEST(TraceSystem, TreeFollowsTheCheckLines) {
    VT_REQUIRE_TEST_DNS();
    vt::ProgramRun run = vt::run_program(
        VARDEN_VARDENASK, "vardenask",
        {"-trace", "-e", "explained", "-ip=198.51.100.7", "-sender=carol@hostile.o.trace.test"}, "");
    EXPECT_EQ(run.status, 3) << run.err;
    const std::vector<std::string> lines = vt::lines_of(run.out);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "fail");
    const std::vector<std::string> tree(lines.begin() + 4, lines.end());
    const std::vector<std::string> want_prefix = {
        "check hostile.o.trace.test for 198.51.100.7 (identity mailfrom)",
        "  lookup hostile.o.trace.test TXT \"v=spf1 a:h.o.trace.test -all junk=h\\\"\\\\\\\\\\x01\\x80\\xff exp=why.hostile.o.trace.test\" (",
        "  record hostile.o.trace.test: \"v=spf1 a:h.o.trace.test -all junk=h\\\"\\\\\\\\\\x01\\x80\\xff exp=why.hostile.o.trace.test\"",
        "    a:h.o.trace.test -> h.o.trace.test A no data (",
        "    -all: match -> fail",
        "    explanation -> why.hostile.o.trace.test TXT \"bad\\x01\\\"\\\\\\\\\\x80\\xff\\x0atext\" (",
        "    explanation: \"bad\\x01\\\"\\\\\\\\\\x80\\xff\\x0atext\"",
        "  result fail (mechanism)",
    };
    ASSERT_EQ(tree.size(), want_prefix.size()) << run.out;
    for (size_t i = 0; i < tree.size(); ++i) {
        EXPECT_EQ(tree[i].compare(0, want_prefix[i].size(), want_prefix[i]), 0)
            << "line " << i << ": " << tree[i] << "\nwant: " << want_prefix[i];
        for (unsigned char c : tree[i]) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << tree[i];
    }
    EXPECT_NE(tree[3].find(": no data for h.o.trace.test A [DNS terms 1/10]"), std::string::npos)
        << tree[3];
}

}  // namespace
