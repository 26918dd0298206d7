// The policy decider shared by the daemon's workers: threads asking about
// their messages at once still give each message one check and one
// header (Postfix asks about one message's recipients one after another,
// so only the messages run side by side).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "policy_decision.h"

namespace {

// Stands in for the real checker with fixed answers, so no DNS is needed and the outcome depends
// on the decider alone. Only the MAIL FROM check is counted.
class CountingChecker : public vardend::SpfChecker {
  public:
    vardend::SpfOutcome check_helo(const std::string &, const std::string &) override {
        vardend::SpfOutcome o;
        o.checked = true;
        o.result = "none";
        return o;
    }
    vardend::SpfOutcome check_mail_from(const std::string &, const std::string &,
                                        const std::string &sender) override {
        // Atomic because the decider may call this from several threads at once; a plain int could
        // lose increments and hide a repeated check.
        ++checks;
        vardend::SpfOutcome o;
        o.checked = true;
        o.result = "pass";
        o.received_spf = "Received-SPF: pass " + sender;
        return o;
    }
    std::atomic<int> checks{0};
};

TEST(PolicyThreads, OneHeaderPerMessageUnderConcurrency) {
    CountingChecker checker;
    // The decider uses the checker by reference, and both are declared before the threads so that
    // they outlive them.
    vardend::PolicyDecider decider(vardend::PolicySettings::defaults(), checker, 1024,
                                   std::chrono::seconds(60));
    constexpr int kThreads = 8, kMessages = 50, kRecipients = 4;
    std::mutex m;
    std::map<std::string, int> headers;  // instance -> PREPEND answers
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs; the
        // rest is shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kMessages; ++i) {
                for (int r = 0; r < kRecipients; ++r) {
                    // Gives each thread its own range of numbers: thread 2 has 100 to 149, thread
                    // 7 ends at 399.
                    int message = t * kMessages + i;
                    vardend::PolicyRequest q;
                    q.request = "smtpd_access_policy";
                    q.protocol_state = "RCPT";
                    q.client_address = "192.0.2.1";
                    q.helo_name = "h.example";
                    q.sender = "a@b.example";
                    q.instance = std::to_string(message);
                    // The decision is made before the lock is taken, so calls from different
                    // threads can overlap; the mutex guards only the map.
                    std::string action = decider.decide(q).action;
                    std::lock_guard<std::mutex> lock(m);
                    // Adding 0 still creates the entry, so a message that never got a header shows
                    // up below with a count of 0 instead of being absent.
                    headers[*q.instance] += action.rfind("PREPEND ", 0) == 0 ? 1 : 0;
                }
            }
        });
    }
    for (auto &t : threads) t.join();
    ASSERT_EQ(headers.size(), static_cast<size_t>(kThreads * kMessages));
    for (const auto &[instance, n] : headers) EXPECT_EQ(n, 1) << instance;
    // 1600 decisions for 400 messages must cost 400 checks, one for the four recipients of each.
    EXPECT_EQ(checker.checks.load(), kThreads * kMessages);
}

}  // namespace
