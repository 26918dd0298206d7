// Many threads evaluating against one server and one compiled record, as
// the daemon's workers do; CI runs it under ThreadSanitizer.
#include "eval/eval_fixture.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using vt::Outcome;
using vt::RecordPtr;
using vt::ResponsePtr;

// Eight threads evaluate one compiled record against one server. Each thread owns its request and
// makes a new response per round, so the server, its in-memory zone and the record are what they
// share. Wrong outcomes go into an atomic counter that is checked after the threads are joined,
// and the zone's lookup count then shows that no evaluation skipped or repeated the include.
class EvalThreadsTest : public vt::EvalTest {};

TEST_F(EvalThreadsTest, SharedServerAndRecord) {
    Zone("inc.example.org TXT \"v=spf1 ip4:192.0.2.0/26 -all\"\n"
         "example.org MX 10 mx.example.org\n"
         "mx.example.org A 198.51.100.7\n"
         "mx.example.org AAAA 2001:db8::7\n");
    RecordPtr rec = Compile("v=spf1 include:inc.example.org mx exists:%{ir}.%{l}.x -all");
    ASSERT_NE(rec, nullptr);
    const struct {
        const char *client;
        int result;
    } clients[] = {{"192.0.2.9", SPF_RESULT_PASS},
                   {"198.51.100.7", SPF_RESULT_PASS},
                   {"2001:db8::7", SPF_RESULT_PASS},
                   {"203.0.113.1", SPF_RESULT_FAIL}};
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            SPF_request_t *sr = SPF_request_new(server_);
            SPF_request_set_sender(sr, ("t" + std::to_string(t) + "@example.org").c_str());
            for (int i = 0; i < kRounds; ++i) {
                // Starting at t puts threads on different clients in the same round; 200 rounds
                // give each client 50 turns per thread.
                const auto &c = clients[(t + i) % 4];
                if (strchr(c.client, ':') != nullptr)
                    SPF_request_parse_client_ipv6(sr, c.client);
                else
                    SPF_request_parse_client_ipv4(sr, c.client);
                // The record is evaluated directly, not through a query, so the domain under check
                // is set here by hand.
                sr->current_domain = sr->sender_domain;
                ResponsePtr r(SPF_response_create(sr));
                r->exp_record = rec.get();
                SPF_record_evaluate(rec.get(), sr, r.get(), 0);
                if (r->result != c.result || r->header_comment == nullptr) ++wrong;
            }
            SPF_request_free(sr);
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // The include is the first term, so each evaluation asks once: 8 * 200 = 1600.
    EXPECT_EQ(Lookups("inc.example.org", SPF_DNS_RR_TXT), kThreads * kRounds);
}

}  // namespace
