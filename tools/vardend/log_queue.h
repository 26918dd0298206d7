// vardend log queue: the console lines of a running daemon, written by a
// thread of their own.
//
// What it does: workers and the dispatch loop hand their lines (the echo
// lines on standard output, reports on standard error) to a bounded
// queue; one writer thread writes them in order. A console that nobody
// reads blocks only the writer: once the queue is full, further lines are
// dropped and counted, and no check ever waits for the console.
// Owns: the queued lines and the writer thread; the descriptors stay the
// caller's.
// Trust: line texts may carry a peer's bytes; the caller has made them
// safe to print (the echo lines show the sender as sent, as before).
// Limits: kDaemonLogQueueLines lines and kDaemonLogQueueBytes bytes
// waiting; a line waits up to kDaemonLogGatherMs for others to be written
// with; flush() waits at most the time it is given.
// Errors: a failed write drops that line and counts it.
// Threads: out(), err(), flush() and dropped() may be called from any
// thread at once (one lock guards the queue; the count is atomic); only
// the writer thread writes to the descriptors. The owner constructs and
// destroys the queue while no other thread uses it.
#ifndef VARDEN_TOOLS_VARDEND_LOG_QUEUE_H
#define VARDEN_TOOLS_VARDEND_LOG_QUEUE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace vardend {

class LogQueue {
  public:
    // Lines for `out` and `err` (standard output and error by default).
    LogQueue(int out = 1, int err = 2, size_t max_lines = 0, size_t max_bytes = 0);
    // Writes what is queued, then stops the writer. It waits for a console
    // that blocks, so a daemon that ends calls flush() with a bound instead.
    ~LogQueue();
    LogQueue(const LogQueue &) = delete;
    LogQueue &operator=(const LogQueue &) = delete;

    // Queue one line; `text` without its line end. False when dropped.
    bool out(std::string text);
    bool err(std::string text);
    // Waits until every queued line is written or `wait` has passed; true
    // when the queue ran empty.
    bool flush(std::chrono::milliseconds wait);
    // Lines dropped so far (full queue or failed write).
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    struct Line {
        int fd;
        std::string text;  // with its line end
    };
    bool push(int fd, std::string text);
    void run();

    const int out_fd_, err_fd_;
    const size_t max_lines_, max_bytes_;
    std::mutex mutex_;
    std::condition_variable ready_, empty_;
    std::deque<Line> lines_;
    size_t bytes_ = 0;
    bool writing_ = false;  // the writer holds lines taken off the queue
    bool sleeping_ = false;  // the writer waits for lines: only then is it woken
    bool stopping_ = false;
    std::atomic<uint64_t> dropped_{0};
    std::thread writer_;
};

}  // namespace vardend

#endif
