// The connection loop, driven for real over socketpairs with a line
// protocol of the test's own: each line is a request whose reply is the
// line itself. The loop runs on a thread of its own with a real worker
// pool; the test writes and reads the other end of each connection and
// watches what the protocol saw (which thread fed which bytes, which
// requests ran). Every wait has a generous deadline, so a fault fails the
// test instead of hanging it; nothing is timed.
#include "connections.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dns/spf_dns_budget.h"
#include "log_queue.h"
#include "metrics.h"
#include "pool.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(30);
constexpr size_t kBigReply = 20000;  // bytes of the reply to a "big..." request

// Whether this thread's lookups are called off: the budget counts as
// spent, so the next lookup would be refused.
bool called_off() { return varden::dns_budget_left_ms() == 0; }

// What the protocol saw, shared by every session of one handler. A
// request starting with "hold" waits in its work until the gate opens;
// one starting with "lookup" stands for a check that asks DNS again and
// again until its client is gone (the budget counts as spent): it runs as
// "lookup:called-off", or "lookup:never" when nobody called it off.
class Record {
  public:
    struct Feed {
        std::string bytes;
        std::thread::id thread;
    };

    void fed(std::string_view bytes) {
        std::lock_guard<std::mutex> lock(m_);
        feeds_.push_back({std::string(bytes), std::this_thread::get_id()});
        fed_bytes_ += bytes.size();
        cv_.notify_all();
    }
    vardend::StreamWork work(std::string line) {
        return [this, line = std::move(line)] { return run(line); };
    }
    void open_gate() {
        std::lock_guard<std::mutex> lock(m_);
        gate_open_ = true;
        cv_.notify_all();
    }
    void close_gate() {
        std::lock_guard<std::mutex> lock(m_);
        gate_open_ = false;
    }
    // Waits until `done` holds (called under the lock); false at the deadline.
    bool wait(const std::function<bool()> &done) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_until(lock, Clock::now() + kDeadline, done);
    }
    size_t fed_bytes() {
        std::lock_guard<std::mutex> lock(m_);
        return fed_bytes_;
    }
    bool wait_fed(size_t bytes) {
        return wait([&] { return fed_bytes_ >= bytes; });
    }
    bool wait_holding(int n) {
        return wait([&] { return holding_ >= n; });
    }
    std::vector<std::string> ran() {
        std::lock_guard<std::mutex> lock(m_);
        return ran_;
    }
    // The thread that fed the bytes of `text` (the first feed holding it).
    std::optional<std::thread::id> feeder_of(const std::string &text) {
        std::lock_guard<std::mutex> lock(m_);
        for (const auto &f : feeds_)
            if (f.bytes.find(text) != std::string::npos) return f.thread;
        return std::nullopt;
    }

  private:
    std::string run(const std::string &line) {
        if (line.rfind("lookup", 0) == 0) {
            {
                std::lock_guard<std::mutex> lock(m_);
                ++holding_;
                cv_.notify_all();
            }
            const auto deadline = Clock::now() + kDeadline;
            while (!called_off() && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard<std::mutex> lock(m_);
            ran_.push_back(called_off() ? "lookup:called-off" : "lookup:never");
            cv_.notify_all();
            return line + "\n";
        }
        std::unique_lock<std::mutex> lock(m_);
        if (line.rfind("hold", 0) == 0) {
            ++holding_;
            cv_.notify_all();
            cv_.wait(lock, [this] { return gate_open_; });
        }
        ran_.push_back(line);
        cv_.notify_all();
        if (line.rfind("big", 0) == 0) return line + " " + std::string(kBigReply, 'x') + "\n";
        return line + "\n";
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Feed> feeds_;
    size_t fed_bytes_ = 0;
    std::vector<std::string> ran_;  // requests whose work ran, in order
    int holding_ = 0;
    bool gate_open_ = true;
};

// A line ends at LF; end of input completes a last line without one.
// A session that does not answer after the end (as the policy service)
// drops the requests of a peer that closed; one with an expired reply
// answers with it a request that waited too long.
class LineSession : public vardend::StreamSession {
  public:
    LineSession(Record &record, bool answers_after_end, std::string expired)
        : record_(record), answers_after_end_(answers_after_end), expired_(std::move(expired)) {}
    void feed(std::string_view bytes, std::vector<vardend::StreamWork> &done) override {
        record_.fed(bytes);
        for (char ch : bytes) {
            if (ch != '\n') {
                line_ += ch;
                continue;
            }
            done.push_back(record_.work(std::move(line_)));
            line_.clear();
        }
    }
    void finish(std::vector<vardend::StreamWork> &done) override {
        if (!line_.empty()) done.push_back(record_.work(std::move(line_)));
    }
    bool answers_after_end() const override { return answers_after_end_; }
    std::string expired_reply() const override { return expired_; }

  private:
    Record &record_;
    const bool answers_after_end_;
    const std::string expired_;
    std::string line_;
};

class LineHandler : public vardend::StreamHandler {
  public:
    std::unique_ptr<vardend::StreamSession> open_session() override {
        return std::make_unique<LineSession>(record, answers_after_end, expired);
    }
    Record record;
    bool answers_after_end = true;
    std::string expired;  // the sessions' expired reply (none: they wait)
};

// The test's end of one connection (blocking).
class Peer {
  public:
    explicit Peer(int fd) : fd_(fd) {}
    Peer(Peer &&other) noexcept : fd_(other.fd_), buf_(std::move(other.buf_)), eof_(other.eof_) { other.fd_ = -1; }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    ~Peer() {
        if (fd_ >= 0) close(fd_);
    }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    void shut_write() { shutdown(fd_, SHUT_WR); }
    // The next `n` reply lines without their LF; fewer when the connection
    // ends or the deadline passes first.
    std::vector<std::string> lines(size_t n) {
        std::vector<std::string> got;
        const auto deadline = Clock::now() + kDeadline;
        while (got.size() < n) {
            size_t end = buf_.find('\n');
            if (end != std::string::npos) {
                got.push_back(buf_.substr(0, end));
                buf_.erase(0, end + 1);
            } else if (!fill(deadline)) {
                break;
            }
        }
        return got;
    }
    std::string line() {
        auto got = lines(1);
        return got.empty() ? "(none)" : got[0];
    }
    // What comes before the loop closes its end; nothing when the
    // connection stays open past the deadline.
    std::optional<std::string> rest_until_closed() {
        const auto deadline = Clock::now() + kDeadline;
        while (fill(deadline)) {
        }
        if (!eof_) return std::nullopt;
        return std::exchange(buf_, std::string());
    }

  private:
    // Reads what comes; false at end of input or at the deadline.
    bool fill(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
        char chunk[65536];
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = n == 0 || errno == ECONNRESET;
            return false;
        }
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    std::string buf_;
    bool eof_ = false;
};

// The loop on its own thread, with a pool of `threads` workers and
// `backlog` jobs waiting for them, as the daemon has.
class Rig {
  public:
    explicit Rig(vardend::LoopSettings settings, int threads = 2, int backlog = 2) {
        pool_ = std::make_unique<vardend::WorkerPool>(threads, [this] { loop_->wake(); }, backlog);
        loop_ = std::make_unique<vardend::EventLoop>(settings, *pool_, metrics, log_);
        EXPECT_TRUE(loop_->ok());
        thread_ = std::thread([this] {
            loop_->run();
            std::lock_guard<std::mutex> lock(m_);
            ended_ = true;
            cv_.notify_all();
        });
        loop_thread_ = thread_.get_id();
    }
    ~Rig() {
        handler.record.open_gate();  // a test that failed may have left it shut
        EXPECT_TRUE(stop());
        // The workers first: the last of them may still ring the loop.
        pool_.reset();
        loop_.reset();
    }

    // A new connection; `first` is sent before the loop has it.
    Peer connect(std::string_view first = {}) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        Peer peer(pair[1]);
        EXPECT_TRUE(peer.send(first));
        loop_->add_connection(pair[0], handler);
        return peer;
    }
    // Like connect(), with a send buffer of `bytes` on the loop's end.
    Peer connect_with_send_buffer(int bytes) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        EXPECT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);
        loop_->add_connection(pair[0], handler);
        return Peer(pair[1]);
    }
    void request_stop() { loop_->request_stop(); }
    // Asks for a stop; true when the loop has ended before the deadline.
    bool stop() {
        if (!thread_.joinable()) return true;
        loop_->request_stop();
        bool ended;
        {
            std::unique_lock<std::mutex> lock(m_);
            ended = cv_.wait_until(lock, Clock::now() + kDeadline, [this] { return ended_; });
        }
        thread_.join();
        return ended;
    }
    bool on_loop_thread(std::optional<std::thread::id> id) const { return id && *id == loop_thread_; }
    bool on_worker_thread(std::optional<std::thread::id> id) const { return id && *id != loop_thread_; }
    bool pool_full() const { return !pool_->has_room(); }
    // Asks `name`1, `name`2 ... in turn on `peer` until a request is read
    // by a worker waiting on the connection: the third as a rule, later
    // when a job still waited in the pool for a thread as the worker was
    // done (it does not wait then). False when a reply is wrong or twenty
    // requests pass.
    bool ask_until_a_worker_waits(Peer &peer, const std::string &name) {
        for (int i = 1; i <= 20; ++i) {
            const std::string request = name + std::to_string(i);
            if (!peer.send(request + "\n") || peer.line() != request) return false;
            if (on_worker_thread(handler.record.feeder_of(request + "\n"))) return true;
        }
        return false;
    }
    // A counter of the metrics text, by its whole sample name.
    uint64_t counter(const std::string &sample) const {
        std::string text = metrics.format({}, nullptr);
        size_t at = text.find("\n" + sample + " ");
        if (at == std::string::npos) return ~uint64_t{0};
        return std::stoull(text.substr(at + sample.size() + 2));
    }

    LineHandler handler;
    vardend::Metrics metrics;

  private:
    vardend::LogQueue log_;
    std::unique_ptr<vardend::WorkerPool> pool_;
    std::unique_ptr<vardend::EventLoop> loop_;
    std::thread thread_;
    std::thread::id loop_thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool ended_ = false;
};

// Waits until `sample` reaches `n`; false at the deadline.
bool wait_counter(const Rig &rig, const std::string &sample, uint64_t n) {
    const auto deadline = Clock::now() + kDeadline;
    while (rig.counter(sample) < n && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return rig.counter(sample) >= n;
}

vardend::LoopSettings settings(int max_connections = 64, int linger_ms = 0) {
    vardend::LoopSettings s;
    s.max_connections = max_connections;
    s.idle_timeout_seconds = 0;
    s.grace_ms = 120000;  // a stop that ends early did not wait for it
    s.linger_ms = linger_ms;
    return s;
}

// A request may arrive in any pieces: it is one request once its line
// ends, and a last line cut off by the end of input still counts.
TEST(EventLoop, RequestsSplitAcrossWritesAreAnsweredWhole) {
    Rig rig(settings());
    Peer peer = rig.connect();
    const std::string longer = "long" + std::string(3 * varden::kDaemonReadChunk, 'y');
    const std::vector<std::string> pieces = {
        "hel", "lo\nwor", "ld\n", "a", "b", "c\n", longer.substr(0, 5000), longer.substr(5000) + "\n", "last"};
    size_t written = 0;
    for (const auto &piece : pieces) {
        ASSERT_TRUE(peer.send(piece));
        written += piece.size();
        // The loop has taken this piece before the next one is sent.
        ASSERT_TRUE(rig.handler.record.wait_fed(written)) << "piece " << piece.substr(0, 10);
    }
    peer.shut_write();
    EXPECT_EQ(peer.lines(5), (std::vector<std::string>{"hello", "world", "abc", longer, "last"}));
    EXPECT_EQ(peer.rest_until_closed(), std::string());
    EXPECT_EQ(rig.handler.record.ran().size(), 5u);
}

// Requests sent all at once, on several connections together, come back
// on their own connection in the order they were asked, even when the
// replies are larger than the socket buffers and the peer reads them late.
TEST(EventLoop, RepliesComeInRequestOrderPerConnection) {
    Rig rig(settings(), 4, 4);
    constexpr int kConnections = 8;
    constexpr int kRequests = 300;
    std::vector<Peer> peers;
    std::vector<std::vector<std::string>> want(kConnections);
    for (int c = 0; c < kConnections; ++c) {
        peers.push_back(rig.connect());
        std::string all;
        for (int i = 0; i < kRequests; ++i) {
            // Long enough that a connection's requests take several turns.
            want[c].push_back("c" + std::to_string(c) + "-" + std::to_string(i) + std::string(60, '.'));
            all += want[c].back() + "\n";
        }
        ASSERT_TRUE(peers.back().send(all));
    }
    for (int c = 0; c < kConnections; ++c) EXPECT_EQ(peers[c].lines(kRequests), want[c]) << "connection " << c;

    // Far more reply bytes than the loop keeps unsent, and a small send
    // buffer: reading pauses until the peer reads.
    Peer slow = rig.connect_with_send_buffer(4096);
    std::string all;
    std::vector<std::string> big;
    for (int i = 0; i < 100; ++i) {
        big.push_back("big" + std::to_string(i) + " " + std::string(kBigReply, 'x'));
        all += "big" + std::to_string(i) + "\n";
    }
    ASSERT_TRUE(slow.send(all));
    EXPECT_EQ(slow.lines(big.size()), big);
    EXPECT_EQ(rig.handler.record.ran().size(), static_cast<size_t>(kConnections * kRequests) + big.size());
}

// A peer asking in turn keeps its worker once it has asked twice: the
// worker reads the third request itself. Half a request sends the
// connection back to the loop, which reads the rest.
TEST(EventLoop, AWorkerServesAPeerAskingInTurnAndHandsItBack) {
    Rig rig(settings(64, 60000));
    Record &record = rig.handler.record;
    Peer peer = rig.connect();
    EXPECT_TRUE(rig.ask_until_a_worker_waits(peer, "r"));
    EXPECT_TRUE(rig.on_loop_thread(record.feeder_of("r1")));
    EXPECT_TRUE(rig.on_loop_thread(record.feeder_of("r2")));
    EXPECT_TRUE(rig.on_worker_thread(record.feeder_of("r3\n")));  // two threads: no job waits for one

    const size_t fed = record.fed_bytes();
    ASSERT_TRUE(peer.send("par"));
    ASSERT_TRUE(record.wait_fed(fed + 3));  // the worker has read it, and gives the connection back
    ASSERT_TRUE(peer.send("t\n"));
    EXPECT_EQ(peer.line(), "part");
    EXPECT_TRUE(rig.on_worker_thread(record.feeder_of("par")));
    EXPECT_TRUE(rig.on_loop_thread(record.feeder_of("t\n")));

    // The peer leaves: the worker waiting on it hands it back to be closed.
    peer.shut_write();
    EXPECT_EQ(peer.rest_until_closed(), std::string());
    EXPECT_EQ(record.ran().back(), "part");
}

// A worker waiting on one connection makes way as soon as another needs
// it: with a single worker, a second connection is answered long before
// the wait would end.
TEST(EventLoop, AWaitingWorkerMakesWayForAnotherConnection) {
    Rig rig(settings(64, 600000), 1, 1);
    Peer first = rig.connect();
    ASSERT_TRUE(rig.ask_until_a_worker_waits(first, "a"));
    Peer second = rig.connect();
    ASSERT_TRUE(second.send("b1\n"));
    EXPECT_EQ(second.line(), "b1");
    ASSERT_TRUE(first.send("a4\n"));
    EXPECT_EQ(first.line(), "a4");
}

// At the cap a newcomer closes the connection idle longest; when none is
// idle, the newcomer is closed instead.
TEST(EventLoop, TheCapEvictsTheLongestIdleOrRefusesTheNewcomer) {
    constexpr int kCap = 3;
    Rig rig(settings(kCap), kCap, 0);
    Record &record = rig.handler.record;
    std::vector<Peer> peers;
    size_t fed = 0;
    for (int i = 0; i < kCap; ++i) {
        const std::string n = std::to_string(i);
        peers.push_back(rig.connect());
        ASSERT_TRUE(peers.back().send("p" + n + "\n"));
        ASSERT_EQ(peers.back().line(), "p" + n);
        // Half a request, read by the loop once the worker has handed the
        // connection back: its last activity, in the order of the peers.
        ASSERT_TRUE(peers.back().send("hold" + n));
        fed += 3 + 5;
        ASSERT_TRUE(record.wait_fed(fed));
    }
    peers.push_back(rig.connect());
    EXPECT_EQ(peers[0].rest_until_closed(), std::string());  // idle longest
    EXPECT_EQ(rig.counter("vardend_connections_closed_total{reason=\"evicted\"}"), 1u);

    // Every open connection busy: the next one is turned away.
    record.close_gate();
    for (int i = 1; i < kCap; ++i) ASSERT_TRUE(peers[i].send("\n"));
    ASSERT_TRUE(peers[kCap].send("hold" + std::to_string(kCap) + "\n"));
    ASSERT_TRUE(record.wait_holding(kCap));
    Peer refused = rig.connect("never\n");
    EXPECT_EQ(refused.rest_until_closed(), std::string());
    EXPECT_EQ(rig.counter("vardend_requests_refused_total{reason=\"connection_cap\"}"), 1u);
    record.open_gate();
    for (int i = 1; i <= kCap; ++i) EXPECT_EQ(peers[i].line(), "hold" + std::to_string(i));
    EXPECT_EQ(rig.counter("vardend_connections_closed_total{reason=\"evicted\"}"), 1u);
    for (const auto &r : record.ran()) EXPECT_NE(r, "never");
}

// A stop answers the requests a worker has taken, drops those still
// waiting for one, closes every connection and ends the loop; nothing runs
// after it.
TEST(EventLoop, StopFinishesTakenRequestsAndDropsWaitingOnes) {
    Rig rig(settings(), 1, 1);
    Record &record = rig.handler.record;
    record.close_gate();
    Peer running = rig.connect();
    ASSERT_TRUE(running.send("hold\n"));
    ASSERT_TRUE(record.wait_holding(1));
    Peer queued = rig.connect();  // taken by the pool, waiting for its thread
    ASSERT_TRUE(queued.send("queued\n"));
    const auto full_deadline = Clock::now() + kDeadline;
    while (!rig.pool_full() && Clock::now() < full_deadline) std::this_thread::yield();
    ASSERT_TRUE(rig.pool_full());
    Peer waiting = rig.connect();  // no room in the pool: waits in the loop
    ASSERT_TRUE(waiting.send("waiting\n"));
    ASSERT_TRUE(record.wait_fed(5 + 7 + 8));

    rig.request_stop();
    Peer late = rig.connect("late\n");  // as if a listener had it: never read
    EXPECT_EQ(waiting.rest_until_closed(), std::string());
    record.open_gate();
    EXPECT_EQ(running.rest_until_closed(), "hold\n");
    EXPECT_EQ(queued.rest_until_closed(), "queued\n");
    EXPECT_EQ(late.rest_until_closed(), std::string());
    EXPECT_TRUE(rig.stop());
    EXPECT_EQ(rig.counter("vardend_requests_dropped_total{reason=\"shutdown\"}"), 1u);
    EXPECT_EQ(rig.counter("vardend_open_connections"), 0u);
    EXPECT_EQ(record.ran(), (std::vector<std::string>{"hold", "queued"}));
}

// Past the waiting deadline a request is answered with the protocol's
// expired reply instead of being run: at once while it waits for a worker
// in the loop (the request holding the one worker is still running), and
// when its turn comes when it waited behind its own connection's slow
// request. Replies keep request order, and each one is counted.
TEST(EventLoop, RequestsPastTheWaitingDeadlineGetTheExpiredReply) {
    vardend::LoopSettings s = settings();
    s.queue_wait_ms = 200;
    Rig rig(s, 1, 1);
    rig.handler.expired = "expired\n";
    Record &record = rig.handler.record;
    record.close_gate();
    Peer slow = rig.connect();
    ASSERT_TRUE(slow.send("hold\nbehind\n"));
    ASSERT_TRUE(record.wait_holding(1));
    Peer waiting = rig.connect();
    ASSERT_TRUE(waiting.send("w1\nw2\n"));
    EXPECT_EQ(waiting.lines(2), (std::vector<std::string>{"expired", "expired"}));
    EXPECT_TRUE(record.ran().empty());  // the slow request still holds the worker
    EXPECT_EQ(rig.counter("vardend_requests_expired_total"), 2u);
    // It has been holding for longer than the deadline: the request behind
    // it on its connection waited too.
    record.open_gate();
    EXPECT_EQ(slow.lines(2), (std::vector<std::string>{"hold", "expired"}));
    EXPECT_EQ(record.ran(), std::vector<std::string>{"hold"});
    EXPECT_EQ(rig.counter("vardend_requests_expired_total"), 3u);
    // A request that finds a worker is run as ever.
    ASSERT_TRUE(waiting.send("w3\n"));
    EXPECT_EQ(waiting.line(), "w3");
}

// A stop rings a worker waiting on a connection out of its wait: the loop
// ends long before the wait or the grace period would.
TEST(EventLoop, StopEndsAWorkersWaitOnItsConnection) {
    Rig rig(settings(64, 600000));
    Peer peer = rig.connect();
    ASSERT_TRUE(rig.ask_until_a_worker_waits(peer, "s"));
    EXPECT_TRUE(rig.stop());
    EXPECT_EQ(peer.rest_until_closed(), std::string());
    EXPECT_EQ(rig.metrics.busy_workers(), 0);
}

// Work nobody waits for is not done. On a session that does not answer
// after the end, a peer that leaves takes its requests with it: the
// running one is called off (its check would end at its next lookup), the
// ones queued behind it on the connection, in the pool and in the loop are
// dropped, and every one is counted. A session that answers after the end
// still answers a peer that only closed its sending side.
TEST(EventLoop, RequestsOfAPeerThatLeftAreDroppedAndTheRunningOneCalledOff) {
    const std::string abandoned = "vardend_requests_dropped_total{reason=\"abandoned\"}";
    Rig rig(settings(), 1, 1);
    rig.handler.answers_after_end = false;
    Record &record = rig.handler.record;
    std::optional<Peer> running = rig.connect("lookup\nafter1\nafter2\n");
    ASSERT_TRUE(record.wait_holding(1));
    std::optional<Peer> queued = rig.connect("queued\n");  // taken by the pool, waiting for its thread
    const auto full_deadline = Clock::now() + kDeadline;
    while (!rig.pool_full() && Clock::now() < full_deadline) std::this_thread::yield();
    ASSERT_TRUE(rig.pool_full());
    std::optional<Peer> waiting = rig.connect("waiting\n");  // waits in the loop
    ASSERT_TRUE(record.wait_fed(7 + 14 + 7 + 8));
    waiting.reset();
    queued.reset();
    running.reset();
    // The running one, the two behind it, the queued one, the waiting one.
    ASSERT_TRUE(wait_counter(rig, abandoned, 5));
    EXPECT_EQ(record.ran(), std::vector<std::string>{"lookup:called-off"});

    // The same loop answers a peer that stays, and a session that answers
    // after the end answers what came before its peer's half-close.
    Peer stays = rig.connect("stay\n");
    EXPECT_EQ(stays.line(), "stay");
    rig.handler.answers_after_end = true;
    Peer half = rig.connect("half\nend");
    half.shut_write();
    EXPECT_EQ(half.lines(2), (std::vector<std::string>{"half", "end"}));
    EXPECT_EQ(rig.counter(abandoned), 5u);
}

}  // namespace
