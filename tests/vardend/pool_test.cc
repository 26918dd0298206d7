// The daemon's worker pool: bounded concurrency, refusal when full, and
// the wake-up call when room appears again.
#include "pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace {

// A gate the jobs wait at until the test opens it.
class Gate {
  public:
    void wait() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Jobs that wait at a gate, counted: how many run now, the most that ran
// at once, and how many ended.
struct GatedJobs {
    Gate gate;
    std::atomic<int> running{0}, peak{0}, finished{0};
    std::function<void()> job() {
        return [this] {
            int now = ++running;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            gate.wait();
            --running;
            ++finished;
        };
    }
};

TEST(WorkerPool, BoundsJobsAndWakesWhenRoomAppears) {
    constexpr int kSize = 3;
    GatedJobs jobs;
    std::atomic<int> wakeups{0};
    {
        vardend::WorkerPool pool(kSize, [&] { ++wakeups; });
        auto job = jobs.job();
        for (int i = 0; i < kSize; ++i) {
            ASSERT_TRUE(pool.has_room());
            ASSERT_TRUE(pool.submit(job));
        }
        EXPECT_FALSE(pool.has_room());
        EXPECT_FALSE(pool.submit(job));  // refused, not queued
        jobs.gate.open();
        // Room comes back; keep submitting until twice the size has run.
        int submitted = kSize;
        while (submitted < 2 * kSize) {
            if (pool.has_room() && pool.submit(job)) ++submitted;
            else std::this_thread::yield();
        }
    }  // destruction runs what is queued and joins
    EXPECT_EQ(jobs.finished.load(), 2 * kSize);
    EXPECT_LE(jobs.peak.load(), kSize);
    EXPECT_GE(wakeups.load(), 1);
}

// A backlog lets jobs wait for a thread; no more of them run at once, and
// the waiting ones are counted until a thread takes them.
TEST(WorkerPool, BacklogWaitsForAThread) {
    constexpr int kSize = 2, kBacklog = 2;
    GatedJobs jobs;
    {
        vardend::WorkerPool pool(kSize, nullptr, kBacklog);
        auto job = jobs.job();
        EXPECT_EQ(pool.waiting(), 0);
        for (int i = 0; i < kSize + kBacklog; ++i) ASSERT_TRUE(pool.submit(job)) << i;
        EXPECT_FALSE(pool.has_room());
        EXPECT_FALSE(pool.submit(job));
        EXPECT_EQ(pool.waiting(), kBacklog);
        jobs.gate.open();
        while (pool.waiting() > 0) std::this_thread::yield();
    }
    EXPECT_EQ(jobs.finished.load(), kSize + kBacklog);
    EXPECT_LE(jobs.peak.load(), kSize);
}

TEST(WorkerPool, DestructionRunsQueuedJobs) {
    std::atomic<int> finished{0};
    {
        vardend::WorkerPool pool(2, nullptr);
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.submit([&] { ++finished; }));
    }
    EXPECT_EQ(finished.load(), 2);
}

}  // namespace
