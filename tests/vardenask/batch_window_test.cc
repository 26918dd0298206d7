// vardenask's batch window and check output: lines done out of order are
// written in input order, each with its standard output, its standard
// error and the library's reports made while it ran, in the order they
// were made; the status is the last line's; the window holds no more than
// its width.
#include "vardenask/batch_window.h"
#include "vardenask/check_output.h"

#include <gtest/gtest.h>
#include <varden/spf_log.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "support/tool_test_support.h"

namespace {

using vardenask::BatchWindow;
using vardenask::LineWorker;

// The library's reports go through the routing hooks, as in the program.
class WindowTest : public testing::Test {
  protected:
    void SetUp() override {
        saved_[0] = SPF_warning_handler;
        saved_[1] = SPF_debug_handler;
        saved_[2] = SPF_info_handler;
        saved_[3] = SPF_error_handler;
        SPF_warning_handler = SPF_stdio_warning;
        SPF_debug_handler = SPF_stdio_debug;
        SPF_info_handler = SPF_stdio_info;
        vardenask::hold_library_reports(nullptr);
    }
    void TearDown() override {
        SPF_warning_handler = saved_[0];
        SPF_debug_handler = saved_[1];
        SPF_info_handler = saved_[2];
        SPF_error_handler = saved_[3];
    }
    SPF_log_handler_t saved_[4] = {};
};

// A line "<n> <micro-seconds to take>" writes to both streams and reports
// on three channels; "#..." sets no status.
class EchoWorker : public LineWorker {
  public:
    EchoWorker(FILE *out, FILE *err) : out_(out), err_(err) {}
    std::optional<int> run(char *line, size_t length) override {
        if (length > 0 && line[0] == '#') {
            fprintf(out_, "%s\n", line);
            return std::nullopt;
        }
        int n = 0, micros = 0;
        sscanf(line, "%d %d", &n, &micros);
        fprintf(out_, "out %d\n", n);
        SPF_log_debug_at("lookup.cc", n, "debug %d", n);
        std::this_thread::sleep_for(std::chrono::microseconds(micros));
        fprintf(err_, "err %d\n", n);
        SPF_log_info("info %d", n);
        SPF_log_warning("warning %d", n);
        return n;
    }

  private:
    FILE *out_;
    FILE *err_;
};

// What one line writes, as the library's stdio hooks and the worker write it.
std::string echo_of(int n) {
    char location[64];
    snprintf(location, sizeof location, "lookup.cc:%d", n);
    char debug[128];
    snprintf(debug, sizeof debug, "%-20s Debug: debug %d\n", location, n);
    return "out " + std::to_string(n) + "\n" + debug + "err " + std::to_string(n) + "\ninfo " +
           std::to_string(n) + "\nWarning: warning " + std::to_string(n) + "\n";
}

TEST_F(WindowTest, OutputInInputOrderWithEveryStream) {
    // Widths with a thread per slot, and a wide window with few threads.
    const std::pair<int, int> shapes[] = {{1, 1}, {7, 7}, {64, 64}, {64, 3}};
    for (const auto &[width, threads] : shapes) {
        vt::MemStream joined;  // both streams in one file, as with 2>&1
        BatchWindow window(
            width, threads,
            [](FILE *out, FILE *err) { return std::unique_ptr<LineWorker>(new EchoWorker(out, err)); },
            joined.file(), joined.file());
        std::string want;
        for (int n = 1; n <= 300; ++n) {
            // Later lines are quicker, so they are done first.
            const int micros = (n % 13) * 300;
            window.add(std::to_string(n) + " " + std::to_string(micros));
            want += echo_of(n);
            if (n % 50 == 0) {
                window.add("# comment " + std::to_string(n));
                want += "# comment " + std::to_string(n) + "\n";
            }
        }
        EXPECT_EQ(window.finish(-1), 300) << "the last line's status, width " << width << "/" << threads;
        EXPECT_EQ(joined.text(), want) << "width " << width << "/" << threads;
    }
}

TEST_F(WindowTest, StatusOfTheLastLineThatSetsOne) {
    auto make = [](FILE *out, FILE *err) { return std::unique_ptr<LineWorker>(new EchoWorker(out, err)); };
    vt::MemStream out, err;
    {
        BatchWindow window(4, 4, make, out.file(), err.file());
        EXPECT_EQ(window.finish(255), 255) << "no line: the status given";
    }
    {
        BatchWindow window(4, 4, make, out.file(), err.file());
        window.add("# only comments");
        EXPECT_EQ(window.finish(0), 0);
    }
    {
        BatchWindow window(4, 4, make, out.file(), err.file());
        window.add("5 2000");
        window.add("3 0");
        window.add("# then a comment");
        EXPECT_EQ(window.finish(255), 3);
    }
}

// Line 0 waits at a gate; the lines behind it are done but not written,
// and the reader waits once `width` lines are in the window.
class GatedWorker : public LineWorker {
  public:
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        std::atomic<int> done{0};
    };
    GatedWorker(Gate *gate, FILE *out) : gate_(gate), out_(out) {}
    std::optional<int> run(char *line, size_t) override {
        if (line[0] == '0') {
            std::unique_lock<std::mutex> lock(gate_->m);
            gate_->cv.wait(lock, [&] { return gate_->open; });
        }
        fprintf(out_, "%s\n", line);
        ++gate_->done;
        return 1;
    }

  private:
    Gate *gate_;
    FILE *out_;
};

TEST_F(WindowTest, HoldsNoMoreLinesThanItsWidth) {
    constexpr int kWidth = 5;
    GatedWorker::Gate gate;
    vt::MemStream out, err;
    BatchWindow window(
        kWidth, kWidth, [&](FILE *o, FILE *) { return std::unique_ptr<LineWorker>(new GatedWorker(&gate, o)); },
        out.file(), err.file());
    std::atomic<int> added{0};
    std::thread reader([&] {
        for (int n = 0; n < 3 * kWidth; ++n) {
            window.add(std::to_string(n));
            ++added;
        }
    });
    // The lines behind the gate finish; then the reader must stay blocked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gate.done < kWidth - 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(gate.done, kWidth - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(added, kWidth) << "lines taken while the first one waits";
    EXPECT_EQ(gate.done, kWidth - 1);
    {
        std::lock_guard<std::mutex> lock(gate.m);
        EXPECT_EQ(out.text(), "") << "nothing written before the first line";
        gate.open = true;
    }
    gate.cv.notify_all();
    reader.join();
    EXPECT_EQ(window.finish(0), 1);
    std::string want;
    for (int n = 0; n < 3 * kWidth; ++n) want += std::to_string(n) + "\n";
    EXPECT_EQ(out.text(), want);
}

}  // namespace
