// vardend worker pool: see pool.h for the contract.
#include "pool.h"

namespace vardend {

// A size below 1 becomes one thread and a negative backlog becomes 0. Threads start in the body,
// after every member they use is constructed.
WorkerPool::WorkerPool(int size, std::function<void()> on_room, int backlog)
    : size_(size < 1 ? 1 : size), backlog_(backlog < 0 ? 0 : backlog), on_room_(std::move(on_room)) {
    threads_.reserve(static_cast<size_t>(size_));
    for (int i = 0; i < size_; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    {
        // Set under the mutex so that a worker between testing its wait condition and sleeping
        // cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto &t : threads_) t.join();
}

bool WorkerPool::has_room() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_ < size_ + backlog_;
}

bool WorkerPool::has_idle_thread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_ < size_;
}

int WorkerPool::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // With 4 threads and 5 jobs taken, 1 is waiting.
    return taken_ > size_ ? taken_ - size_ : 0;
}

bool WorkerPool::submit(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (taken_ >= size_ + backlog_) return false;
        // The slot is taken at queueing and returned by run after the job ends, so taken_ covers
        // running jobs too.
        ++taken_;
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
}

// One worker thread: take a job, run it, give its slot back.
void WorkerPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping, nothing left
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        job = nullptr;  // release what the job captured before the slot
        // Every thread had a job: a dispatcher that hands out work only to
        // idle threads (has_idle_thread) waits for this one as much as one
        // that waits for room in the backlog.
        bool was_busy;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            was_busy = taken_ >= size_;
            --taken_;
        }
        if (was_busy && on_room_) on_room_();
    }
}

}  // namespace vardend
