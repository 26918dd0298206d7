/*
 * batch_window: the lines of a batch checked several at once, their
 * output written in input order.
 *
 * What it does: a reorder window of `width` slots. The reader adds each
 * line; worker threads (started as lines come, at most `threads`) take the
 * lines in input order, each running one line's work with its output
 * going into a CheckOutput of its own; the output of the oldest line is
 * written as soon as that line is done, followed by every later line
 * already done. So at most `width` lines are being checked or waiting to
 * be written, and the reader waits while the window is full: a batch of
 * any size, read from a file or a pipe, takes no more memory than `width`
 * lines and their outputs.
 * Owns: the workers (joined by finish or the destructor), each with its
 * CheckOutput and its LineWorker; the slots with their line copies and
 * outputs.
 * Trust: lines are bytes from the batch input, at most the framer's line
 * length each; what they mean is the LineWorker's business.
 * Limits: `width` slots and at most `threads` threads (no more than
 * `width`), as the caller gives (vardenask takes 1 to kMaxConcurrency,
 * options.h, and fits the threads to its open-file limit).
 * Errors: a thread that cannot be started leaves the window with the
 * workers it has; when it has none, std::system_error is thrown on the
 * reader's thread. An exception out of a line's work ends the process,
 * as it would with one line at a time.
 * Threads: the reader calls add and finish; the window's state is
 * guarded by one mutex. One thread at a time writes output (the
 * `writing_` turn), whichever thread finished the oldest line; the real
 * streams are touched only in that turn, and flushed when no line is
 * left in the window.
 */
#ifndef VARDEN_TOOLS_VARDENASK_BATCH_WINDOW_H
#define VARDEN_TOOLS_VARDENASK_BATCH_WINDOW_H

#include <stdint.h>
#include <stdio.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "check_output.h"

namespace vardenask {

// The work of one line on one worker thread.
class LineWorker {
public:
    virtual ~LineWorker() = default;
    // Runs the line (NUL-terminated at line[length], writable), writing
    // its output to the streams the worker was made with; returns the
    // status the line sets, or nothing for a line that sets none.
    virtual std::optional<int> run(char *line, size_t length) = 0;
};

// Makes the worker of one thread, writing to `out` and `err`.
using LineWorkerMaker = std::function<std::unique_ptr<LineWorker>(FILE *out, FILE *err)>;

class BatchWindow {
public:
    // Output goes to out and err; `width` and `threads` are at least 1.
    BatchWindow(int width, int threads, LineWorkerMaker make_worker, FILE *out, FILE *err);
    ~BatchWindow();
    BatchWindow(const BatchWindow &) = delete;
    BatchWindow &operator=(const BatchWindow &) = delete;

    // Queues a line (copied); waits while `width` lines are in the window.
    void add(std::string_view line);
    // Waits until every line is written and ends the workers; returns the
    // status of the last line that set one, else `status`.
    int finish(int status);

private:
    // Where a slot stands follows from the sequence numbers below (free
    // before head_, taken by a worker before next_, queued before tail_);
    // `done` alone is its own: its worker has finished the line.
    struct Slot {
        bool done = false;
        std::string line;
        OutputPieces output;
        std::optional<int> status;
    };

    Slot &slot(uint64_t seq) { return slots_[seq % slots_.size()]; }
    void work();
    // Writes the done lines at the front of the window, when no other
    // thread is writing; called with the lock held (and left held).
    void write_done_locked(std::unique_lock<std::mutex> &lock);
    void stop_workers();

    const LineWorkerMaker make_worker_;
    FILE *const out_;
    FILE *const err_;
    std::vector<Slot> slots_;
    size_t max_workers_;
    std::mutex mutex_;
    std::condition_variable work_ready_;  // a queued line, or the end
    std::condition_variable room_;        // a slot written, or the window empty
    // Sequence numbers: head_ is the oldest line not yet written, next_ the
    // next one for a worker, tail_ the next one the reader adds.
    uint64_t head_ = 0, next_ = 0, tail_ = 0;
    bool writing_ = false;
    bool ending_ = false;
    int idle_ = 0;  // workers waiting for a line
    std::optional<int> last_status_;
    std::vector<std::thread> workers_;
};

}  // namespace vardenask

#endif /* VARDEN_TOOLS_VARDENASK_BATCH_WINDOW_H */
