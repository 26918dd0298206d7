// vardend connection layer: see connections.h for the contract.
//
// Ownership of a connection passes between the loop thread and one
// worker: while `working` is set, only that worker touches the session,
// the queued requests and the reply buffer; the loop touches only its own
// bookkeeping (readiness flags, the idle and ready lists). Connections are
// registered edge-triggered, so a connection the loop is not reading (its
// queue full, or a worker on it) never makes the loop spin; the loop
// remembers readiness in `may_read` and reads until a short read says the
// socket is empty.
#include "connections.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "daemon_limits.h"
#include "log_queue.h"
#include "metrics.h"
#include "pool.h"

namespace vardend {

using Clock = std::chrono::steady_clock;

struct EventLoop::Watched {
    enum class Kind { kWake, kStreamListener, kDatagramListener, kConnection };
    explicit Watched(Kind k) : kind(k) {}
    Kind kind;
};

struct EventLoop::Source : Watched {
    Source(Kind k, int f) : Watched(k), fd(f) {}
    int fd;
    StreamHandler *stream = nullptr;
    DatagramHandler *datagram = nullptr;
    bool watched = true;          // EPOLLIN is in its interest
    bool paused = false;          // out of descriptors: resting
    Clock::time_point resume_at;  // end of the rest
    Clock::time_point told{};     // when a rest was last logged
};

struct EventLoop::Conn : Watched {
    Conn() : Watched(Kind::kConnection) {}
    int fd = -1;
    std::unique_ptr<StreamSession> session;
    std::string inbox;  // received, parsed up to `parsed`
    size_t parsed = 0;
    std::vector<StreamWork> queued;  // complete requests, in order
    std::string out;  // reply bytes from `sent` on are unsent
    size_t sent = 0;
    uint64_t served = 0;    // requests answered on it
    bool may_read = true;   // the socket may hold unread bytes
    bool eof = false;       // the peer closed its sending side
    bool finished = false;  // the session has seen the end of input
    bool gone = false;      // the peer vanished or a write failed: close
    bool hangup = false;    // a hang-up seen while a worker owned it
    bool read_closed = false;  // the peer's end of input has been signalled
    bool working = false;   // a worker owns the connection
    bool unwatched = false;  // its worker took it out of the loop's sight (watch_input)
    bool waiting = false;   // in ready_, waiting for a worker
    bool idle = false;      // in idle_
    bool again = false;     // in again_
    bool dead = false;      // closed; freed after this turn
    Clock::time_point last_active;
    std::list<Conn *>::iterator idle_at, ready_at, again_at;
    std::list<std::unique_ptr<Conn>>::iterator self;

    size_t unsent() const { return out.size() - sent; }
    bool has_room() const {
        return queued.size() < varden::kDaemonQueuedRequests && unsent() < varden::kDaemonPendingOutput;
    }
};

namespace {

// Sends what it can of a connection's pending reply bytes without
// waiting; false when the connection failed.
bool send_pending(int fd, std::string &out, size_t &sent) {
    while (sent < out.size()) {
        ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    if (sent == out.size()) {
        out.clear();
        sent = 0;
    }
    return true;
}

bool is_out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// A worker thread's own doorbell: the loop rings it to take back the
// connection the worker is waiting on.
struct Doorbell {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    Doorbell() = default;
    Doorbell(const Doorbell &) = delete;
    Doorbell &operator=(const Doorbell &) = delete;
    ~Doorbell() {
        if (fd >= 0) close(fd);
    }
};

void ring(int fd) {
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
}

}  // namespace

struct EventLoop::Lingering {
    int doorbell;
    bool rung = false;
    std::list<Lingering *>::iterator at;
};

EventLoop::EventLoop(const LoopSettings &settings, WorkerPool &workers, Metrics &metrics, LogQueue &log)
    : settings_(settings), workers_(workers), metrics_(metrics), log_(log) {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_fd_ < 0 || wake_fd_ < 0) return;
    sources_.push_back(std::make_unique<Source>(Watched::Kind::kWake, wake_fd_));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<Watched *>(sources_.back().get());
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
        close(wake_fd_);
        wake_fd_ = -1;
    }
}

EventLoop::~EventLoop() {
    for (auto &c : conns_) close(c->fd);
    for (auto &s : sources_)
        if (s->kind != Watched::Kind::kWake && s->fd >= 0) close(s->fd);
    if (wake_fd_ >= 0) close(wake_fd_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
}

// Watches a listening socket for new connections or datagrams; the loop owns
// the source from then on.
bool EventLoop::add_listener(std::unique_ptr<Source> s) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<Watched *>(s.get());
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, s->fd, &ev) != 0) return false;
    sources_.push_back(std::move(s));
    return true;
}

bool EventLoop::add_stream_listener(int fd, StreamHandler &handler) {
    auto s = std::make_unique<Source>(Watched::Kind::kStreamListener, fd);
    s->stream = &handler;
    return add_listener(std::move(s));
}

bool EventLoop::add_datagram_listener(int fd, DatagramHandler &handler) {
    auto s = std::make_unique<Source>(Watched::Kind::kDatagramListener, fd);
    s->datagram = &handler;
    return add_listener(std::move(s));
}

void EventLoop::wake() {
    if (wake_pending_.exchange(true)) return;  // a wake-up is already on its way
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof one);
    (void)ignored;
}

void EventLoop::request_stop() {
    stop_requested_.store(true);
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof one);
    (void)ignored;
}

void EventLoop::touch(Conn &c) {
    c.last_active = Clock::now();
    if (c.idle) idle_.splice(idle_.end(), idle_, c.idle_at);
}

void EventLoop::set_idle(Conn &c, bool idle) {
    if (idle == c.idle) return;
    if (idle) {
        // In order of last activity: a connection handed back by a worker
        // may have been active before one accepted since.
        auto at = idle_.end();
        while (at != idle_.begin() && (*std::prev(at))->last_active > c.last_active) --at;
        c.idle_at = idle_.insert(at, &c);
    } else {
        idle_.erase(c.idle_at);
    }
    c.idle = idle;
}

void EventLoop::close_conn(Conn &c) {
    if (c.dead) return;
    set_idle(c, false);
    if (c.waiting) ready_.erase(c.ready_at);
    if (c.again) again_.erase(c.again_at);
    c.waiting = c.again = false;
    close(c.fd);  // also leaves the epoll set
    c.dead = true;
    --open_;
    metrics_.connection_closed();
    // Events of this turn may still point at it: free it after the turn.
    closed_.push_back(std::move(*c.self));
    conns_.erase(c.self);
}

void EventLoop::accept_from(Source &l) {
    for (int taken = 0; taken < 64; ++taken) {
        int fd = accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (is_out_of_descriptors(errno)) {
                // Accepting again at once would fail again: rest the
                // listener so the loop does not spin on it.
                // Said once, not at every rest: a daemon at its limit may
                // rest again and again.
                auto now = Clock::now();
                if (l.told == Clock::time_point{} || now - l.told >= std::chrono::seconds(varden::kDaemonAcceptTellSeconds)) {
                    log_.err(std::string("accept: ") + std::strerror(errno) + "; pausing the listener");
                    l.told = now;
                }
                l.paused = true;
                l.resume_at = now + std::chrono::milliseconds(varden::kDaemonAcceptPauseMs);
                epoll_event ev{};
                ev.data.ptr = static_cast<Watched *>(&l);
                epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, l.fd, &ev);
                l.watched = false;
                return;
            }
            continue;  // the peer left before we took it, and the like
        }
        if (open_ >= settings_.max_connections) {
            if (idle_.empty()) {
                // Every connection has work under way: the newcomer waits
                // for nobody's sake.
                close(fd);
                metrics_.refused(Refusal::kConnectionCap);
                continue;
            }
            metrics_.closed(Closing::kEvicted);
            close_conn(*idle_.front());
        }
        auto owned = std::make_unique<Conn>();
        Conn &c = *owned;
        c.fd = fd;
        c.session = l.stream->open_session();
        c.last_active = Clock::now();
        c.self = conns_.insert(conns_.end(), std::move(owned));
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = static_cast<Watched *>(&c);
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(fd);
            conns_.erase(c.self);
            continue;
        }
        ++open_;
        metrics_.connection_opened();
        set_idle(c, true);
        // From now on a newcomer evicts the longest idle: lingering
        // connections must be back among the idle ones to count.
        if (open_ >= settings_.max_connections) release_lingering(ready_.size(), true);
    }
}

void EventLoop::read_some(Conn &c) {
    c.inbox.resize(varden::kDaemonReadChunk);
    ssize_t n;
    do {
        n = recv(c.fd, c.inbox.data(), c.inbox.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        // A short read emptied the socket; the next arrival is an event.
        // Once the peer has closed, no event follows: read on to the end.
        if (static_cast<size_t>(n) < c.inbox.size() && !c.read_closed) c.may_read = false;
        c.inbox.resize(static_cast<size_t>(n));
        touch(c);
        return;
    }
    c.inbox.clear();
    c.may_read = false;
    if (n == 0) {
        c.eof = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        c.gone = true;
    }
}

void EventLoop::write_out(Conn &c) {
    size_t before = c.unsent();
    if (!send_pending(c.fd, c.out, c.sent)) {
        c.gone = true;
        metrics_.dropped(Drop::kReplyNotSent);
        return;
    }
    if (c.unsent() != before) touch(c);
}

// Everything the loop does with a connection it owns: parse what came,
// read more while there is room, queue complete requests for a worker,
// send pending replies, and close it once it is done.
void EventLoop::progress(Conn &c) {
    if (c.dead || c.working) return;
    if (c.hangup) c.gone = true;
    if (!c.gone && !stopping_) {
        for (int chunks = 0;; ++chunks) {
            while (c.parsed < c.inbox.size() && c.has_room()) {
                size_t n = std::min(varden::kDaemonFeedSlice, c.inbox.size() - c.parsed);
                c.session->feed(std::string_view(c.inbox).substr(c.parsed, n), c.queued);
                c.parsed += n;
            }
            if (c.parsed == c.inbox.size()) {
                c.inbox.clear();
                c.parsed = 0;
            }
            if (!c.inbox.empty() || !c.has_room() || c.eof || !c.may_read) break;
            if (chunks == 4) {
                // A fast sender must not hold the loop: the rest next turn.
                if (!c.again) c.again_at = again_.insert(again_.end(), &c);
                c.again = true;
                break;
            }
            read_some(c);
            if (c.gone) break;
        }
        if (c.eof && c.inbox.empty() && !c.finished) {
            c.finished = true;
            c.session->finish(c.queued);
        }
    }
    if (c.gone || stopping_) {
        // Nothing more is read; requests no worker has started get no reply.
        if (!c.queued.empty()) metrics_.dropped(c.gone ? Drop::kReplyNotSent : Drop::kShutdown, c.queued.size());
        c.queued.clear();
        c.inbox.clear();
        c.parsed = 0;
        c.finished = true;
        if (c.waiting) ready_.erase(c.ready_at);
        c.waiting = false;
    }
    if (!c.gone && c.unsent() > 0) write_out(c);
    if (c.gone) {
        close_conn(c);
        return;
    }
    if (!c.queued.empty() && !c.waiting && c.unsent() < varden::kDaemonPendingOutput) {
        c.ready_at = ready_.insert(ready_.end(), &c);
        c.waiting = true;
    }
    if (c.finished && c.queued.empty() && !c.waiting && c.unsent() == 0) {
        close_conn(c);
        return;
    }
    set_idle(c, !c.waiting && c.queued.empty());
}

// While a worker waits on a connection for its next request the loop is
// not told of the connection's data: the worker reads it itself, and the
// loop would only wake for nothing. Hang-ups and errors are always
// reported. A worker that only answers leaves the connection watched:
// a peer asking in turn sends nothing meanwhile, and two calls per
// request would cost the loop more than a rare needless event.
void EventLoop::watch_input(Conn &c, bool on) {
    epoll_event ev{};
    ev.events = on ? static_cast<uint32_t>(EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET) : static_cast<uint32_t>(EPOLLET);
    ev.data.ptr = static_cast<Watched *>(&c);
    (void)epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
}

void EventLoop::start_work(Conn &c) {
    c.waiting = false;
    c.working = true;
    set_idle(c, false);
    std::vector<StreamWork> works = std::move(c.queued);
    c.queued.clear();
    Conn *conn = &c;
    workers_.submit([this, conn, works = std::move(works)]() mutable { run_work(conn, std::move(works)); });
}

// On a worker, between two requests of a connection that asks in turn:
// waits for the peer's next bytes, or for the loop to ring the doorbell
// because another connection needs a worker (or the cap is reached, or
// the daemon stops). True when the connection has something to read;
// `released` is set when the loop rang. A waiting worker does not count
// as busy.
bool EventLoop::linger(Conn &c, bool &released) {
    static thread_local Doorbell bell;
    if (bell.fd < 0) return false;
    int wait_ms = varden::kDaemonLingerMs;
    if (settings_.idle_timeout_seconds > 0) {
        // The idle time-out stays the loop's: hand the connection back in
        // time for it.
        auto left = c.last_active + std::chrono::seconds(settings_.idle_timeout_seconds) - Clock::now();
        wait_ms = static_cast<int>(std::clamp<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), 0, wait_ms));
    }
    Lingering me{bell.fd, false, {}};
    {
        std::lock_guard<std::mutex> lock(linger_mutex_);
        // At the cap a lingering worker would keep its connection from
        // counting as idle, and a newcomer would be turned away.
        if (wanted_ > 0 || linger_closed_ || wait_ms == 0 || workers_.waiting() > 0 ||
            open_.load(std::memory_order_relaxed) >= settings_.max_connections)
            return false;
        me.at = lingering_.insert(lingering_.end(), &me);
    }
    if (!c.unwatched) watch_input(c, false);
    c.unwatched = true;
    metrics_.worker_done();
    pollfd p[2] = {{c.fd, POLLIN, 0}, {bell.fd, POLLIN, 0}};
    int n = poll(p, 2, wait_ms);
    metrics_.worker_started();
    {
        std::lock_guard<std::mutex> lock(linger_mutex_);
        released = me.rung;
        if (!released) lingering_.erase(me.at);
    }
    if (released) {
        uint64_t count;
        ssize_t ignored = read(bell.fd, &count, sizeof count);
        (void)ignored;
        return false;
    }
    return n > 0 && p[0].revents != 0;
}

// On the loop: rings the doorbells of lingering workers, longest waiting
// first, until as many are on their way back as connections wait for a
// worker (`all`: every one).
void EventLoop::release_lingering(size_t wanted, bool all) {
    std::lock_guard<std::mutex> lock(linger_mutex_);
    wanted_ = wanted;
    if (stopping_) linger_closed_ = true;
    while (!lingering_.empty() && (all || released_ < wanted)) {
        Lingering *l = lingering_.front();
        lingering_.pop_front();
        l->rung = true;
        ++released_;
        ring(l->doorbell);
    }
}

// On a worker: the connection's requests in order, their replies sent
// straight away when nothing earlier is still waiting to go out. A peer
// that sends its next request at once (a client asking one question after
// another, known by its second request) finds the worker still there
// (linger): it reads and serves that request itself rather than pay for
// two hand-overs. It waits only while everything is sent and no bytes
// wait in the loop's buffer (the order of the bytes must stay the peer's).
void EventLoop::run_work(Conn *c, std::vector<StreamWork> works) {
    metrics_.worker_started();
    bool released = false;
    for (;;) {
        for (auto &w : works) {
            std::string reply = w();
            if (!c->gone) c->out += reply;
            ++c->served;
        }
        works.clear();  // release what the works captured before going on
        if (!c->gone && !send_pending(c->fd, c->out, c->sent)) {
            c->gone = true;
            metrics_.dropped(Drop::kReplyNotSent);
        }
        c->last_active = Clock::now();  // the loop reads it only once handed back
        // Only a connection that has asked more than once is likely to ask
        // again at once.
        if (c->gone || c->eof || c->unsent() > 0 || !c->inbox.empty() || c->served < 2 ||
            stop_requested_.load(std::memory_order_relaxed) || !linger(*c, released))
            break;
        char buf[varden::kDaemonReadChunk];
        ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            c->session->feed(std::string_view(buf, static_cast<size_t>(n)), works);
        } else if (n == 0) {
            c->eof = true;
            c->finished = true;
            c->session->finish(works);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            c->gone = true;
        }
        if (works.empty()) break;  // half a request: the loop reads the rest
    }
    metrics_.worker_done();
    if (released) {
        std::lock_guard<std::mutex> lock(linger_mutex_);
        --released_;
    }
    {
        std::lock_guard<std::mutex> lock(done_mutex_);
        done_.push_back(c);
    }
    wake();
}

void EventLoop::take_completions() {
    std::vector<Conn *> done;
    {
        std::lock_guard<std::mutex> lock(done_mutex_);
        done.swap(done_);
    }
    for (Conn *c : done) {
        c->working = false;  // its worker set last_active when it sent
        // Bytes may have come while nobody was told: look.
        if (c->unwatched) watch_input(*c, true);
        c->unwatched = false;
        c->may_read = true;
        progress(*c);
    }
}

void EventLoop::dispatch_ready() {
    while (!ready_.empty() && workers_.has_room()) {
        Conn *c = ready_.front();
        ready_.pop_front();
        start_work(*c);
    }
    // Connections still waiting: the workers lingering on others make way.
    release_lingering(ready_.size() + static_cast<size_t>(workers_.waiting()), false);
}

void EventLoop::on_connection_event(Conn &c, uint32_t events) {
    if (c.dead) return;
    // A hang-up or error: the peer can no longer take replies. `gone`
    // belongs to a worker that owns the connection; it is set once the
    // worker hands it back.
    if (events & (EPOLLERR | EPOLLHUP)) c.hangup = true;
    if (events & (EPOLLIN | EPOLLRDHUP)) c.may_read = true;
    if (events & EPOLLRDHUP) c.read_closed = true;
    progress(c);
}

void EventLoop::expire_idle(Clock::time_point now) {
    if (settings_.idle_timeout_seconds <= 0) return;
    const auto limit = std::chrono::seconds(settings_.idle_timeout_seconds);
    while (!idle_.empty() && now - idle_.front()->last_active >= limit) {
        metrics_.closed(Closing::kIdleTimeout);
        close_conn(*idle_.front());
    }
}

void EventLoop::watch_datagrams() {
    for (auto &s : sources_) {
        if (s->kind != Watched::Kind::kDatagramListener) continue;
        bool want = !stopping_ && s->datagram->has_room();
        if (want == s->watched) continue;
        epoll_event ev{};
        ev.events = want ? static_cast<uint32_t>(EPOLLIN) : 0u;
        ev.data.ptr = static_cast<Watched *>(s.get());
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, s->fd, &ev) == 0) s->watched = want;
    }
}

void EventLoop::begin_stop() {
    stopping_ = true;
    stop_deadline_ = Clock::now() + std::chrono::milliseconds(settings_.grace_ms);
    for (auto &s : sources_) {
        if (s->kind == Watched::Kind::kWake) continue;
        // Nothing new is accepted or received. A datagram listener stays
        // open: running workers still send their replies on it.
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, s->fd, nullptr);
        if (s->kind == Watched::Kind::kStreamListener) close(s->fd);
        s->fd = -1;
    }
    sources_.erase(std::remove_if(sources_.begin(), sources_.end(),
                                  [](const auto &s) { return s->kind != Watched::Kind::kWake; }),
                   sources_.end());
    release_lingering(0, true);
    std::vector<Conn *> all;
    for (auto &c : conns_) all.push_back(c.get());
    for (Conn *c : all) progress(*c);
}

int EventLoop::next_timeout_ms(Clock::time_point now) const {
    if (!again_.empty()) return 0;
    Clock::time_point next = Clock::time_point::max();
    if (stopping_) next = std::min(stop_deadline_, now + std::chrono::milliseconds(10));
    if (settings_.idle_timeout_seconds > 0 && !idle_.empty())
        next = std::min(next, idle_.front()->last_active + std::chrono::seconds(settings_.idle_timeout_seconds));
    for (const auto &s : sources_)
        if (s->paused) next = std::min(next, s->resume_at);
    if (next == Clock::time_point::max()) return -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
}

void EventLoop::run() {
    epoll_event events[256];
    for (;;) {
        if (stop_requested_.load() && !stopping_) begin_stop();
        auto now = Clock::now();
        if (stopping_ && ((conns_.empty() && metrics_.busy_workers() == 0) || now >= stop_deadline_)) return;
        watch_datagrams();
        int n = epoll_wait(epoll_fd_, events, 256, next_timeout_ms(now));
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            auto *w = static_cast<Watched *>(events[i].data.ptr);
            switch (w->kind) {
            case Watched::Kind::kWake: {
                // Read first, then clear: a worker that finds the flag set
                // has pushed its work before the swap in take_completions;
                // one that finds it clear writes a new wake-up.
                uint64_t count;
                ssize_t ignored = read(wake_fd_, &count, sizeof count);
                (void)ignored;
                wake_pending_.store(false);
                take_completions();
                break;
            }
            case Watched::Kind::kStreamListener:
                if (!stopping_) accept_from(*static_cast<Source *>(w));
                break;
            case Watched::Kind::kDatagramListener: {
                auto *s = static_cast<Source *>(w);
                if (!stopping_ && s->watched) s->datagram->on_readable();
                break;
            }
            case Watched::Kind::kConnection:
                on_connection_event(*static_cast<Conn *>(w), events[i].events);
                break;
            }
        }
        // Connections left with unread data get their next turn.
        std::list<Conn *> again;
        again.swap(again_);
        for (Conn *c : again) c->again = false;
        for (Conn *c : again) progress(*c);
        dispatch_ready();
        now = Clock::now();
        expire_idle(now);
        for (auto &s : sources_) {
            if (!s->paused || now < s->resume_at) continue;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = static_cast<Watched *>(s.get());
            if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, s->fd, &ev) == 0) {
                s->paused = false;
                s->watched = true;
            }
        }
        closed_.clear();
    }
}

}  // namespace vardend
