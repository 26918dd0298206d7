/*
 * batch_window: several batch lines checked at once, written in order.
 *
 * What it does: see batch_window.h.
 * Owns: the slots and the worker threads.
 * Trust: lines are copied as they are.
 * Limits: `width` slots; a worker is started only when more lines are
 * queued than workers wait, so a short batch starts few threads.
 * Errors: see batch_window.h.
 * Threads: every field below the mutex in batch_window.h is read and
 * written under it. A slot a worker has taken (below next_, not yet
 * done) belongs to that worker, which reads its line unlocked; the reader
 * reuses a slot only after the writer has freed it (moved head_ past
 * it). The writer frees the oldest slot, then writes its
 * output outside the lock: the turn keeps the lines in order.
 */
#include "batch_window.h"

#include <algorithm>
#include <utility>

namespace vardenask {

BatchWindow::BatchWindow(int width, int threads, LineWorkerMaker make_worker, FILE *out, FILE *err)
    : make_worker_(std::move(make_worker)), out_(out), err_(err),
      slots_(static_cast<size_t>(width > 0 ? width : 1)),
      max_workers_(std::min(slots_.size(), static_cast<size_t>(threads > 0 ? threads : 1))) {}

BatchWindow::~BatchWindow() { stop_workers(); }

void BatchWindow::add(std::string_view line) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return tail_ - head_ < slots_.size(); });
    Slot &s = slot(tail_);
    s.line.assign(line.data(), line.size());
    s.output.clear();
    s.status.reset();
    s.done = false;
    ++tail_;
    // More lines waiting than workers waiting: one more worker, up to the
    // most allowed. One that cannot be started leaves the lines to those
    // there are.
    if (tail_ - next_ > static_cast<uint64_t>(idle_) && workers_.size() < max_workers_) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
            if (workers_.empty()) throw;
            max_workers_ = workers_.size();
        }
    }
    work_ready_.notify_one();
}

void BatchWindow::work() {
    CheckOutput capture;
    CaptureReports reports(&capture);
    std::unique_ptr<LineWorker> worker = make_worker_(capture.out(), capture.err());
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        work_ready_.wait(lock, [&] { return next_ < tail_ || ending_; });
        --idle_;
        if (next_ == tail_) return;  // the end, and no line left
        const uint64_t seq = next_++;
        Slot &s = slot(seq);
        lock.unlock();
        std::optional<int> status = worker->run(&s.line[0], s.line.size());
        OutputPieces output = capture.take();
        lock.lock();
        s.output = std::move(output);
        s.status = status;
        s.done = true;
        if (seq == head_) write_done_locked(lock);
    }
}

void BatchWindow::write_done_locked(std::unique_lock<std::mutex> &lock) {
    // The thread writing now looks at the front again before it gives up
    // its turn, so a line done meanwhile is not left behind.
    if (writing_) return;
    writing_ = true;
    bool unflushed = false;
    for (;;) {
        if (head_ < tail_ && slot(head_).done) {
            Slot &s = slot(head_);
            OutputPieces output = std::move(s.output);
            s.output.clear();
            if (s.status) last_status_ = s.status;
            ++head_;
            room_.notify_all();
            lock.unlock();
            replay_output(output, out_, err_);
            unflushed = true;
            lock.lock();
            continue;
        }
        // Held output goes out when no line is left in the window: a
        // program that feeds the batch and waits gets its answers, while a
        // long batch keeps the window full and writes in large blocks.
        if (unflushed && head_ == tail_) {
            lock.unlock();
            fflush(out_);
            unflushed = false;
            lock.lock();
            continue;
        }
        break;
    }
    writing_ = false;
    room_.notify_all();
}

int BatchWindow::finish(int status) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return head_ == tail_ && !writing_; });
    }
    stop_workers();
    fflush(out_);
    return last_status_ ? *last_status_ : status;
}

void BatchWindow::stop_workers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    work_ready_.notify_all();
    for (std::thread &t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
}

}  // namespace vardenask
