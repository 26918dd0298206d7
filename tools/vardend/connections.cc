// vardend connection layer: see connections.h for the contract.
//
// A connection's life is one ConnState, written only on the loop thread
// and only by enter() (close_conn for kClosed):
//   kNew      made by admit(), in no list yet.
//   kIdle     the loop owns it and no request waits for a worker; it may
//             hold half a request or unsent replies. In idle_, by last
//             activity: the idle time-out and eviction take the front.
//   kReady    requests wait for a worker: in its lane's ready list (one
//             lane per pool), first come first served. (A request is parsed only while fewer than
//             kDaemonPendingOutput reply bytes are unsent, and only a
//             worker adds reply bytes, so waiting requests are never held
//             back by unsent replies.)
//   kWorking  a worker owns it and may linger on it, waiting for its next
//             request; in no list. The loop only records its readiness.
//   kClosed   its descriptor is closed; in closed_ until the events of
//             this turn are done.
// The legal transitions (kLegal below):
//   kNew      -> kIdle
//   kIdle     -> kReady (requests completed), kClosed
//   kReady    -> kWorking, kIdle (a stop dropped its requests), kClosed
//   kWorking  -> kIdle, kReady, kClosed (handed back)
// A connection also sits in again_ when data is left to read and there is
// room for it, whatever its state.
//
// Ownership of a connection passes between the loop thread and one
// worker: while it is kWorking, only that worker touches the session, the
// buffers, the queue, the input end, `failed`, `served`, `last_active` and
// `input_unwatched` (and reads `holding`); the loop touches only its
// state, its hooks and its readiness facts (`may_read`, `peer_shut`,
// `hung_up`). The hand-back goes through done_ under its mutex.
// Connections are registered
// edge-triggered, so a connection the loop is not reading (its queue full,
// or a worker on it) never makes the loop spin; the loop remembers
// readiness in `may_read` and reads until a short read says the socket is
// empty.
#include "connections.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <varden/spf_dns.h>

#include "log_queue.h"
#include "metrics.h"
#include "pool.h"
#include "tool_write.h"

namespace vardend {

using Clock = std::chrono::steady_clock;

enum class EventLoop::ConnState : unsigned char { kNew, kIdle, kReady, kWorking, kClosed };

namespace {

using State = EventLoop::ConnState;
constexpr int kStates = static_cast<int>(State::kClosed) + 1;

// kLegal[from][to], in the order of the enum.
constexpr bool kLegal[kStates][kStates] = {
    // to:         new    idle   ready  working closed
    /* new */     {false, true,  false, false,  false},
    /* idle */    {false, false, true,  false,  true},
    /* ready */   {false, true,  false, true,   true},
    /* working */ {false, true,  true,  false,  true},
    /* closed */  {false, false, false, false,  false},
};

// Read only by an assert, which builds with NDEBUG (the fuzz preset) drop.
[[maybe_unused]] constexpr bool legal(State from, State to) { return kLegal[static_cast<int>(from)][static_cast<int>(to)]; }

// How far the peer's input has come.
enum class InputEnd : unsigned char {
    kOpen,        // more may come
    kPeerClosed,  // the peer closed its sending side; bytes may wait to be parsed
    kEnded,       // the session has seen the end, or nothing more is parsed
};

}  // namespace

struct EventLoop::Watched {
    enum class Kind { kWake, kStreamListener, kDatagramListener, kConnection };
    explicit Watched(Kind k) : kind(k) {}
    Kind kind;
};

// The connections one pool serves, waiting for its workers.
struct EventLoop::Lane {
    explicit Lane(WorkerPool &p) : pool(p) {}
    // A listener asks for a bound: the first one sets it.
    void bound(int percent) {
        if (keyed || percent >= 100) return;
        share = std::max(1, pool.size() * percent / 100);
        keyed = true;
    }
    WorkerPool &pool;
    HookList<Conn, QueueLink> ready;
    // Workers (running or in the pool's backlog) each key holds now, and
    // how many it may hold; a key holding none has no entry.
    std::unordered_map<std::string, int> held;
    int share = 0;
    // Some listener bounds a key's share. A share of the whole pool bounds
    // nothing: then no request is keyed, so none costs a peer lookup or a
    // count.
    bool keyed = false;
    // No request of its ready connections reaches the waiting deadline
    // before this (it may be earlier than needed, never later).
    Clock::time_point next_expiry = Clock::time_point::max();
};

struct EventLoop::Source : Watched {
    Source(Kind k, int f) : Watched(k), fd(f) {}
    int fd;
    StreamHandler *stream = nullptr;
    Lane *lane = nullptr;  // a stream listener's
    bool by_peer = false;  // its connections' requests are keyed by their peer address
    DatagramHandler *datagram = nullptr;
    bool watched = true;          // EPOLLIN is in its interest
    bool paused = false;          // out of descriptors: resting
    Clock::time_point resume_at;  // end of the rest
    Clock::time_point told{};     // when a rest was last logged
};

struct EventLoop::Conn : Watched, ListHook<QueueLink>, ListHook<AgainLink> {
    Conn() : Watched(Kind::kConnection) {}
    int fd = -1;
    size_t slot = 0;  // its place in conns_
    Lane *lane = nullptr;  // the pool that serves it (fixed at admit)
    std::string peer;  // the peer address's bytes when its lane shares by peer, else empty (fixed at admit)
    std::string holding;  // the key its running work is counted under (the loop's; empty: none)
    ConnState state = ConnState::kNew;
    std::unique_ptr<StreamSession> session;
    std::string inbox;  // received, parsed up to `parsed`
    size_t parsed = 0;
    std::vector<StreamWork> queued;  // complete requests, in order
    std::string out;  // reply bytes from `sent` on are unsent
    size_t sent = 0;
    uint64_t served = 0;  // requests answered on it
    InputEnd input = InputEnd::kOpen;
    // The facts that vary on their own, whatever the state:
    bool failed = false;   // the peer vanished or a write failed: close (the owner's)
    bool may_read = true;  // the socket may hold unread bytes (the loop's)
    bool peer_shut = false;  // EPOLLRDHUP: no event follows, read to the end (the loop's)
    bool hung_up = false;  // a hang-up or error event; `failed` once the loop owns it (the loop's)
    bool input_unwatched = false;  // its lingering worker took EPOLLIN out of the interest (the worker's)
    bool drops_at_end = false;  // its session does not answer after the peer's end of input (fixed at admit)
    bool expires = false;  // its session answers requests that waited too long (fixed at admit)
    // Nobody waits for its replies any more: set by either side, read by
    // both and by the running check's lookups (SPF_dns_watch_called_off),
    // always with atomic loads and stores.
    int abandoned_flag = 0;
    bool abandoned() const { return __atomic_load_n(&abandoned_flag, __ATOMIC_RELAXED) != 0; }
    void abandon() { __atomic_store_n(&abandoned_flag, 1, __ATOMIC_RELAXED); }
    Clock::time_point last_active;

    size_t unsent() const { return out.size() - sent; }
    bool has_room() const {
        return queued.size() < varden::kDaemonQueuedRequests && unsent() < varden::kDaemonPendingOutput;
    }
    bool has_turn_left() const { return static_cast<const ListHook<AgainLink> &>(*this).linked(); }
};

namespace {

// Sends what it can of a connection's pending reply bytes without
// waiting (every connection is non-blocking); false when the connection
// failed.
bool send_pending(int fd, std::string &out, size_t &sent) {
    size_t written = 0;
    bool whole = varden_tool::write_all(fd, std::string_view(out).substr(sent), &written);
    sent += written;
    if (!whole && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (sent == out.size()) {
        out.clear();
        sent = 0;
    }
    return true;
}

// The share key of a connected peer.
std::string peer_key(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return {};
    return peer_address_key(ss);
}

bool is_out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// While it lives, the lookups of this thread's checks are called off
// once `flag` is set.
class CalledOffScope {
  public:
    explicit CalledOffScope(const int *flag) : before_(SPF_dns_watch_called_off(flag)) {}
    ~CalledOffScope() { SPF_dns_watch_called_off(before_); }
    CalledOffScope(const CalledOffScope &) = delete;
    CalledOffScope &operator=(const CalledOffScope &) = delete;

  private:
    const int *before_;
};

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

struct EventLoop::Lingering : ListHook<Lingering> {
    explicit Lingering(int bell) : doorbell(bell) {}
    int doorbell;
    bool rung = false;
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
    for (auto &a : added_) close(a.first);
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

bool EventLoop::add_stream_listener(int fd, StreamHandler &handler, WorkerPool *pool, ListenerShare share) {
    auto s = std::make_unique<Source>(Watched::Kind::kStreamListener, fd);
    s->stream = &handler;
    s->lane = &lane_for(pool);
    s->lane->bound(share.percent);
    s->by_peer = share.by_peer;
    return add_listener(std::move(s));
}

EventLoop::Lane &EventLoop::lane_for(WorkerPool *pool) {
    WorkerPool &p = pool != nullptr ? *pool : workers_;
    for (auto &l : lanes_)
        if (&l->pool == &p) return *l;
    lanes_.push_back(std::make_unique<Lane>(p));
    return *lanes_.back();
}

size_t EventLoop::ready_count() const {
    size_t n = 0;
    for (const auto &l : lanes_) n += l->ready.size();
    return n;
}

bool EventLoop::add_datagram_listener(int fd, DatagramHandler &handler) {
    auto s = std::make_unique<Source>(Watched::Kind::kDatagramListener, fd);
    s->datagram = &handler;
    return add_listener(std::move(s));
}

// Both forms of an IPv4 address are one key.
std::string peer_address_key(const sockaddr_storage &ss) {
    if (ss.ss_family == AF_INET) {
        const auto &a = reinterpret_cast<const sockaddr_in &>(ss).sin_addr;
        return std::string(reinterpret_cast<const char *>(&a), sizeof a);
    }
    if (ss.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(ss).sin6_addr;
        const char *bytes = reinterpret_cast<const char *>(&a);
        if (IN6_IS_ADDR_V4MAPPED(&a)) return std::string(bytes + 12, 4);
        return std::string(bytes, sizeof a);
    }
    return {};
}

void EventLoop::add_connection(int fd, StreamHandler &handler) {
    // The loop never waits on a connection: reads and writes must not block.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        close(fd);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(added_mutex_);
        added_.emplace_back(fd, &handler);
    }
    wake();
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

// Moves a connection to its next state: leaves the list of the old one,
// joins the list of the new one.
void EventLoop::enter(Conn &c, ConnState next) {
    if (c.state == next) return;
    assert(legal(c.state, next));
    if (c.state == ConnState::kIdle) idle_.remove(c);
    if (c.state == ConnState::kReady) c.lane->ready.remove(c);
    if (next == ConnState::kIdle) {
        // In order of last activity: a connection handed back by a worker
        // may have been active before one accepted since.
        idle_.insert_from_back(c, [&c](const Conn &o) { return o.last_active > c.last_active; });
    }
    if (next == ConnState::kReady) c.lane->ready.push_back(c);
    c.state = next;
    if (next == ConnState::kReady) note_deadline(c);
}

// A ready connection's first request reaches the waiting deadline then.
void EventLoop::note_deadline(const Conn &c) {
    if (settings_.queue_wait_ms <= 0 || !c.expires || c.queued.empty()) return;
    Lane &l = *c.lane;
    const auto due = c.queued.front().complete_at + std::chrono::milliseconds(settings_.queue_wait_ms);
    l.next_expiry = std::min(l.next_expiry, due);
}

void EventLoop::touch(Conn &c) {
    c.last_active = Clock::now();
    if (c.state == ConnState::kIdle) idle_.move_to_back(c);
}

void EventLoop::close_conn(Conn &c) {
    if (c.state == ConnState::kClosed) return;
    enter(c, ConnState::kClosed);
    if (c.has_turn_left()) again_.remove(c);
    close(c.fd);  // also leaves the epoll set
    --open_;
    metrics_.connection_closed();
    // Events of this turn may still point at it: free it after the turn.
    size_t slot = c.slot;
    closed_.push_back(std::move(conns_[slot]));
    if (slot + 1 != conns_.size()) {
        conns_[slot] = std::move(conns_.back());
        conns_[slot]->slot = slot;
    }
    conns_.pop_back();
}

void EventLoop::accept_from(Source &l) {
    for (int taken = 0; taken < varden::kDaemonAcceptBatch; ++taken) {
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
        admit(fd, *l.stream, *l.lane, l.by_peer);
    }
}

// A new connection, accepted or added: it takes the place of the one idle
// longest at the cap, or is closed when every connection has work under
// way (the newcomer waits for nobody's sake).
void EventLoop::admit(int fd, StreamHandler &handler, Lane &lane, bool by_peer) {
    if (open_ >= settings_.max_connections) {
        if (idle_.empty()) {
            metrics_.refused(Refusal::kConnectionCap);  // counted before the peer can see it
            close(fd);
            return;
        }
        metrics_.closed(Closing::kEvicted);
        close_conn(idle_.front());
    }
    auto owned = std::make_unique<Conn>();
    Conn &c = *owned;
    c.fd = fd;
    c.lane = &lane;
    if (by_peer && lane.keyed) c.peer = peer_key(fd);
    c.session = handler.open_session();
    c.drops_at_end = !c.session->answers_after_end();
    c.expires = !c.session->expired_reply().empty();
    c.last_active = Clock::now();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = static_cast<Watched *>(&c);
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(fd);
        return;
    }
    c.slot = conns_.size();
    conns_.push_back(std::move(owned));
    ++open_;
    metrics_.connection_opened();
    enter(c, ConnState::kIdle);
    // From now on a newcomer evicts the longest idle: lingering
    // connections must be back among the idle ones to count.
    if (open_ >= settings_.max_connections) release_lingering(ready_count(), true);
}

// The connections add_connection handed in since the last look.
void EventLoop::take_added() {
    std::vector<std::pair<int, StreamHandler *>> added;
    {
        std::lock_guard<std::mutex> lock(added_mutex_);
        added.swap(added_);
    }
    for (auto &a : added) {
        if (stopping_) close(a.first);  // as a closed listener would
        else admit(a.first, *a.second, lane_for(nullptr), false);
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
        if (static_cast<size_t>(n) < c.inbox.size() && !c.peer_shut) c.may_read = false;
        c.inbox.resize(static_cast<size_t>(n));
        touch(c);
        return;
    }
    c.inbox.clear();
    c.may_read = false;
    if (n == 0) {
        c.input = InputEnd::kPeerClosed;
        if (c.drops_at_end) c.abandon();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        c.failed = true;
    }
}

void EventLoop::write_out(Conn &c) {
    size_t before = c.unsent();
    if (!send_pending(c.fd, c.out, c.sent)) {
        c.failed = true;
        metrics_.dropped(Drop::kReplyNotSent);
        return;
    }
    if (c.unsent() != before) touch(c);
}

// Everything the loop does with a connection it owns: parse what came,
// read more while there is room, queue complete requests for a worker,
// send pending replies, and close it once it is done. A connection a
// worker still owns waits for its hand-back (take_completions).
void EventLoop::progress(Conn &c) {
    if (c.state == ConnState::kClosed || c.state == ConnState::kWorking) return;
    serve(c);
}

void EventLoop::serve(Conn &c) {
    if (c.hung_up) c.failed = true;
    const size_t waiting_before = c.queued.size();
    if (!c.failed && !stopping_) {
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
            if (!c.inbox.empty() || !c.has_room() || c.input != InputEnd::kOpen || !c.may_read) break;
            if (chunks == varden::kDaemonReadChunksPerTurn) {
                // A fast sender must not hold the loop: the rest next turn.
                if (!c.has_turn_left()) again_.push_back(c);
                break;
            }
            read_some(c);
            if (c.failed) break;
        }
        if (c.input == InputEnd::kPeerClosed && c.inbox.empty()) {
            c.input = InputEnd::kEnded;
            c.session->finish(c.queued);
        }
        if (c.queued.size() > waiting_before) {
            const auto now = Clock::now();
            for (size_t i = waiting_before; i < c.queued.size(); ++i) c.queued[i].complete_at = now;
        }
        if (c.abandoned() && !c.queued.empty()) {
            // The client left: its requests are nobody's work.
            metrics_.dropped(Drop::kAbandoned, c.queued.size());
            c.queued.clear();
        }
    }
    if (c.failed || stopping_) {
        // Nothing more is read; requests no worker has started get no reply
        // (the peer of a failed connection cannot take one: it left).
        if (!c.queued.empty()) metrics_.dropped(c.failed ? Drop::kAbandoned : Drop::kShutdown, c.queued.size());
        c.queued.clear();
        c.inbox.clear();
        c.parsed = 0;
        c.input = InputEnd::kEnded;
    }
    if (!c.failed && c.unsent() > 0) write_out(c);
    if (c.failed) {
        close_conn(c);
        return;
    }
    settle(c);
}

// The state a connection the loop owns takes once its bytes are dealt
// with: ready while requests wait, closed when its input has ended and all
// is answered and sent, else idle.
void EventLoop::settle(Conn &c) {
    if (!c.queued.empty()) enter(c, ConnState::kReady);
    else if (c.input == InputEnd::kEnded && c.unsent() == 0) close_conn(c);
    else enter(c, ConnState::kIdle);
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
    // A connection's requests go to its worker together, counted under the
    // first one's key: a connection holds one worker whatever it asks.
    c.holding = share_key(c);
    enter(c, ConnState::kWorking);
    if (!c.holding.empty()) ++c.lane->held[c.holding];
    std::vector<StreamWork> works = std::move(c.queued);
    c.queued.clear();
    Conn *conn = &c;
    c.lane->pool.submit([this, conn, works = std::move(works)]() mutable { run_work(conn, std::move(works)); });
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
    int wait_ms = settings_.linger_ms;
    if (settings_.idle_timeout_seconds > 0) {
        // The idle time-out stays the loop's: hand the connection back in
        // time for it.
        auto left = c.last_active + std::chrono::seconds(settings_.idle_timeout_seconds) - Clock::now();
        wait_ms = static_cast<int>(std::clamp<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), 0, wait_ms));
    }
    Lingering me(bell.fd);
    {
        std::lock_guard<std::mutex> lock(linger_mutex_);
        // At the cap a lingering worker would keep its connection from
        // counting as idle, and a newcomer would be turned away.
        if (wanted_ > 0 || linger_closed_ || wait_ms <= 0 || c.lane->pool.waiting() > 0 ||
            open_.load(std::memory_order_relaxed) >= settings_.max_connections)
            return false;
        lingering_.push_back(me);
    }
    if (!c.input_unwatched) watch_input(c, false);
    c.input_unwatched = true;
    metrics_.worker_done();
    pollfd p[2] = {{c.fd, POLLIN, 0}, {bell.fd, POLLIN, 0}};
    int n = poll(p, 2, wait_ms);
    metrics_.worker_started();
    {
        std::lock_guard<std::mutex> lock(linger_mutex_);
        released = me.rung;
        if (!released) lingering_.remove(me);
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
        Lingering &l = lingering_.pop_front();
        l.rung = true;
        ++released_;
        ring(l.doorbell);
    }
}

// On a worker: the connection's requests in order, their replies sent
// straight away when nothing earlier is still waiting to go out. A peer
// that sends its next request at once (a client asking one question after
// another, known by its kDaemonLingerAfterReplies-th request) finds the
// worker still there (linger): it reads and serves that request itself
// rather than pay for two hand-overs. It waits only while everything is
// sent and no bytes wait in the loop's buffer (the order of the bytes must
// stay the peer's).
void EventLoop::run_work(Conn *c, std::vector<StreamWork> works) {
    metrics_.worker_started();
    bool released = false;
    const bool deadline = settings_.queue_wait_ms > 0 && c->expires;
    const auto wait = std::chrono::milliseconds(settings_.queue_wait_ms);
    for (;;) {
        for (auto &w : works) {
            if (c->failed) c->abandon();
            if (c->abandoned()) {
                metrics_.dropped(Drop::kAbandoned);
                continue;
            }
            std::string reply;
            if (deadline && Clock::now() - w.complete_at >= wait) {
                // It waited behind the connection's earlier, slow requests.
                reply = c->session->expired_reply();
                metrics_.expired();
            } else {
                CalledOffScope called_off(&c->abandoned_flag);
                reply = w.answer();
            }
            if (c->abandoned()) metrics_.dropped(Drop::kAbandoned);
            else if (!c->failed) c->out += reply;
            ++c->served;
        }
        works.clear();  // release what the works captured before going on
        if (!c->failed && !send_pending(c->fd, c->out, c->sent)) {
            c->failed = true;
            metrics_.dropped(Drop::kReplyNotSent);
        }
        c->last_active = Clock::now();  // the loop reads it only once handed back
        // Only a connection that has asked more than once is likely to ask
        // again at once.
        if (c->failed || c->input != InputEnd::kOpen || c->unsent() > 0 || !c->inbox.empty() ||
            c->served < varden::kDaemonLingerAfterReplies || stop_requested_.load(std::memory_order_relaxed) ||
            !linger(*c, released))
            break;
        char buf[varden::kDaemonReadChunk];
        ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
        // What this read completes is started at once: it waits for nothing.
        if (n > 0) {
            c->session->feed(std::string_view(buf, static_cast<size_t>(n)), works);
        } else if (n == 0) {
            c->input = InputEnd::kEnded;
            c->session->finish(works);
            if (c->drops_at_end) c->abandon();
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            c->failed = true;
        }
        if (works.empty()) break;  // half a request: the loop reads the rest
        const auto now = Clock::now();
        for (auto &w : works) w.complete_at = now;
        if (key_of(*c, works.front()) != c->holding) {
            // A request for another client (an MTA's connection serves one
            // SMTP client after another): the loop weighs it against that
            // client's share. Until handed back, the connection's queue is
            // this worker's too.
            c->queued = std::move(works);
            works.clear();
            break;
        }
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

// The connections whose workers have handed them back.
void EventLoop::take_completions() {
    std::vector<Conn *> done;
    {
        std::lock_guard<std::mutex> lock(done_mutex_);
        done.swap(done_);
    }
    for (Conn *c : done) {
        // Its worker set last_active when it sent.
        // Bytes may have come while nobody was told: look.
        if (!c->holding.empty()) {
            auto at = c->lane->held.find(c->holding);
            if (--at->second == 0) c->lane->held.erase(at);
            c->holding.clear();
        }
        if (c->input_unwatched) watch_input(*c, true);
        c->input_unwatched = false;
        c->may_read = true;
        serve(*c);  // kWorking -> whatever its bytes make it
    }
}

// The key a ready connection's next work is counted under: its first
// request's own, else its peer's; empty on a lane that keys nothing.
const std::string &EventLoop::share_key(const Conn &c) const {
    static const std::string none;
    if (c.queued.empty()) return none;
    return key_of(c, c.queued.front());
}

// The key a work of `c` is counted under.
const std::string &EventLoop::key_of(const Conn &c, const StreamWork &w) {
    static const std::string none;
    if (!c.lane->keyed) return none;
    return w.key.empty() ? c.peer : w.key;
}

// Whether a worker may take `c` now: its key is below its share.
bool EventLoop::within_share(const Conn &c) const {
    const std::string &key = share_key(c);
    if (key.empty()) return true;
    auto at = c.lane->held.find(key);
    return at == c.lane->held.end() || at->second < c.lane->share;
}

// Requests that have waited past the deadline for a worker are answered
// now with their protocol's temporary outcome, oldest first; the rest of
// their connection's requests keep waiting in order.
void EventLoop::expire_waiting(Clock::time_point now) {
    if (settings_.queue_wait_ms <= 0) return;
    const auto wait = std::chrono::milliseconds(settings_.queue_wait_ms);
    for (auto &l : lanes_) {
        if (now < l->next_expiry) continue;
        l->next_expiry = Clock::time_point::max();
        turns_.clear();
        for (Conn *c = l->ready.empty() ? nullptr : &l->ready.front(); c != nullptr; c = l->ready.next(*c)) {
            if (!c->expires) continue;
            if (now - c->queued.front().complete_at >= wait) turns_.push_back(c);
            else note_deadline(*c);
        }
        for (Conn *c : turns_) {
            size_t n = 0;
            while (n < c->queued.size() && now - c->queued[n].complete_at >= wait) {
                c->out += c->session->expired_reply();
                ++n;
            }
            metrics_.expired(n);
            c->queued.erase(c->queued.begin(), c->queued.begin() + static_cast<std::ptrdiff_t>(n));
            serve(*c);  // sends the replies; reads on, now that there is room
            if (c->state == ConnState::kReady) note_deadline(*c);
        }
    }
}

void EventLoop::dispatch_ready() {
    size_t waiting = 0;
    // Under a waiting deadline a request is handed only to a worker that
    // takes it now: one queued in the pool's backlog could wait there
    // behind slow checks, out of the deadline's reach.
    const bool deadline = settings_.queue_wait_ms > 0;
    for (auto &l : lanes_) {
        auto room = [&l, deadline] { return deadline ? l->pool.has_idle_thread() : l->pool.has_room(); };
        if (!l->keyed) {
            while (!l->ready.empty() && room()) start_work(l->ready.front());
        } else {
            // First come first served among the keys within their share;
            // the others keep their places for when their workers return.
            // They still count as waiting below: the worker they wait for
            // may be lingering on another connection of their key.
            Conn *c = l->ready.empty() ? nullptr : &l->ready.front();
            while (c != nullptr && room()) {
                Conn *next = l->ready.next(*c);
                if (within_share(*c)) start_work(*c);
                c = next;
            }
        }
        waiting += l->ready.size() + static_cast<size_t>(l->pool.waiting());
    }
    // Connections still waiting: the workers lingering on others make way.
    release_lingering(waiting, false);
}

void EventLoop::on_connection_event(Conn &c, uint32_t events) {
    if (c.state == ConnState::kClosed) return;
    // A hang-up or error: the peer can no longer take replies. `failed`
    // belongs to a worker that owns the connection; it is set once the
    // worker hands it back.
    if (events & (EPOLLERR | EPOLLHUP)) c.hung_up = true;
    if (events & (EPOLLIN | EPOLLRDHUP)) c.may_read = true;
    if (events & EPOLLRDHUP) c.peer_shut = true;
    // A worker's check for a client that left ends at its next lookup.
    if (c.state == ConnState::kWorking && (c.hung_up || (c.peer_shut && c.drops_at_end))) c.abandon();
    progress(c);
}

// Connections left with unread data get their next turn, in the order
// they were put off.
void EventLoop::take_turns() {
    turns_.clear();
    while (!again_.empty()) turns_.push_back(&again_.pop_front());
    for (Conn *c : turns_) progress(*c);
}

void EventLoop::expire_idle(Clock::time_point now) {
    if (settings_.idle_timeout_seconds <= 0) return;
    const auto limit = std::chrono::seconds(settings_.idle_timeout_seconds);
    while (!idle_.empty() && now - idle_.front().last_active >= limit) {
        metrics_.closed(Closing::kIdleTimeout);
        close_conn(idle_.front());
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
    take_added();  // closes them
    std::vector<Conn *> all;
    for (auto &c : conns_) all.push_back(c.get());
    for (Conn *c : all) progress(*c);
}

int EventLoop::next_timeout_ms(Clock::time_point now) const {
    if (!again_.empty()) return 0;
    Clock::time_point next = Clock::time_point::max();
    // Workers that end do not all wake the loop (a datagram's does not):
    // while stopping it looks for the last of them this often.
    if (stopping_) next = std::min(stop_deadline_, now + std::chrono::milliseconds(varden::kDaemonStopPollMs));
    if (settings_.idle_timeout_seconds > 0 && !idle_.empty())
        next = std::min(next, idle_.front().last_active + std::chrono::seconds(settings_.idle_timeout_seconds));
    for (const auto &s : sources_) {
        if (s->paused) next = std::min(next, s->resume_at);
        if (s->kind == Watched::Kind::kDatagramListener && !stopping_)
            next = std::min(next, s->datagram->next_turn());
    }
    if (!stopping_)
        for (const auto &l : lanes_) next = std::min(next, l->next_expiry);
    if (next == Clock::time_point::max()) return -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return static_cast<int>(std::clamp<long long>(ms, 0, varden::kDaemonLoopWaitMaxMs));
}

void EventLoop::run() {
    epoll_event events[varden::kDaemonEventBatch];
    for (;;) {
        if (stop_requested_.load() && !stopping_) begin_stop();
        auto now = Clock::now();
        if (stopping_ && ((conns_.empty() && metrics_.busy_workers() == 0) || now >= stop_deadline_)) return;
        watch_datagrams();
        int n = epoll_wait(epoll_fd_, events, varden::kDaemonEventBatch, next_timeout_ms(now));
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            auto *w = static_cast<Watched *>(events[i].data.ptr);
            switch (w->kind) {
            case Watched::Kind::kWake: {
                // Read first, then clear: a thread that finds the flag set
                // has pushed its connection before the swaps below; one
                // that finds it clear writes a new wake-up.
                uint64_t count;
                ssize_t ignored = read(wake_fd_, &count, sizeof count);
                (void)ignored;
                wake_pending_.store(false);
                take_completions();
                take_added();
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
        take_turns();
        dispatch_ready();
        for (auto &s : sources_)
            if (s->kind == Watched::Kind::kDatagramListener && !stopping_) s->datagram->take_turn();
        now = Clock::now();
        if (!stopping_) expire_waiting(now);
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
