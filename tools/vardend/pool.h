// vardend worker pool: a fixed number of threads serving queued jobs.
//
// What it does: runs jobs on at most `size` threads at once. The dispatch
// loop asks has_room() before it takes work off a socket, so work beyond
// what the threads can serve stays queued in the kernel (socket buffers
// and listen backlogs) instead of piling up in the daemon. A pool may
// also keep `backlog` jobs waiting for a thread, so that a thread whose
// job ends goes straight on to the next instead of waiting for the
// dispatcher to hand it one.
// Owns: its threads and the jobs not yet run; a job owns what it captures.
// Trust: none needed; jobs come from the daemon itself.
// Limits: at most `size` + `backlog` jobs are queued or running at a time.
// Errors: submit() without room is a caller fault and is refused (false).
// Threads: has_room(), has_idle_thread(), submit() and waiting() may be
// called from any thread (one lock guards the queue); jobs and `on_room`
// run on the pool's threads. The owner constructs and destroys the pool while no other
// thread submits.
#ifndef VARDEN_TOOLS_VARDEND_POOL_H
#define VARDEN_TOOLS_VARDEND_POOL_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vardend {

class WorkerPool {
  public:
    // Starts `size` threads. `on_room` is called (from a worker thread)
    // whenever a job ends while every thread had one, so a waiting
    // dispatcher can wake up; it must be cheap and must not call back into
    // the pool.
    WorkerPool(int size, std::function<void()> on_room, int backlog = 0);
    // Runs the jobs already queued, then joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // True when one more job can be submitted.
    bool has_room() const;
    // True when one more job would start at once, on a thread of its own.
    bool has_idle_thread() const;
    // Queues a job; false (job not taken) when the pool is full.
    bool submit(std::function<void()> job);
    // Its threads.
    int size() const { return size_; }
    // Jobs that wait because every thread has one.
    int waiting() const;

  private:
    void run();

    const int size_;
    const int backlog_;
    const std::function<void()> on_room_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    int taken_ = 0;  // jobs queued or running
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vardend

#endif
