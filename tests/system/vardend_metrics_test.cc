// vardend's metrics endpoint, read with the Prometheus client library's
// own text parser (tests/system/vardend_metrics.py): the families and
// their types, and counters that move with the checks a test runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <thread>
#include <algorithm>
#include <string>

#include "dns/query_log.h"
#include "vardend_process.h"

namespace {

using vdt::Connection;

// Output of one scrape: sample lines to values, family names to types.
struct Scrape {
    bool ok = false;
    std::string raw;
    std::map<std::string, double> samples;
    std::map<std::string, std::string> families;
    // A sample that was not scraped reads as -1, a value no counter or gauge checked here can
    // have. A comparison with 0 or more therefore also proves that the sample is there.
    double at(const std::string &sample) const {
        auto it = samples.find(sample);
        return it == samples.end() ? -1 : it->second;
    }
};

// The script's standard output is read to its end and split into lines of up to three words:
// "family NAME TYPE", a content-type line that stays in raw alone, and "SAMPLE VALUE" for the
// rest. Words are split at white space, so a sample name with its labels has to be a single word.
Scrape scrape(int port) {
    Scrape s;
    const std::string command = std::string("/usr/bin/python3 ") + VARDEND_METRICS_SCRIPT + " " + std::to_string(port);
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) s.raw.append(buf, n);
    // pclose gives the wait status, which is 0 when the script exited with 0. The read loop has
    // reached end of file by now, so the script is not cut off while writing.
    s.ok = pclose(p) == 0;
    std::istringstream lines(s.raw);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first, second, third;
        words >> first >> second >> third;
        if (first == "family") {
            s.families[second] = third;
        } else if (first != "content-type") {
            // std::stod throws on a word that is not a number, so a line that is neither a family
            // nor the content type must carry a numeric second word.
            s.samples[first] = std::stod(second);
        }
    }
    return s;
}

TEST(VardendMetrics, CountersMoveWithTheChecks) {
    const int port = vdt::free_port(), metrics = vdt::free_port();
    vdt::Daemon d({"--udpport=" + std::to_string(port), "--tcpport=" + std::to_string(port),
                   "--metrics-port=" + std::to_string(metrics), "--check-timeout=1"});
    ASSERT_TRUE(d.wait_for_stderr("Serving metrics on " + std::to_string(metrics) + "\n")) << d.err();
    Scrape before = scrape(metrics);
    ASSERT_TRUE(before.ok) << before.raw;
    EXPECT_NE(before.raw.find("content-type text/plain; version=0.0.4"), std::string::npos) << before.raw;
    const std::map<std::string, std::string> types = {
        {"vardend_checks", "counter"},          {"vardend_check_duration_seconds", "histogram"},
        {"vardend_open_connections", "gauge"},  {"vardend_busy_workers", "gauge"},
        {"vardend_requests_refused", "counter"}, {"vardend_requests_dropped", "counter"},
        {"vardend_connections_closed", "counter"}, {"vardend_log_lines_dropped", "counter"},
        {"vardend_dns_lookups", "counter"},     {"vardend_dns_cache_hits", "counter"},
        {"vardend_dns_cache_misses", "counter"}, {"vardend_check_timeouts", "counter"},
        {"vardend_record_cache_hits", "counter"}, {"vardend_record_cache_misses", "counter"},
    };
    for (const auto &[name, type] : types) EXPECT_EQ(before.families[name], type) << name << "\n" << before.raw;

    const std::string pass = "ip=127.0.0.1\nsender=m@example.org\n";
    for (int i = 0; i < 3; ++i) EXPECT_NE(vdt::ask_udp(port, pass).find("result=pass"), std::string::npos);
    EXPECT_NE(vdt::ask_udp(port, "sender=m@example.org\n").find("No IP address"), std::string::npos);
    EXPECT_NE(vdt::ask_udp(port, pass + std::string(5000, 'x')).find("too long"), std::string::npos);
    Connection held = Connection::tcp(port);
    held.send(pass + "\n" + pass + "\nhelo=" + std::string(9000, 'h') + "\n\n");
    std::string got;
    while (got.find("too long") == std::string::npos) {
        std::string more = held.read_bytes(1);
        if (more.empty()) break;
        got += more;
    }
    ASSERT_NE(got.find("too long"), std::string::npos) << got;
    // Checks that ask the test DNS server: an answer (then the cache's),
    // a name that does not exist, and one answered after the budget.
    VT_REQUIRE_TEST_DNS();
    for (int i = 0; i < 2; ++i)
        EXPECT_NE(vdt::ask_udp(port, "ip=192.0.2.10\nsender=u@allow.vardend.test\n").find("result=pass"),
                  std::string::npos);
    EXPECT_NE(vdt::ask_udp(port, "ip=192.0.2.10\nsender=u@nowhere.vardend.test\n").find("result="),
              std::string::npos);
    EXPECT_NE(vdt::ask_udp(port, "ip=192.0.2.10\nsender=u@slow.vardend.test\n").find("result="),
              std::string::npos);

    Scrape after = scrape(metrics);
    ASSERT_TRUE(after.ok) << after.raw;
    auto moved = [&](const std::string &sample) { return after.at(sample) - std::max(0.0, before.at(sample)); };
    EXPECT_EQ(moved("vardend_checks_total{result=\"pass\"}"), 7) << after.raw;
    // The check that ran out of time gets the failure reply (its query
    // returned the budget's code): result=unknown with the error text.
    EXPECT_EQ(moved("vardend_checks_total{result=\"unknown\"}"), 5) << after.raw;
    EXPECT_EQ(moved("vardend_check_timeouts_total{}"), 1) << after.raw;
    EXPECT_GE(moved("vardend_dns_lookups_total{outcome=\"answer\"}"), 1) << after.raw;
    EXPECT_GE(moved("vardend_dns_lookups_total{outcome=\"nxdomain\"}"), 1) << after.raw;
    EXPECT_GE(moved("vardend_dns_cache_misses_total{}"), 3) << after.raw;
    // The second check of allow.vardend.test borrows the record compiled
    // for the first one: the record cache answers it, not the DNS cache.
    EXPECT_GE(moved("vardend_record_cache_hits_total{}"), 1) << after.raw;
    EXPECT_GE(moved("vardend_record_cache_misses_total{}"), 3) << after.raw;
    EXPECT_EQ(moved("vardend_requests_refused_total{reason=\"datagram_too_long\"}"), 1) << after.raw;
    EXPECT_EQ(moved("vardend_requests_refused_total{reason=\"line_too_long\"}"), 1) << after.raw;
    EXPECT_EQ(moved("vardend_check_duration_seconds_count{}"), 12) << after.raw;
    EXPECT_EQ(moved("vardend_check_duration_seconds_bucket{le=\"+Inf\"}"), 12) << after.raw;
    EXPECT_EQ(moved("vardend_check_duration_seconds_bucket{le=\"0.5\"}"), 11) << "all but the slow one\n" << after.raw;
    EXPECT_GE(after.at("vardend_check_duration_seconds_sum{}"), 0) << after.raw;
    EXPECT_EQ(after.at("vardend_open_connections{}"), 1) << after.raw;
    EXPECT_EQ(after.at("vardend_busy_workers{}"), 0) << after.raw;
}

// In the RFC 7208 mode the results are counted under the RFC's names.
TEST(VardendMetrics, RfcModeCountsRfcNames) {
    VT_REQUIRE_TEST_DNS();
    const int port = vdt::free_port(), metrics = vdt::free_port();
    vdt::Daemon d({"--udpport=" + std::to_string(port), "--metrics-port=" + std::to_string(metrics), "--rfc7208",
                   "--check-timeout=1"});
    ASSERT_TRUE(d.wait_for_stderr("Serving metrics on")) << d.err();
    EXPECT_NE(vdt::ask_udp(port, "ip=192.0.2.10\nsender=u@allow.vardend.test\n").find("result=pass\n"),
              std::string::npos);
    EXPECT_NE(vdt::ask_udp(port, "ip=192.0.2.10\nsender=u@slow.vardend.test\n").find("result=temperror\n"),
              std::string::npos);
    Scrape s = scrape(metrics);
    ASSERT_TRUE(s.ok) << s.raw;
    // No baseline is needed: the daemon is new and has had two requests.
    EXPECT_EQ(s.at("vardend_checks_total{result=\"pass\"}"), 1) << s.raw;
    EXPECT_EQ(s.at("vardend_checks_total{result=\"temperror\"}"), 1) << s.raw;
    EXPECT_EQ(s.at("vardend_check_timeouts_total{}"), 1) << s.raw;
}

// A console nobody reads: the lines it could not take are counted.
TEST(VardendMetrics, DroppedLogLinesAreCounted) {
    const int port = vdt::free_port(), metrics = vdt::free_port();
    int console[2];
    ASSERT_EQ(pipe(console), 0);
    fcntl(console[1], F_SETPIPE_SZ, 4096);  // a small pipe fills soon
    vdt::Daemon d({"--tcpport=" + std::to_string(port), "--metrics-port=" + std::to_string(metrics)}, [&console] {
        dup2(console[1], 1);
        close(console[0]);
    });
    close(console[1]);
    ASSERT_TRUE(d.wait_for_stderr("Serving metrics on")) << d.err();
    // Two echo lines each: more than the pipe, the 8192-line queue and the
    // batch of up to as many lines the writer took before it blocked hold,
    // however the writer's turns fall.
    const int requests = 10000;
    std::string all;
    for (int i = 0; i < requests; ++i) all += "ip=127.0.0.1\nsender=drop" + std::to_string(i) + "@example.org\n\n";
    Connection c = Connection::tcp(port);
    std::thread writer([&] {
        c.send(all);
        c.shutdown_write();
    });
    std::string got = c.read_all();
    writer.join();
    size_t replies = 0;
    for (size_t at = got.find("result=pass"); at != std::string::npos; at = got.find("result=pass", at + 1)) ++replies;
    EXPECT_EQ(replies, static_cast<size_t>(requests));
    Scrape s = scrape(metrics);
    ASSERT_TRUE(s.ok) << s.raw;
    EXPECT_GT(s.at("vardend_log_lines_dropped_total{}"), 0) << s.raw;
    close(console[0]);
}

}  // namespace
