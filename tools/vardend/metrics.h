// vardend metrics: the daemon's counters and their Prometheus text form.
//
// What it does: counts replies by result, the time each request took, the
// connections and workers in use, requests refused, dropped or answered
// unchecked past the waiting deadline, and connections closed by the
// daemon; formats them, with the library's DNS
// counters and the log queue's dropped lines, in the Prometheus text
// exposition format (version 0.0.4): the library's counters of DNS
// lookups by outcome, cache hits and misses and checks that ran out of
// their time budget come from SPF_server_get_stats.
// Owns: its counters. The server and log queue it reads are the caller's.
// Trust: none needed; labels are fixed texts of the daemon and library.
// Limits: kResultLabels distinct result labels; any other text is counted
// under "other".
// Errors: none.
// Threads: every counter is a relaxed atomic, so the loop thread and the
// workers count from any thread without waiting, and format() (on the
// metrics thread) reads each counter once: a scrape taken during load may
// see one counter a little ahead of another.
#ifndef VARDEN_TOOLS_VARDEND_METRICS_H
#define VARDEN_TOOLS_VARDEND_METRICS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <varden/spf_server.h>

namespace vardend {

class LogQueue;

// Why the daemon refused a request without checking it.
enum class Refusal { kDatagramTooLong, kLineTooLong, kConnectionCap, kCount };
// Why a request got no reply.
// kAbandoned: the client left (reset, or a policy connection's end of
// input) before its request was answered.
enum class Drop { kReplyNotSent, kShutdown, kAbandoned, kCount };
// Why the daemon closed a connection.
enum class Closing { kIdleTimeout, kEvicted, kCount };

class Metrics {
  public:
    // The reply's result text ("pass", "unknown", "temperror" ...; a text
    // that lives as long as the process) and the
    // time the request took, from complete request to reply text.
    void count_reply(const char *result, std::chrono::steady_clock::duration took);
    void refused(Refusal why) { add<uint64_t>(refused_[static_cast<size_t>(why)]); }
    void dropped(Drop why, uint64_t n = 1) { add<uint64_t>(dropped_[static_cast<size_t>(why)], n); }
    void closed(Closing why) { add<uint64_t>(closed_[static_cast<size_t>(why)]); }
    // Requests answered with the temporary outcome because they waited
    // past the deadline for a worker.
    void expired(uint64_t n = 1) { add<uint64_t>(expired_, n); }
    void connection_opened() { add<int64_t>(open_connections_); }
    void connection_closed() { open_connections_.fetch_sub(1, std::memory_order_relaxed); }
    void worker_started() { add<int64_t>(busy_workers_); }
    void worker_done() { busy_workers_.fetch_sub(1, std::memory_order_relaxed); }
    int64_t busy_workers() const { return busy_workers_.load(std::memory_order_relaxed); }

    // The whole exposition text, with the library counters summed over
    // `servers` (the daemon's and the policy service's). `log` may be null.
    std::string format(const std::vector<SPF_server_t *> &servers, const LogQueue *log) const;

    static constexpr size_t kResultLabels = 16;
    static constexpr size_t kBuckets = 14;

  private:
    template <class T>
    static void add(std::atomic<T> &counter, T n = 1) {
        counter.fetch_add(n, std::memory_order_relaxed);
    }

    // Result labels are claimed on first use; "other" when all are taken.
    std::array<std::atomic<const char *>, kResultLabels> result_names_{};
    std::array<std::atomic<uint64_t>, kResultLabels> results_{};
    std::atomic<uint64_t> other_results_{0};
    std::array<std::atomic<uint64_t>, kBuckets> buckets_{};  // not cumulative
    std::atomic<uint64_t> duration_us_{0};
    std::atomic<uint64_t> replies_{0};
    std::array<std::atomic<uint64_t>, static_cast<size_t>(Refusal::kCount)> refused_{};
    std::array<std::atomic<uint64_t>, static_cast<size_t>(Drop::kCount)> dropped_{};
    std::array<std::atomic<uint64_t>, static_cast<size_t>(Closing::kCount)> closed_{};
    std::atomic<uint64_t> expired_{0};
    std::atomic<int64_t> open_connections_{0};
    std::atomic<int64_t> busy_workers_{0};
};

}  // namespace vardend

#endif
