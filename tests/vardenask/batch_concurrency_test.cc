// vardenask -f with -concurrency: the real program against the loopback
// DNS server (tests/dns/zones/batch.zone). Several lines at once print
// byte for byte what one line at a time prints, on both streams and in
// their order, with the last line's status; the batch is not read ahead
// beyond the lines in flight; a program feeding the batch a line at a
// time gets each answer.
#include <ctype.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dns/query_log.h"
#include "support/launch.h"
#include "support/tool_test_support.h"
#include "system/tools_run.h"

extern char **environ;

namespace {

const std::string kAsk = VARDEN_VARDENASK;

// Every kind of line, each asking names no other line asks (so the cache
// is asked the same questions whichever line runs first): every result,
// a record that does not compile, two records, a warning, an MX and an
// include chain, a recipient that passes, a hostile explanation, lines
// answered late, comments, blank lines, a NUL, a CR, a line of 7 000
// bytes that arrives in two pieces, a bad address, a line of an address
// alone (the one line asking for the empty name), and a last line
// without its line end that fails.
std::string mixed_batch() {
    std::string b;
    b += "# every kind of line\n";
    b += "192.0.2.10 u@slower.batch.test\n";
    b += "192.0.2.10 u@pass.batch.test helo.batch.test\n";
    b += "\n";
    b += "   # an indented comment\n";
    b += " \t \n";
    b += "198.51.100.1 u@fail.batch.test\n";
    b += "192.0.2.10 u@slow.batch.test\n";
    b += "198.51.100.1 u@softfail.batch.test\n";
    b += "198.51.100.1 u@neutral.batch.test\n";
    b += "198.51.100.1 u@norecord.batch.test\n";
    b += "198.51.100.1 u@servfail.batch.test\n";
    b += "192.0.2.10 u@badrecord.batch.test\n";
    b += "192.0.2.10 u@tworecords.batch.test\n";
    b += "198.51.100.1 u@warnrecord.batch.test\n";
    b += "203.0.113.5 u@mx.batch.test\n";
    b += "198.51.100.7 u@include.batch.test\n";
    b += "203.0.113.9\tu@plainfail.batch.test  helo2.batch.test r@rcpt.batch.test and more\n";
    b += "198.51.100.1 u@forged.batch.test\n";
    b += "192.0.2.300 u@badip.batch.test\n";
    // 4095 bytes, then a piece that is a line of its own.
    std::string piece = "192.0.2.10 u@long.batch.test helo3.batch.test ";
    piece += std::string(4095 - piece.size(), 'y');
    b += piece + "198.51.100.1 u@piece.batch.test " + std::string(3000, 'z') + "\n";
    b += "192.0.2.10\n";
    b += std::string("#\0 a comment with a NUL\n", 24);
    b += "192.0.2.10 u@crline.batch.test\rignored text\n";
    b += "198.51.100.1 u@lastfail.batch.test";
    return b;
}

// 400 lines over a few domains: later lines find what earlier ones left in
// the cache, or ask at the same time.
std::string repeated_batch() {
    const char *lines[] = {"192.0.2.10 u@r1.batch.test\n", "198.51.100.1 u@r2.batch.test\n",
                           "203.0.113.5 u@r3.batch.test\n", "198.51.100.9 u@r3.batch.test\n",
                           "198.51.100.7 u@r4.batch.test\n", "192.0.2.1 u@r4.batch.test\n"};
    std::string b;
    for (int i = 0; i < 400; ++i) b += lines[i % 6];
    return b;
}

struct BatchCase {
    const char *name;
    std::vector<std::string> options;
    bool mixed;  // the mixed batch; else the repeated one
    int status;  // the last line's
    // Texts one line at a time must print, so the batch covers what it
    // claims (on standard output, on standard error).
    std::vector<std::string> out_holds;
    std::vector<std::string> err_holds;
};

const BatchCase kCases[] = {
    {"plain", {}, true, 3,
     {"\npass\n", "\nfail\n", "\nsoftfail\n", "\nneutral\n", "\nnone\n", "\n(invalid)\n",
      "ErrorCode: (26) DNS lookup failure\n", "ErrorCode: (22) SPF result is \"unknown\"\n", "\nfailpass\n",
      "Invalid IP address.\n", "Denied.??pass?Received-SPF: pass"},
     {}},
    {"debug_keep_comments", {"-debug", "-keep-comments"}, true, 3,
     {"# every kind of line\n", "   # an indented comment\n", "\n#? a comment with a NUL\n", "--vv--\n",
      "Context: 2mx query\n"},
     {"Debug: DNS cache lookup:  slower.batch.test", "Debug: found SPF record: v=spf1 mx -all"}},
    {"json_debug_trace", {"-json", "-debug", "-trace"}, true, 3, {"{\"identity\":", "\"trace\":"},
     {"--vv--\n", "Debug: "}},
    // The best guess passes the last line's client.
    {"rfc7208_guess", {"-rfc7208", "-k", "-guess=v=spf1 ip4:198.51.100.0/24"}, true, 2,
     {"\ntemperror", "\npermerror", "Authentication-Results: "}, {}},
    {"repeated_domains", {}, false, 4, {"\npass\n", "\nfail\n", "\nsoftfail\n", "\nneutral\n"}, {}},
};

void PrintTo(const BatchCase &c, std::ostream *os) { *os << c.name; }

// Trace timings and the addresses in the compiler's debug lines differ
// from run to run, whatever runs beside them: " (12 ms)" becomes
// " (ms)", "\"ms\":12" becomes "\"ms\":0" and "0x7f3a..." becomes "0x0".
std::string without_timings(const std::string &s) {
    auto digits_at = [&](size_t at, bool hex) {
        size_t end = at;
        while (end < s.size() && (hex ? isxdigit(static_cast<unsigned char>(s[end])) != 0
                                      : isdigit(static_cast<unsigned char>(s[end])) != 0))
            ++end;
        return end;
    };
    std::string t;
    for (size_t i = 0; i < s.size();) {
        size_t end;
        if (s.compare(i, 2, " (") == 0 && (end = digits_at(i + 2, false)) > i + 2 &&
            s.compare(end, 4, " ms)") == 0) {
            t += " (ms)";
            i = end + 4;
        } else if (s.compare(i, 5, "\"ms\":") == 0 && (end = digits_at(i + 5, false)) > i + 5) {
            t += "\"ms\":0";
            i = end;
        } else if (s.compare(i, 2, "0x") == 0 && (end = digits_at(i + 2, true)) > i + 2) {
            t += "0x0";
            i = end;
        } else {
            t += s[i++];
        }
    }
    return t;
}

std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class BatchConcurrency : public testing::TestWithParam<BatchCase> {
  protected:
    std::vector<std::string> args(const std::string &file, int width) const {
        std::vector<std::string> a = GetParam().options;
        a.push_back("-concurrency=" + std::to_string(width));
        a.push_back("-f");
        a.push_back(file);
        return a;
    }
    vt::ProgramRun run(const std::string &file, int width, const std::string &input = "") const {
        vt::ProgramRun r = vt::run_program(kAsk, "vardenask", args(file, width), input);
        r.out = without_timings(r.out);
        r.err = without_timings(r.err);
        return r;
    }
    // Both streams on one pipe, as "2>&1" gives them.
    std::string run_joined(const std::string &file, int width) const {
        std::string command = "exec " + shell_quote(kAsk);
        for (const std::string &a : args(file, width)) command += " " + shell_quote(a);
        vt::ProgramRun r = vt::run_program("/bin/sh", "sh", {"-c", command + " 2>&1"}, "");
        return without_timings(r.out);
    }
};

TEST_P(BatchConcurrency, SameBytesAsOneAtATime) {
    VT_REQUIRE_TEST_DNS();
    const BatchCase &c = GetParam();
    const std::string batch = c.mixed ? mixed_batch() : repeated_batch();
    const vt::TextFile file(batch, "batch");

    const vt::ProgramRun one = run(file.path(), 1);
    EXPECT_EQ(one.status, c.status) << "the status of the last line";
    for (const std::string &text : c.out_holds)
        EXPECT_NE(one.out.find(text), std::string::npos) << "output without " << text;
    for (const std::string &text : c.err_holds)
        EXPECT_NE(one.err.find(text), std::string::npos) << "standard error without " << text;
    if (c.err_holds.empty()) {
        EXPECT_EQ(one.err, "");
    }

    for (int width : {8, 64}) {
        const vt::ProgramRun many = run(file.path(), width);
        EXPECT_EQ(many.out, one.out) << "standard output, " << width << " at once";
        EXPECT_EQ(many.err, one.err) << "standard error, " << width << " at once";
        EXPECT_EQ(many.status, one.status) << width << " at once";
    }
    const vt::ProgramRun piped = run("-", 8, batch);
    EXPECT_EQ(piped.out, one.out) << "standard input, 8 at once";
    EXPECT_EQ(piped.err, one.err) << "standard input, 8 at once";
    EXPECT_EQ(piped.status, one.status);
    EXPECT_EQ(run_joined(file.path(), 64), run_joined(file.path(), 1)) << "the order of both streams";
}

INSTANTIATE_TEST_SUITE_P(Vardenask, BatchConcurrency, testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.name); });

// Each checking thread's resolver holds a socket: under an open-file
// limit the threads are fewer, never a line answered "temporary failure"
// for want of a socket.
TEST(BatchConcurrencyLimits, FewOpenFilesCostSpeedNotResults) {
    VT_REQUIRE_TEST_DNS();
    const vt::TextFile file(mixed_batch(), "batch");
    const vt::ProgramRun one = vt::run_program(kAsk, "vardenask", {"-f", file.path()}, "");
    // The limit is set outside any wrapper: valgrind keeps descriptors of
    // its own and refuses a shell under it that lowers the limit, so the
    // shell runs directly and hands the limit to the wrapped program.
    const vt::Launch ask = vt::launch_for(kAsk, "vardenask", {"-concurrency=1024", "-f", file.path()});
    std::string command = "ulimit -n 20 && exec " + shell_quote(ask.path);
    for (size_t i = 1; i < ask.argv.size(); ++i) command += " " + shell_quote(ask.argv[i]);
    const char *wrapper = getenv("VARDEN_TEST_WRAPPER");
    const std::string saved = wrapper != nullptr ? wrapper : "";
    unsetenv("VARDEN_TEST_WRAPPER");
    const vt::ProgramRun few = vt::run_program("/bin/sh", "sh", {"-c", command}, "");
    if (wrapper != nullptr) setenv("VARDEN_TEST_WRAPPER", saved.c_str(), 1);
    EXPECT_EQ(few.out, one.out);
    EXPECT_EQ(few.err, one.err);
    EXPECT_EQ(few.status, 3);
}

// vardenask -f - as a process with pipes on standard input and output.
struct Feeder {
    pid_t pid = -1;
    int in = -1;   // the program's standard input
    int out = -1;  // its standard output

    explicit Feeder(const std::vector<std::string> &args) {
        signal(SIGPIPE, SIG_IGN);
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from[1], 1);
        vt::Launch launch = vt::launch_for(kAsk, "vardenask", args);
        std::vector<char *> argv;
        for (auto &w : launch.argv) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, launch.path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(to[0]);
        close(from[1]);
        in = to[1];
        out = from[0];
    }
    ~Feeder() {
        close_input();
        if (out >= 0) close(out);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    void close_input() {
        if (in >= 0) close(in);
        in = -1;
    }
    // Reads until `lines` more line ends came; false after 30 s without a
    // byte (a deadlock, not a measurement) or at the end.
    bool read_lines(int lines, std::string *got) {
        for (int seen = 0; seen < lines;) {
            struct pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) return false;
            char buf[4096];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return false;
            for (ssize_t i = 0; i < n; ++i) seen += buf[i] == '\n';
            got->append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // The exit status once the output has ended.
    int wait_status() {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// A program that writes a line and waits for its answer before it writes
// the next one gets each answer while the window holds nothing else.
TEST(BatchConcurrencyFeeding, AnswersALineAtATime) {
    VT_REQUIRE_TEST_DNS();
    Feeder ask({"-concurrency=8", "-f", "-"});
    ASSERT_GT(ask.pid, 0);
    const std::string lines[] = {"192.0.2.10 u@pass.batch.test\n", "# a comment between\n",
                                 "198.51.100.1 u@softfail.batch.test\n"};
    const char *first_line[] = {"pass", nullptr, "softfail"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(write(ask.in, lines[i].data(), lines[i].size()), static_cast<ssize_t>(lines[i].size()));
        if (first_line[i] == nullptr) continue;  // a comment answers nothing
        std::string got;
        ASSERT_TRUE(ask.read_lines(4, &got)) << "no answer to line " << i << ": " << got;
        EXPECT_EQ(vt::lines_of(got).at(0), first_line[i]) << got;
    }
    ask.close_input();
    std::string rest;
    EXPECT_FALSE(ask.read_lines(1, &rest)) << "nothing more after the input ends: " << rest;
    EXPECT_EQ(ask.wait_status(), 4);
}

// A first line that waits for its time budget holds the window: the lines
// behind it are done but not written, and the program stops reading.
// Until the first answer comes, the pipe (cut to one page) takes no more
// than what the lines in flight, one read and the pipe hold, although the
// batch is 1 MB; afterwards every line is answered.
TEST(BatchConcurrencyFeeding, ReadsNoFurtherAheadThanTheWindow) {
    VT_REQUIRE_TEST_DNS();
    constexpr int kWidth = 16;
    constexpr int kLines = 5000;
    const std::string first = "192.0.2.10 u@stall.batch.test\n";
    // Text after the fourth field is ignored: lines of 200 bytes.
    std::string line = "192.0.2.10 u@pass.batch.test h r ";
    line += std::string(199 - line.size(), 'p') + "\n";
    std::string input = first;
    for (int i = 0; i < kLines; ++i) input += line;

    Feeder ask({"-timeout=3", "-concurrency=" + std::to_string(kWidth), "-f", "-"});
    ASSERT_GT(ask.pid, 0);
    fcntl(ask.in, F_SETPIPE_SZ, 4096);
    const long pipe_size = fcntl(ask.in, F_GETPIPE_SZ);
    fcntl(ask.in, F_SETFL, O_NONBLOCK);

    size_t written = 0;
    long written_before_answer = -1;
    std::string out;
    while (ask.out >= 0) {
        struct pollfd p[2] = {{ask.out, POLLIN, 0}, {ask.in, POLLOUT, 0}};
        const int n = ask.in >= 0 ? 2 : 1;
        ASSERT_GT(poll(p, n, 30000), 0) << "no progress for 30 s after " << written << " bytes";
        if (p[0].revents != 0) {
            char buf[65536];
            ssize_t r = read(ask.out, buf, sizeof buf);
            if (r <= 0) break;
            if (written_before_answer < 0) written_before_answer = static_cast<long>(written);
            out.append(buf, static_cast<size_t>(r));
        }
        if (n == 2 && p[1].revents != 0) {
            ssize_t w = write(ask.in, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            if (written == input.size()) ask.close_input();
        }
    }
    EXPECT_EQ(ask.wait_status(), 2);
    // One read of the program takes at most 64 KiB.
    const long bound = 64 * 1024 + pipe_size + (kWidth + 1) * static_cast<long>(line.size());
    EXPECT_GE(written_before_answer, 0);
    EXPECT_LE(written_before_answer, bound) << "of " << input.size() << " bytes";
    EXPECT_EQ(written, input.size());
    std::vector<std::string> lines = vt::lines_of(out);
    EXPECT_EQ(out.rfind("StartError\nContext: Failed to query MAIL-FROM\nErrorCode: (32) ", 0), 0u)
        << "the first line ran out of time: " << out.substr(0, 400);
    int passed = 0;
    for (const std::string &l : lines) passed += l == "pass";
    EXPECT_EQ(passed, kLines);
}

}  // namespace
