// vardend log queue: see log_queue.h for the contract.
#include "log_queue.h"

#include <pthread.h>

#include <vector>

#include "daemon_limits.h"
#include "tool_write.h"

namespace vardend {

LogQueue::LogQueue(int out, int err, size_t max_lines, size_t max_bytes)
    : out_fd_(out),
      err_fd_(err),
      max_lines_(max_lines != 0 ? max_lines : varden::kDaemonLogQueueLines),
      max_bytes_(max_bytes != 0 ? max_bytes : varden::kDaemonLogQueueBytes) {
    writer_ = std::thread([this] { run(); });
}

LogQueue::~LogQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    writer_.join();
}

bool LogQueue::out(std::string text) { return push(out_fd_, std::move(text)); }
bool LogQueue::err(std::string text) { return push(err_fd_, std::move(text)); }

bool LogQueue::push(int fd, std::string text) {
    text += '\n';
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lines_.size() >= max_lines_ || max_bytes_ - bytes_ < text.size()) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        bytes_ += text.size();
        lines_.push_back(Line{fd, std::move(text)});
        // A writer that is writing takes this line with its next batch:
        // waking it for every line would cost every check a system call.
        wake = sleeping_;
        sleeping_ = false;
    }
    if (wake) ready_.notify_one();
    return true;
}

bool LogQueue::flush(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return empty_.wait_for(lock, wait, [this] { return lines_.empty() && !writing_; });
}

// The writer: takes everything queued, writes it with the lock released,
// so producers only ever wait for the queue's lock.
void LogQueue::run() {
    pthread_setname_np(pthread_self(), "vardend-log");
    std::vector<Line> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            writing_ = false;
            if (lines_.empty()) empty_.notify_all();
            sleeping_ = true;
            ready_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
            sleeping_ = false;
            if (lines_.empty()) return;
            // Let more lines gather: one wake-up and one write for many
            // lines, not two thread switches for every line of a check.
            if (!stopping_) {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(varden::kDaemonLogGatherMs));
                lock.lock();
            }
            batch.assign(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
            lines_.clear();
            bytes_ = 0;
            writing_ = true;
        }
        // Lines for one descriptor go out in one write where they can.
        std::string run_text;
        int run_fd = -1;
        uint64_t run_lines = 0;
        auto write_run = [&] {
            if (run_lines != 0 && !varden_tool::write_all(run_fd, run_text))
                dropped_.fetch_add(run_lines, std::memory_order_relaxed);
            run_text.clear();
            run_lines = 0;
        };
        for (auto &line : batch) {
            if (line.fd != run_fd) write_run();
            run_fd = line.fd;
            run_text += line.text;
            ++run_lines;
        }
        write_run();
        batch.clear();
    }
}

}  // namespace vardend
