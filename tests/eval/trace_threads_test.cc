// Traced and untraced checks at once on one server and one cache layer, as
// vardend's workers run them: each trace holds only its own check's steps,
// an untraced check gets none. CI runs it under ThreadSanitizer.
#include <varden/spf_dns.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>
#include <varden/spf_trace.h>

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/zone_server.h"

namespace {

class TraceThreadsTest : public vt::ZoneServerTest {};

TEST_F(TraceThreadsTest, EachTraceIsItsOwnChecks) {
    ZoneFile("trace.zone");
    SPF_dns_server_t *cache = SPF_dns_cache_new(zone(), nullptr, 0, 8);
    ASSERT_NE(cache, nullptr);
    server_->resolver = cache;
    const char *const domains[] = {"tree.trace.test", "mx.trace.test", "ptr.trace.test",
                                   "exists.trace.test"};
    constexpr int kThreads = 8;
    constexpr int kRounds = 100;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string domain = domains[t % 4];
            const bool traced = t % 2 == 0;
            SPF_request_t *sr = SPF_request_new(server_);
            SPF_request_parse_client_ipv4(sr, "198.51.100.7");
            SPF_request_set_sender(sr, ("alice@" + domain).c_str());
            SPF_request_set_trace(sr, traced ? 1 : 0);
            for (int i = 0; i < kRounds; ++i) {
                SPF_response_t *rp = nullptr;
                SPF_request_query_sender(sr, &rp);
                varden::ResponsePtr held(rp);
                SPF_trace_t *trace = SPF_response_get_trace(rp);
                if (!traced) {
                    if (trace != nullptr) ++wrong;
                    continue;
                }
                if (trace == nullptr) {
                    ++wrong;
                    continue;
                }
                // Every record and lookup name of the trace is one this
                // domain's check reaches; the last step is its result.
                const int n = SPF_trace_step_count(trace);
                const SPF_trace_step_t *first = SPF_trace_get_step(trace, 0);
                const SPF_trace_step_t *last = SPF_trace_get_step(trace, n - 1);
                if (domain != first->domain || last->result != rp->result) ++wrong;
                const std::string json = SPF_trace_json(trace);
                for (const char *other : domains) {
                    if (other != domain && json.find(std::string("\"") + other) != std::string::npos)
                        ++wrong;
                }
            }
            SPF_request_free(sr);
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
