// The metrics endpoint's HTTP answers, and the log queue's bound.
#include "log_queue.h"
#include "metrics.h"
#include "metrics_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

// want_start is compared as a prefix, so a row may stop after the status line or go on into the
// headers, as the 405 row does to pin its Allow line.
struct HttpCase {
    const char *name;
    std::string head;
    std::string want_start;  // "" : not complete yet
    // Whether bytes must follow the blank line after the headers. It is not looked at when
    // want_start is empty.
    bool body;
};

TEST(MetricsHttp, Table) {
    const HttpCase cases[] = {
        {"scrape", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
        {"scrape with a query", "GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
        {"bare LF lines", "GET /metrics HTTP/1.1\n\n", "HTTP/1.1 200 OK\r\n", true},
        {"HEAD has no body", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", false},
        {"head not complete", "GET /metrics HTTP/1.1\r\nHost: x\r\n", "", false},
        {"other path", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", true},
        {"other method", "POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\n", true},
        {"not HTTP", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true},
        {"head without end over the limit", "GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'x'),
         "HTTP/1.1 431 Request Header Fields Too Large\r\n", true},
    };
    for (const auto &c : cases) {
        // The callback's text is 5 bytes long, which is where the Content-Length of 5 checked
        // below comes from.
        auto r = vardend::metrics_http_response(c.head, [] { return std::string("body\n"); });
        if (c.want_start.empty()) {
            EXPECT_FALSE(r.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(r->substr(0, c.want_start.size()), c.want_start) << c.name;
        EXPECT_NE(r->find("Connection: close\r\n"), std::string::npos) << c.name;
        size_t end = r->find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << c.name;
        std::string body = r->substr(end + 4);
        EXPECT_EQ(!body.empty(), c.body) << c.name;
        // HEAD must announce the same length of 5 as GET although its body is empty, so length and
        // body are checked apart.
        if (c.want_start == "HTTP/1.1 200 OK\r\n") {
            EXPECT_NE(r->find("Content-Length: 5\r\n"), std::string::npos) << c.name;
            EXPECT_EQ(body, c.body ? "body\n" : "") << c.name;
        }
    }
}

// Buckets are cumulative: 1 us and 0 ms fall under 0.001, the 2 ms reply makes it 3 by le="30",
// and the 40 s reply appears only in +Inf, giving 4.
TEST(Metrics, ResultLabelsAreEscapedAndCounted) {
    vardend::Metrics m;
    m.count_reply("pass", std::chrono::milliseconds(2));
    m.count_reply("error (temporary)", std::chrono::seconds(40));
    m.count_reply("odd \"label\"\\", std::chrono::microseconds(1));
    // The temporary string has another address than the literal above, so the total of 2 for
    // "pass" holds only if labels are matched by content and not by pointer.
    m.count_reply(std::string("pass").c_str(), std::chrono::milliseconds(0));  // another copy of the text
    std::string text = m.format({}, nullptr);
    EXPECT_NE(text.find("vardend_checks_total{result=\"pass\"} 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vardend_checks_total{result=\"error (temporary)\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vardend_checks_total{result=\"odd \\\"label\\\"\\\\\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vardend_check_duration_seconds_bucket{le=\"0.001\"} 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vardend_check_duration_seconds_bucket{le=\"30\"} 3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vardend_check_duration_seconds_bucket{le=\"+Inf\"} 4\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vardend_check_duration_seconds_count 4\n"), std::string::npos) << text;
}

// A console that takes nothing: the queue holds its bound, drops the rest
// and counts it, and a push never waits.
TEST(LogQueue, FullQueueDropsAndCounts) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // One page holds about 40 lines of 101 bytes, so the writer is stuck soon after the loop below
    // starts.
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    {
        vardend::LogQueue log(p[1], p[1], 10, 1 << 20);
        int taken = 0;
        for (int i = 0; i < 10000; ++i) taken += log.out(std::string(100, 'x')) ? 1 : 0;
        EXPECT_LT(taken, 10000);
        EXPECT_EQ(log.dropped(), static_cast<uint64_t>(10000 - taken));
        // Reading frees the writer; the destructor then finishes.
        std::string all;
        // The write end stays open while the queue lives, so a blocking read on an empty pipe
        // would hang; with O_NONBLOCK it returns -1 and the inner loop ends.
        int flags = fcntl(p[0], F_GETFL);
        fcntl(p[0], F_SETFL, flags | O_NONBLOCK);
        char buf[65536];
        // The pipe is read after each flush, including the one that reports the queue empty, so
        // the last bytes written are collected too.
        for (bool empty = false; !empty;) {
            empty = log.flush(std::chrono::milliseconds(10));
            for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
        }
        // 101 is the 100 bytes of text plus the newline the queue adds.
        EXPECT_EQ(all.size(), static_cast<size_t>(taken) * 101) << "every line taken arrives whole";
    }
    close(p[0]);
    close(p[1]);
}

TEST(LogQueue, LinesKeepTheirOrder) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        vardend::LogQueue log(p[1], p[1]);
        for (int i = 0; i < 100; ++i) log.out("line " + std::to_string(i));
        // The 100 lines come to 790 bytes, which fit in the pipe, so the flush can finish before
        // anyone reads.
        EXPECT_TRUE(log.flush(std::chrono::seconds(10)));
    }
    // With the write end closed, the blocking read loop below meets end of file and stops.
    close(p[1]);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    close(p[0]);
    std::string want;
    for (int i = 0; i < 100; ++i) want += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(all, want);
}

}  // namespace
