// Captured diagnostics: tests declare the report lines they expect, and any
// line left undeclared at the end of the test fails it.
// Threads: one lock guards the captured lines, so the library may report
// from any thread a test starts; a capture is made and ended on the test's
// own thread, while no other thread reports, since it swaps the
// process-wide hooks.
#ifndef VARDEN_TESTS_SUPPORT_LOG_CAPTURE_H
#define VARDEN_TESTS_SUPPORT_LOG_CAPTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt {

struct LogLine {
    std::string channel;  // "warning", "info" or "debug"
    std::string file;     // empty for unlocated reports
    int line = 0;
    std::string message;
};

// Installs capturing hooks for the warning, information and debug channels
// (the error channel keeps its aborting default: test it with death tests),
// and restores the previous hooks on destruction. Thread-safe.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // All lines captured so far, in order.
    std::vector<LogLine> lines() const;
    // Removes the first line of `channel` whose message contains `part`;
    // false when there is none.
    bool take(const std::string &channel, const std::string &part);
    // Removes every line of `channel` (e.g. debug noise a test ignores).
    void drop(const std::string &channel);
    void clear();
};

// Fixture: every test runs with a LogCapture; lines not taken by the end
// of the test are reported as failures.
class LogCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Expects (and consumes) one captured line.
    void ExpectLog(const std::string &channel, const std::string &part);
    LogCapture &log() { return *capture_; }

  private:
    LogCapture *capture_ = nullptr;
};

}  // namespace vt

#endif
