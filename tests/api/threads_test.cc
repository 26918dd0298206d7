// One server shared by several threads, each with its own requests and
// responses, as the daemon runs it: every check gets the answer it gets
// alone (the thread sanitizer build runs this).
#include <varden/spf_dns.h>
#include <varden/spf_request.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.h"

namespace {

using vt::ResponsePtr;

class SharedServer : public vt::ApiTest {};

TEST_F(SharedServer, ConcurrentChecksAgree) {
    // The cache layer is the one shared, locked table: put it on top.
    SPF_dns_server_t *cache = SPF_dns_cache_new(zone(), nullptr, 0, 4);
    ASSERT_NE(cache, nullptr);
    server()->resolver = cache;

    struct Check {
        const char *ip, *sender;
        SPF_result_t result;
    };
    const Check checks[] = {
        {"192.0.2.77", "user@pass.api.test", SPF_RESULT_PASS},
        {"198.51.100.1", "user@explained.api.test", SPF_RESULT_FAIL},
        {"2001:db8::25", "user@mx-only.api.test", SPF_RESULT_PASS},
        {"192.0.2.5", "user@include.api.test", SPF_RESULT_PASS},
        {"192.0.2.1", "user@soft.api.test", SPF_RESULT_SOFTFAIL},
    };
    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const Check &c = checks[(t + i) % (sizeof checks / sizeof checks[0])];
                vt::RequestPtr sr(SPF_request_new(server()));
                if (strchr(c.ip, ':') != nullptr) {
                    SPF_request_parse_client_ipv6(sr.get(), c.ip);
                } else {
                    SPF_request_parse_client_ipv4(sr.get(), c.ip);
                }
                SPF_request_set_sender(sr.get(), c.sender);
                SPF_response_t *raw = nullptr;
                SPF_request_query_sender(sr.get(), &raw);
                ResponsePtr rp(raw);
                if (SPF_response_get_result(rp.get()) != c.result || rp->received_header == nullptr)
                    ++wrong[t];
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
