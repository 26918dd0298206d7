// Capturing report hooks shared by all tests.
#include "support/log_capture.h"

#include <varden/spf_log.h>

#include <mutex>

namespace vt {
namespace {

// Collects the library's warning, info and debug reports in one process-wide list that tests can
// query. The hooks are plain function pointers with no context argument, so the lines and the
// saved hooks are globals, guarded by this mutex. A LogCapture swaps the hooks in and puts the old
// ones back, and the fixture turns lines left at teardown into failures. There is one slot for
// each saved hook, so only one capture may exist at a time.
std::mutex g_mutex;
std::vector<LogLine> g_lines;
SPF_log_handler_t g_saved_warning, g_saved_info, g_saved_debug;

// Copies the text, so the caller's strings need not outlive the call. A null file or message
// becomes an empty string.
void record(const char *channel, const char *file, int line, const char *message) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back({channel, file ? file : "", line, message ? message : ""});
}
void on_warning(const char *f, int l, const char *m) { record("warning", f, l, m); }
void on_info(const char *f, int l, const char *m) { record("info", f, l, m); }
void on_debug(const char *f, int l, const char *m) { record("debug", f, l, m); }

}  // namespace

LogCapture::LogCapture() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
    g_saved_warning = SPF_warning_handler;
    g_saved_info = SPF_info_handler;
    g_saved_debug = SPF_debug_handler;
    SPF_warning_handler = on_warning;
    SPF_info_handler = on_info;
    SPF_debug_handler = on_debug;
}

LogCapture::~LogCapture() {
    std::lock_guard<std::mutex> lock(g_mutex);
    SPF_warning_handler = g_saved_warning;
    SPF_info_handler = g_saved_info;
    SPF_debug_handler = g_saved_debug;
    g_lines.clear();
}

// Returns a copy, so callers can loop over it without holding the lock.
std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

bool LogCapture::take(const std::string &channel, const std::string &part) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_lines.begin(); it != g_lines.end(); ++it) {
        if (it->channel == channel && it->message.find(part) != std::string::npos) {
            // Erasing invalidates the iterator, so the function returns at once.
            g_lines.erase(it);
            return true;
        }
    }
    return false;
}

void LogCapture::drop(const std::string &channel) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<LogLine> kept;
    for (auto &l : g_lines)
        if (l.channel != channel) kept.push_back(l);
    g_lines.swap(kept);
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

void LogCaptureTest::SetUp() { capture_ = new LogCapture(); }

void LogCaptureTest::TearDown() {
    // Must run before the delete below, because the destructor empties the list.
    for (const auto &l : capture_->lines())
        ADD_FAILURE() << "undeclared " << l.channel << " line from " << l.file << ":" << l.line
                      << ": " << l.message;
    delete capture_;
    capture_ = nullptr;
}

// Matches a substring anywhere in the list, so the order of lines is not checked.
void LogCaptureTest::ExpectLog(const std::string &channel, const std::string &part) {
    EXPECT_TRUE(capture_->take(channel, part)) << "expected " << channel << " line containing '"
                                               << part << "'";
}

}  // namespace vt
