// vardend connection layer: one epoll loop for every listener and every
// open connection.
//
// What it does: the loop thread accepts connections, reads what their
// peers send and hands a worker only complete requests; an idle
// connection, or one that sent half a line, costs no worker, only its
// bounded buffers. Each stream listener comes with a protocol handler
// (StreamHandler) that turns a connection's bytes into requests and a
// request into its reply text; the layer keeps the replies of one
// connection in request order and sends them. Datagram listeners are
// watched while their handler has a free worker. On stop the loop closes
// its listeners, drops requests that no worker has started, lets running
// ones finish and send their replies within a grace period, and returns.
// Owns: the epoll descriptor, the accepted and added connections and their
// sessions.
// The listeners are handed over (stream listeners closed on stop, datagram
// listeners left open for the replies still to come); handlers, the pool, the
// metrics and the log are the caller's and must outlive the loop.
// Trust: peers are strangers: a connection's bytes reach only its
// session; any peer may stop reading, send without end or vanish.
// Limits: max_connections open at once (a new connection at the cap
// closes the one idle longest, or is closed itself when none is idle);
// idle_timeout_seconds without a byte either way closes a connection;
// kDaemonReadChunk bytes read at a time, at most kDaemonReadChunksPerTurn
// chunks from one connection per turn, parsed kDaemonFeedSlice bytes at a
// time while fewer than kDaemonQueuedRequests requests wait and fewer than
// kDaemonPendingOutput reply bytes are unsent; otherwise the connection is
// not read until they drain. A listener takes at most kDaemonAcceptBatch
// connections per turn, and one that runs out of descriptors rests
// kDaemonAcceptPauseMs. One wait takes at most kDaemonEventBatch events
// and lasts at most kDaemonLoopWaitMaxMs (kDaemonStopPollMs while
// stopping). A worker that has answered kDaemonLingerAfterReplies requests
// of a connection asking in turn waits up to linger_ms for its next
// request, and only while no other connection waits for a worker, the
// connections are below the cap and no stop is under way.
// Fair share: on a listener added with a bounded ListenerShare, the
// requests of one key hold at most its percent of the pool's workers at
// once (at least one); the key is the client a request names (a work's
// key, the policy service's client_address), else, on a listener shared
// `by_peer`, the connection's peer address. A request over its key's
// share stays in the loop, and the connections of other keys behind it
// are served first. A connection holds at most one worker besides, and
// its requests go to that worker together, counted under the first one's
// key.
// Waiting deadline: with queue_wait_ms, a request complete that long
// without a worker is answered with its session's expired_reply instead
// of being run: at once by the loop when it waits in the loop, by the
// worker when it waited behind its own connection's earlier requests.
// Requests are then handed only to idle workers, never queued in the
// pool's backlog, where no deadline could reach them.
// Abandoned work: requests of a connection that was reset, whose reply
// could not be written, or (for a session that does not answer after the
// end) whose peer closed, are dropped unstarted; a work already running
// for it has its lookups called off (SPF_dns_watch_called_off), so its
// check ends at its next lookup, and its reply is dropped.
// Errors: a failed read or write ends that connection once its running
// request is done; accept failures cost nothing but the connection
// (running out of descriptors is logged, at most once an hour).
// Threads: the loop thread (the one that adds the listeners and calls
// run()) accepts, reads, calls the sessions and the datagram handlers, and
// sends; a connection's works run on the pool's workers, each owning its
// connection meanwhile (one that waits for the connection's next request
// reads it, feeds the session and sends the reply itself; connections.cc
// says who touches what). Workers hand finished connections back under
// one lock and wait for a connection's next request under another, each
// with a doorbell of its own. wake() and add_connection() may be called
// from any thread, request_stop() from any thread or a signal handler (it
// only stores an atomic flag and writes to the wake descriptor).
#ifndef VARDEN_TOOLS_VARDEND_CONNECTIONS_H
#define VARDEN_TOOLS_VARDEND_CONNECTIONS_H

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "daemon_limits.h"
#include "hook_list.h"

namespace vardend {

class LogQueue;
class Metrics;
class WorkerPool;

// The key one peer address shares the workers under: its address bytes
// (an IPv4-mapped address as its IPv4 form), or empty for a peer without
// an IP address.
std::string peer_address_key(const sockaddr_storage &peer);

// The work of one complete request.
struct StreamWork {
    StreamWork() = default;
    // A work with no key of its own.
    template <class F, class = std::enable_if_t<std::is_invocable_r_v<std::string, F &>>>
    StreamWork(F answer_with) : answer(std::move(answer_with)) {}
    StreamWork(std::function<std::string()> answer_with, std::string key_of)
        : answer(std::move(answer_with)), key(std::move(key_of)) {}
    // Run on a worker: the reply text (every byte of it is sent, in
    // request order).
    std::function<std::string()> answer;
    // Whom the request is for, when the protocol names it (the policy
    // service's client_address): on a listener shared by request, the
    // key its share is counted under. Empty: the connection's peer
    // address on a listener shared by peer, else no key (never held back).
    std::string key;
    // When the request was complete: the waiting deadline counts from it
    // (set by the connection layer).
    std::chrono::steady_clock::time_point complete_at{};
};

// One connection's protocol state. The layer calls it from one thread at a
// time (the loop thread), never while a worker runs one of its works.
class StreamSession {
  public:
    virtual ~StreamSession() = default;
    // Bytes the peer sent; appends the work of each request they complete,
    // in order. The session keeps the partial line, bounded by its own
    // line limit.
    virtual void feed(std::string_view bytes, std::vector<StreamWork> &done) = 0;
    // The peer closed its sending side: appends the work of the request
    // this completes, if the protocol answers one.
    virtual void finish(std::vector<StreamWork> &done) = 0;
    // Whether a peer that closed its sending side still waits for the
    // replies of its requests. A protocol whose clients never half-close
    // says no: end of input then means the client left, and its requests,
    // queued or running, are dropped.
    virtual bool answers_after_end() const { return true; }
    // The reply to a request that waited past the loop's deadline for a
    // worker, sent instead of running it: the protocol's temporary
    // outcome. Empty: the protocol's requests wait however long it takes.
    virtual std::string expired_reply() const { return {}; }
};

// A stream listener's protocol: makes the session of each new connection.
class StreamHandler {
  public:
    virtual ~StreamHandler() = default;
    virtual std::unique_ptr<StreamSession> open_session() = 0;
};

// A datagram listener's side of the loop.
class DatagramHandler {
  public:
    virtual ~DatagramHandler() = default;
    // Whether a worker could take a datagram now; the listener is watched
    // only then, so datagrams beyond the workers wait in the kernel.
    virtual bool has_room() = 0;
    // The listener is readable: takes a bounded batch of datagrams.
    virtual void on_readable() = 0;
    // Every turn of the loop: hands workers the datagrams it kept back
    // (and answers those that waited too long).
    virtual void take_turn() {}
    // When take_turn must run next even if nothing else happens.
    virtual std::chrono::steady_clock::time_point next_turn() const {
        return std::chrono::steady_clock::time_point::max();
    }
};

// How the connections of a stream listener share its pool's workers.
struct ListenerShare {
    // Requests are counted under their connection's peer address (a work
    // with a key of its own is counted under that).
    bool by_peer = false;
    // Percent of the pool's workers one key may hold at once (at least
    // one); 100 bounds nothing, and then no request is keyed at all. The
    // listeners of one pool share one bound: the first keyed listener's.
    int percent = 100;
};

struct LoopSettings {
    int max_connections = varden::kDaemonDefaultMaxConnections;
    int idle_timeout_seconds = varden::kDaemonDefaultIdleSeconds;  // 0: connections never time out
    int grace_ms = varden::kDaemonShutdownGraceMs;  // running work may finish after stop
    int linger_ms = varden::kDaemonLingerMs;  // a worker's wait for the next request; 0: none
    // A request still waiting for a worker this long after it was complete
    // is answered with its session's expired_reply instead; 0: none.
    int queue_wait_ms = 0;
};

class EventLoop {
  public:
    // `workers` runs the works of every stream connection; its room
    // callback must call wake().
    EventLoop(const LoopSettings &settings, WorkerPool &workers, Metrics &metrics, LogQueue &log);
    ~EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    // False when the loop's own descriptors could not be made (errno set).
    bool ok() const { return epoll_fd_ >= 0 && wake_fd_ >= 0; }
    // Before run(): listeners (non-blocking) and their handlers. A stream
    // listener may bring a pool of its own (null: the loop's `workers`):
    // its connections are served by that pool alone, and wait only for
    // its workers, so traffic of one service never takes the workers that
    // another keeps (the policy service's from the query port's, and the
    // other way round).
    // With a bounded `share`, the requests of one key (a peer address, or
    // the client a request names) get at most their fair share of the
    // pool's workers (see above).
    bool add_stream_listener(int fd, StreamHandler &handler, WorkerPool *pool = nullptr, ListenerShare share = {});
    bool add_datagram_listener(int fd, DatagramHandler &handler);
    // From any thread: a connected stream socket (one end of a socketpair,
    // a descriptor handed in) served with `handler` as if a listener had
    // accepted it: it counts against the cap on the loop's next turn. The
    // loop owns `fd` from the call on (closed at once when it is stopping,
    // or when the loop ends before taking it).
    void add_connection(int fd, StreamHandler &handler);
    // From any thread: makes the loop look at its queues again.
    void wake();
    // From any thread or a signal handler (async-signal-safe): stop.
    void request_stop();
    // Serves until a stop is requested, then winds down (see above).
    void run();

    struct Watched;
    struct Conn;
    struct Source;
    struct Lingering;
    struct Lane;
    // Where a connection is in its life (connections.cc lists the states
    // and the legal transitions), and the tags of its two hooks.
    enum class ConnState : unsigned char;
    struct QueueLink;
    struct AgainLink;

  private:
    bool add_listener(std::unique_ptr<Source> s);
    void accept_from(Source &listener);
    void admit(int fd, StreamHandler &handler, Lane &lane, bool by_peer);
    const std::string &share_key(const Conn &c) const;
    static const std::string &key_of(const Conn &c, const StreamWork &w);
    bool within_share(const Conn &c) const;
    void expire_waiting(std::chrono::steady_clock::time_point now);
    Lane &lane_for(WorkerPool *pool);
    size_t ready_count() const;
    void take_added();
    void on_connection_event(Conn &c, uint32_t events);
    void progress(Conn &c);
    void serve(Conn &c);
    void settle(Conn &c);
    void enter(Conn &c, ConnState next);
    void note_deadline(const Conn &c);
    void read_some(Conn &c);
    void write_out(Conn &c);
    void start_work(Conn &c);
    void watch_input(Conn &c, bool on);
    void run_work(Conn *c, std::vector<StreamWork> works);
    bool linger(Conn &c, bool &released);
    void release_lingering(size_t wanted, bool all);
    void take_completions();
    void close_conn(Conn &c);
    void touch(Conn &c);
    void expire_idle(std::chrono::steady_clock::time_point now);
    void begin_stop();
    int next_timeout_ms(std::chrono::steady_clock::time_point now) const;
    void watch_datagrams();
    void dispatch_ready();
    void take_turns();

    const LoopSettings settings_;
    WorkerPool &workers_;
    Metrics &metrics_;
    LogQueue &log_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> wake_pending_{false};
    bool stopping_ = false;
    std::chrono::steady_clock::time_point stop_deadline_;
    std::vector<std::unique_ptr<Source>> sources_;
    // The open connections, each at its own `slot`; a closed one is moved
    // to closed_ and freed after the events of one wait.
    std::vector<std::unique_ptr<Conn>> conns_;
    std::vector<std::unique_ptr<Conn>> closed_;
    // The lists a connection is in follow from its state (connections.cc):
    // idle_ holds the kIdle ones, longest idle first; each lane's ready
    // list the kReady ones waiting for a worker of its pool; again_ those
    // with data left to read and room for it, whatever their state.
    HookList<Conn, QueueLink> idle_;
    std::vector<std::unique_ptr<Lane>> lanes_;  // one per pool, made on the loop thread
    HookList<Conn, AgainLink> again_;
    std::vector<Conn *> turns_;  // take_turns' list, kept for its capacity
    std::atomic<int> open_{0};  // workers read it: none lingers at the cap
    std::mutex done_mutex_;
    std::vector<Conn *> done_;  // connections whose work a worker has finished
    std::mutex added_mutex_;
    std::vector<std::pair<int, StreamHandler *>> added_;  // add_connection's, not yet admitted
    // Workers waiting on their connection for its next request, longest
    // first, and what the loop last saw of the demand for workers. A
    // waiting worker is handed back as soon as another connection needs
    // one, the connections reach the cap or the daemon stops.
    std::mutex linger_mutex_;
    HookList<Lingering, Lingering> lingering_;
    size_t wanted_ = 0;    // connections waiting for a worker, as of the loop's last turn
    size_t released_ = 0;  // lingering workers told to hand back, not yet done
    bool linger_closed_ = false;  // stopping: nobody lingers any more
};

}  // namespace vardend

#endif
