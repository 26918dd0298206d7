/*
 * spf_dns_ares: the DNS layer over c-ares, the asynchronous resolver.
 *
 * What it does: sends each question with ares_send on a channel of the
 * calling thread and drives that channel itself (poll on the channel's
 * sockets) until the answer comes, the resolver gives up, or the check's
 * time budget (spf_dns_budget) is spent. The answer message goes through
 * the resolver layer's own parser (dns_parse_answer), and its failures map
 * to the herrno values the system resolver gives for them, with the same
 * debug lines: callers cannot tell the two layers apart by what they
 * answer. Truncated UDP answers are asked again over TCP by c-ares; both
 * ways are cut off by the budget. Names that do not exist may be handed to
 * a layer below, as by the resolver layer.
 * Owns: the layer object, its counters and the channel that every thread's
 * channel is copied from (its layer_data); per thread, one channel per
 * layer in use (kAresChannelsPerThread at most) and the buffer that
 * receives its answers, freed when the thread ends. Containers returned
 * belong to the caller.
 * Questions are built by the system resolver's res_nmkquery, so a name
 * means what it means to the resolver layer.
 * Trust: answers come from the network. c-ares drops replies whose id or
 * question differ from what was asked; the layer checks the question
 * again before the parser reads the answer, and the parser bounds every
 * record by the message.
 * Limits: answers up to kDnsMaxMessage bytes; servers are read once per
 * layer (resolv.conf, or the caller's list from SPF_dns_ares_set_servers);
 * sockets stay open between questions (no socket per query); the waits
 * and tries are the system resolver's (resolv.conf's timeout: and
 * attempts:) while the budget lasts, and a lookup never waits past the
 * budget.
 * Errors: no DNS failure is an error here: it becomes the container's
 * herrno. A channel that cannot be made answers TRY_AGAIN. Only running
 * out of memory for the container gives NULL (fatal in the dispatcher).
 * Threads: c-ares channels are not thread-safe, so each thread has its
 * own (thread_local), copied from the layer's under the layer's mutex; a
 * thread's channel is only ever touched by that thread. A layer is known
 * to the threads by a process-unique id, so a channel left in another
 * thread by a destroyed layer is never used again (it is freed when that
 * thread ends or needs the slot). Questions asked ahead, the scopes
 * they were asked in and the measure of round trips waited live in the
 * thread's state too. One process-wide mutex makes the system resolver's
 * state (read once per thread and per layer) be read and freed by one
 * thread at a time. The counters are relaxed atomics. While a lookup
 * waits, answers to questions asked ahead are told to the thread's
 * listener (dns_ahead_listener), which may ask more on the same channel:
 * the reply awaited is held by the lookup, not by the thread's list, so
 * it stays where it is.
 */
#include <varden/spf_dns.h>

#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "dns/spf_dns_budget.h"
#include "dns/spf_dns_internal.h"
#include "dns/spf_dns_lifetimes.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <resolv.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

using varden::kDnsMaxMessage;

namespace {

// A thread that uses more c-ares layers than this at once (tests making
// many layers) gives up the channel it used longest ago.
constexpr size_t kAresChannelsPerThread = 4;

constexpr size_t kDnsHeaderSize = 12;

// Questions one thread may have asked ahead at once (a check asks at most
// the names of one mx or ptr term ahead, inside a pair of terms asked
// together, and over its whole walk the lookup limit's worth of records;
// past this nothing more is asked ahead, which only costs time).
constexpr size_t kAresAheadMax = 64;

std::atomic<uint64_t> ares_next_id{1};
// The system resolver's state is read (res_ninit) and freed (res_nclose)
// one thread at a time: glibc's shared cache of resolv.conf and the
// memory it hands around are guarded inside glibc, where ThreadSanitizer
// cannot see it; a thread does this once.
std::mutex ares_res_lock;
std::once_flag ares_library_once;
int ares_library_status = ARES_SUCCESS;

// The layer's private data.
struct AresLayer {
    uint64_t id = ares_next_id.fetch_add(1, std::memory_order_relaxed);
    varden::DnsOutcomeCounters counters;
    std::mutex lock;                // guards model and servers
    ares_channel model = nullptr;   // every thread's channel is a copy of it
    std::string servers;            // the caller's list; "" for resolv.conf
    // Raised when the servers change, so threads make their channel again.
    std::atomic<uint64_t> generation{1};

    ~AresLayer() {
        if (model != nullptr) ares_destroy(model);
    }
};

// One thread's channel for one layer.
struct AresChannel {
    uint64_t layer_id = 0;
    uint64_t generation = 0;
    uint64_t last_used = 0;
    ares_channel channel = nullptr;
};

// The reply to one question.
struct AresReply {
    bool done = false;
    bool ahead = false;  // asked ahead of its lookup
    int status = ARES_SUCCESS;
    std::vector<unsigned char> answer;
};

// One question on a thread's channel: asked by a lookup, or ahead of the
// lookups that will want it (dns_ares_prefetch). Kept on the heap: c-ares
// holds the address of its reply until it calls back.
struct AresQuestion {
    uint64_t layer_id = 0;
    std::string name;
    int rr_type = 0;
    unsigned char query[PACKETSZ];
    int qlen = 0;
    int round = 0;  // the round trip it waits in (dns_ares_round_trips)
    AresReply reply;
};

// Scopes of questions asked ahead open on one layer in one thread.
struct AresAheadScopes {
    uint64_t layer_id;
    int open;
};

// What a thread keeps between its lookups.
struct AresThread {
    std::vector<AresChannel> channels;
    uint64_t uses = 0;
    // Questions asked ahead, in flight or answered, until a lookup takes
    // them or the prefetch ends.
    std::vector<std::unique_ptr<AresQuestion>> ahead;
    std::vector<AresAheadScopes> scopes;
    // The deepest round trip a lookup has waited for since the reset.
    int rounds_waited = 0;
    // An answer to a question asked ahead came in since the listener
    // (dns_ahead_listener) was last told.
    bool ahead_news = false;
    // The system resolver's state, only to build questions with
    // res_nmkquery: names are read exactly as the resolver layer reads
    // them (\DDD and \X escapes, what no query can hold).
    struct __res_state res {};
    bool res_ready = false;

    AresThread() = default;
    AresThread(const AresThread &) = delete;
    AresThread &operator=(const AresThread &) = delete;
    ~AresThread() {
        for (auto &c : channels) ares_destroy(c.channel);
        if (res_ready) {
            std::lock_guard<std::mutex> hold(ares_res_lock);
            res_nclose(&res);
        }
    }
};

thread_local std::unique_ptr<AresThread> ares_thread;

void ares_reply_cb(void *arg, int status, int /*timeouts*/, unsigned char *abuf, int alen) {
    auto *r = static_cast<AresReply *>(arg);
    r->done = true;
    // Callbacks run on the thread that drives the channel: its own state.
    if (status == ARES_SUCCESS && r->ahead && ares_thread != nullptr) ares_thread->ahead_news = true;
    r->status = status;
    r->answer.clear();
    if (status == ARES_SUCCESS && abuf != nullptr && alen > 0) {
        const size_t len = static_cast<size_t>(alen) < kDnsMaxMessage ? static_cast<size_t>(alen) : kDnsMaxMessage;
        try {
            r->answer.assign(abuf, abuf + len);
        } catch (const std::bad_alloc &) {
            r->status = ARES_ENOMEM;  // no exception may cross c-ares
        }
    }
}

// The layer's model channel, made on first use from resolv.conf or the
// caller's servers. Under the layer's lock.
ares_channel ares_model_locked(AresLayer *l) {
    if (l->model != nullptr) return l->model;
    std::call_once(ares_library_once, [] { ares_library_status = ares_library_init(ARES_LIB_INIT_ALL); });
    if (ares_library_status != ARES_SUCCESS) return nullptr;
    ares_options opts{};
    // STAYOPEN: one socket per thread serves every question. NOCHECKRESP:
    // a SERVFAIL or REFUSED answer ends the question at once and is
    // mapped below, as the system resolver maps it.
    opts.flags = ARES_FLAG_STAYOPEN | ARES_FLAG_NOCHECKRESP | ARES_FLAG_NOSEARCH;
    int mask = ARES_OPT_FLAGS;
    // The system resolver's waits and tries (resolv.conf's timeout: and
    // attempts:, or its own defaults of 5 s and 2, where c-ares would try
    // 4 times): without a budget a silent server costs what it costs
    // through the resolver layer.
    struct __res_state system {};
    {
        std::lock_guard<std::mutex> hold(ares_res_lock);
        if (res_ninit(&system) == 0) {
            opts.timeout = system.retrans * 1000;
            opts.tries = system.retry;
            mask |= ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
            res_nclose(&system);
        }
    }
    ares_channel ch = nullptr;
    if (ares_init_options(&ch, &opts, mask) != ARES_SUCCESS) return nullptr;
    if (!l->servers.empty() && ares_set_servers_ports_csv(ch, l->servers.c_str()) != ARES_SUCCESS) {
        ares_destroy(ch);
        return nullptr;
    }
    l->model = ch;
    return ch;
}

// This thread's channel for the layer; NULL when none can be made.
ares_channel ares_thread_channel(AresLayer *l) {
    if (ares_thread == nullptr) ares_thread.reset(new (std::nothrow) AresThread());
    AresThread *t = ares_thread.get();
    if (t == nullptr) return nullptr;
    const uint64_t generation = l->generation.load(std::memory_order_acquire);
    AresChannel *slot = nullptr;
    for (auto &c : t->channels) {
        if (c.layer_id == l->id) slot = &c;
    }
    if (slot != nullptr && slot->generation == generation) {
        slot->last_used = ++t->uses;
        return slot->channel;
    }
    if (slot == nullptr && t->channels.size() >= kAresChannelsPerThread) {
        slot = &t->channels[0];
        for (auto &c : t->channels) {
            if (c.last_used < slot->last_used) slot = &c;
        }
    }
    if (slot != nullptr) {
        ares_destroy(slot->channel);
        slot->channel = nullptr;
        slot->layer_id = 0;
    } else {
        t->channels.emplace_back();
        slot = &t->channels.back();
    }
    ares_channel ch = nullptr;
    {
        std::lock_guard<std::mutex> hold(l->lock);
        ares_channel model = ares_model_locked(l);
        if (model == nullptr || ares_dup(&ch, model) != ARES_SUCCESS) ch = nullptr;
    }
    if (ch == nullptr) return nullptr;  // the empty slot is taken next time
    *slot = AresChannel{l->id, generation, ++t->uses, ch};
    return ch;
}

// Drives the channel until the reply is in or the budget is spent; true
// when the budget ended it.
bool ares_wait(ares_channel ch, const AresReply &reply) {
    while (!reply.done) {
        const int64_t left = varden::dns_budget_left_ms();
        if (left == 0) {
            ares_cancel(ch);  // calls back at once with ARES_ECANCELLED
            return true;
        }
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        nfds_t n = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
            if (events == 0) continue;
            fds[n].fd = socks[i];
            fds[n].events = events;
            fds[n].revents = 0;
            ++n;
        }
        timeval tv{};
        const timeval *next = ares_timeout(ch, nullptr, &tv);
        if (n == 0 && next == nullptr) {
            // Nothing to wait for and no answer: c-ares has lost the
            // question. Never expected; never wait for ever.
            ares_cancel(ch);
            return false;
        }
        int64_t wait_ms = next != nullptr ? next->tv_sec * 1000 + (next->tv_usec + 999) / 1000 : 1000;
        if (left > 0 && left < wait_ms) wait_ms = left;
        const int got = poll(fds, n, static_cast<int>(wait_ms));
        if (got < 0) {
            if (errno == EINTR) continue;
            ares_cancel(ch);
            return false;
        }
        if (got == 0) {
            ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
            continue;
        }
        for (nfds_t i = 0; i < n && !reply.done; ++i) {
            const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool writable = (fds[i].revents & POLLOUT) != 0;
            if (!readable && !writable) continue;
            ares_process_fd(ch, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
        }
        // Answers asked ahead came in while this one is still awaited:
        // the walk may ask what they lead to now (on this channel too;
        // the reply awaited is not in the thread's list, so it stays put).
        AresThread *t = ares_thread.get();
        if (!reply.done && t != nullptr && t->ahead_news && varden::dns_ahead_listener != nullptr) {
            t->ahead_news = false;
            varden::dns_ahead_listener->answers_in();
        }
    }
    return false;
}

// True when the reply's question section is the one asked (letter case
// aside): c-ares checks it already; the parser must never read an answer
// to another question.
bool ares_same_question(const unsigned char *query, size_t qlen, const unsigned char *reply, size_t rlen) {
    if (qlen < kDnsHeaderSize || rlen < qlen) return false;
    if (reply[4] != 0 || reply[5] != 1) return false;  // exactly one question
    for (size_t i = kDnsHeaderSize; i < qlen; ++i) {
        unsigned char a = query[i], b = reply[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// The herrno of an answer message that holds no answer records, or whose
// rcode is not NOERROR, as the system resolver gives it: 0 when the
// answer is to be parsed. An answer refused or failed by the server is a
// temporary failure (the system resolver tries its other servers and then
// says so), FORMERR and other codes are permanent.
int ares_answer_herrno(const unsigned char *m, size_t len) {
    const int rcode = m[3] & 0x0f;
    const int ancount = (m[6] << 8) | m[7];
    (void)len;
    switch (rcode) {
        case ns_r_noerror: return ancount == 0 ? SPF_DNS_NO_DATA : 0;
        case ns_r_nxdomain: return SPF_DNS_HOST_NOT_FOUND;
        case ns_r_servfail:
        case ns_r_notimpl:
        case ns_r_refused: return SPF_DNS_TRY_AGAIN;
        default: return SPF_DNS_NO_RECOVERY;
    }
}

// The list for c-ares when `list` is ADDR[:PORT] entries separated by
// commas (an IPv4 address with an optional port, an IPv6 address alone or
// as [ADDR] with an optional port); false when it is not. c-ares is more
// lenient than an operator's typing deserves (it skips what it cannot
// read) and takes no brackets without a port.
bool ares_servers_csv(const std::string &list, std::string *out) {
    out->clear();
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string entry = list.substr(start, end - start);
        std::string addr = entry, port;
        int family = AF_INET;
        if (!entry.empty() && entry[0] == '[') {
            const size_t close = entry.find(']');
            if (close == std::string::npos) return false;
            addr = entry.substr(1, close - 1);
            family = AF_INET6;
            if (close + 1 < entry.size()) {
                if (entry[close + 1] != ':') return false;
                port = entry.substr(close + 2);
                if (port.empty()) return false;
            }
        } else if (std::count(entry.begin(), entry.end(), ':') > 1) {
            family = AF_INET6;
        } else if (const size_t colon = entry.find(':'); colon != std::string::npos) {
            addr = entry.substr(0, colon);
            port = entry.substr(colon + 1);
            if (port.empty()) return false;
        }
        unsigned char bytes[16];
        if (inet_pton(family, addr.c_str(), bytes) != 1) return false;
        if (!port.empty()) {
            if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
            const long p = strtol(port.c_str(), nullptr, 10);
            if (p < 1 || p > 65535) return false;
        }
        if (!out->empty()) *out += ',';
        *out += port.empty() ? addr : entry;
        start = end + 1;
    }
    return true;
}

SPF_dns_rr_t *ares_lookup(SPF_dns_server_t *spf_dns_server, const char *domain, int rr_type, int should_cache);

AresLayer *ares_layer(SPF_dns_server_t *layer) {
    return layer->lookup == ares_lookup ? static_cast<AresLayer *>(layer->layer_data) : nullptr;
}

// The failure of a question: counted, printed, handed below when the name
// does not exist and there is a layer below, else a container without
// items.
SPF_dns_rr_t *ares_failed(SPF_dns_server_t *spf_dns_server, AresLayer *l, const char *domain, int rr_type,
                          int should_cache, int herrno, bool timed_out) {
    l->counters.count(herrno, timed_out);
    if (spf_dns_server->debug)
        SPF_debug("query failed: err = %d  %s (%d): %s", -1, hstrerror(herrno), herrno, domain);
    if (herrno == SPF_DNS_HOST_NOT_FOUND && spf_dns_server->layer_below != nullptr)
        return SPF_dns_lookup(spf_dns_server->layer_below, domain, rr_type, should_cache);
    return SPF_dns_rr_new_for(spf_dns_server, domain, rr_type, 0, herrno);
}

// Builds the question with the system resolver's own builder, so a name
// means what it means to the resolver layer (\\DDD and \\X escapes, what no
// query can hold). c-ares sets the id itself. False when no query can
// hold the name.
bool ares_question_make(AresThread *t, uint64_t layer_id, const char *domain, int rr_type, AresQuestion *q) {
    if (!t->res_ready) {
        std::lock_guard<std::mutex> hold(ares_res_lock);
        t->res_ready = res_ninit(&t->res) == 0;
    }
    if (!t->res_ready) return false;
    q->layer_id = layer_id;
    q->name = domain;
    q->rr_type = rr_type;
    q->qlen = res_nmkquery(&t->res, ns_o_query, domain, ns_c_in, rr_type, nullptr, 0, nullptr, q->query,
                           sizeof q->query);
    return q->qlen >= static_cast<int>(kDnsHeaderSize);
}

// The container for an answered question, as the resolver layer makes it.
SPF_dns_rr_t *ares_answer(SPF_dns_server_t *spf_dns_server, AresLayer *l, const char *domain, int rr_type,
                          int should_cache, const AresQuestion &q, bool cut_off) {
    const AresReply &reply = q.reply;
    if (reply.status != ARES_SUCCESS || reply.answer.size() < kDnsHeaderSize) {
        // Silence, a refused connection, a reply c-ares could not use, or
        // the budget: a temporary failure, as the system resolver says.
        const bool timed_out = cut_off || reply.status == ARES_ETIMEOUT;
        return ares_failed(spf_dns_server, l, domain, rr_type, should_cache, SPF_DNS_TRY_AGAIN, timed_out);
    }
    const unsigned char *m = reply.answer.data();
    const size_t len = reply.answer.size();
    if (!ares_same_question(q.query, static_cast<size_t>(q.qlen), m, len))
        return ares_failed(spf_dns_server, l, domain, rr_type, should_cache, SPF_DNS_TRY_AGAIN, false);
    const bool keep_ttl = varden::dns_answer_ttls;
    const int herrno = ares_answer_herrno(m, len);
    if (herrno != 0) {
        SPF_dns_rr_t *failed = ares_failed(spf_dns_server, l, domain, rr_type, should_cache, herrno, false);
        // A negative answer lives as its SOA says, as through the resolver
        // layer (not one the layer below gave).
        if (failed != nullptr && keep_ttl && failed->source == spf_dns_server &&
            (herrno == SPF_DNS_HOST_NOT_FOUND || herrno == SPF_DNS_NO_DATA))
            failed->ttl = varden::dns_negative_ttl(m, len);
        return failed;
    }
    SPF_dns_rr_t *rr =
            varden::dns_parse_answer(spf_dns_server, domain, rr_type, m, len, spf_dns_server->debug, keep_ttl);
    if (rr != nullptr) l->counters.count(rr->herrno, false);
    return rr;
}

using AresAheadList = std::vector<std::unique_ptr<AresQuestion>>;

// The thread's question asked ahead for this layer, name and type, or the
// list's end.
AresAheadList::iterator ares_find_ahead(AresThread *t, uint64_t layer_id, const char *domain, int rr_type) {
    return std::find_if(t->ahead.begin(), t->ahead.end(), [&](const std::unique_ptr<AresQuestion> &q) {
        return q->layer_id == layer_id && q->rr_type == rr_type && q->name == domain;
    });
}

// The question asked ahead for this layer, name and type, taken from the
// thread's list; NULL when there is none.
std::unique_ptr<AresQuestion> ares_take_ahead(AresThread *t, uint64_t layer_id, const char *domain, int rr_type) {
    const auto it = ares_find_ahead(t, layer_id, domain, rr_type);
    if (it == t->ahead.end()) return nullptr;
    std::unique_ptr<AresQuestion> taken = std::move(*it);
    t->ahead.erase(it);
    return taken;
}

SPF_dns_rr_t *ares_lookup(SPF_dns_server_t *spf_dns_server, const char *domain, int rr_type, int should_cache) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    if (domain == nullptr)  // nothing to ask; no caller of the library does this
        return SPF_dns_rr_new_for(spf_dns_server, domain, rr_type, 0, SPF_DNS_NO_RECOVERY);
    AresLayer *l = static_cast<AresLayer *>(spf_dns_server->layer_data);
    ares_channel ch = ares_thread_channel(l);
    if (ch == nullptr) return ares_failed(spf_dns_server, l, domain, rr_type, should_cache, SPF_DNS_TRY_AGAIN, false);
    AresThread *t = ares_thread.get();

    // Asked ahead: its answer may be in already; else the wait goes on
    // with the other questions still in flight.
    std::unique_ptr<AresQuestion> q = ares_take_ahead(t, l->id, domain, rr_type);
    if (q == nullptr) {
        q.reset(new (std::nothrow) AresQuestion());
        if (q == nullptr) return nullptr;  // out of memory: fatal in the dispatcher
        // A name that cannot be put into a query is what the system
        // resolver calls a permanent failure.
        if (!ares_question_make(t, l->id, domain, rr_type, q.get()))
            return ares_failed(spf_dns_server, l, domain, rr_type, should_cache, SPF_DNS_NO_RECOVERY, false);
        q->round = t->rounds_waited + 1;
        ares_send(ch, q->query, q->qlen, ares_reply_cb, &q->reply);
    }
    const bool cut_off = ares_wait(ch, q->reply);
    t->rounds_waited = std::max(t->rounds_waited, q->round);
    if (cut_off) varden::dns_budget_note_ran_out();
    return ares_answer(spf_dns_server, l, domain, rr_type, should_cache, *q, cut_off);
}

// Ends this thread's questions asked ahead for the layer: cancels those
// in flight (their callbacks run now, while the replies still exist) and
// forgets them.
void ares_end_ahead(AresThread *t, uint64_t layer_id) {
    bool in_flight = false;
    for (const auto &q : t->ahead)
        if (q->layer_id == layer_id && !q->reply.done) in_flight = true;
    if (in_flight) {
        for (auto &c : t->channels)
            if (c.layer_id == layer_id) ares_cancel(c.channel);
    }
    t->ahead.erase(std::remove_if(t->ahead.begin(), t->ahead.end(),
                                  [&](const std::unique_ptr<AresQuestion> &q) { return q->layer_id == layer_id; }),
                   t->ahead.end());
}

void ares_destroy_layer(SPF_dns_server_t *spf_dns_server) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    auto *l = static_cast<AresLayer *>(spf_dns_server->layer_data);
    // This thread's channel goes now; other threads' go when they end or
    // need the slot (the id is never used again).
    if (l != nullptr && ares_thread != nullptr) {
        ares_end_ahead(ares_thread.get(), l->id);
        auto &scopes = ares_thread->scopes;
        scopes.erase(std::remove_if(scopes.begin(), scopes.end(),
                                    [&](const AresAheadScopes &s) { return s.layer_id == l->id; }),
                     scopes.end());
        auto &channels = ares_thread->channels;
        for (size_t i = 0; i < channels.size(); ++i) {
            if (channels[i].layer_id != l->id) continue;
            ares_destroy(channels[i].channel);
            channels.erase(channels.begin() + static_cast<long>(i));
            break;
        }
    }
    delete l;
    free(spf_dns_server);
}

}  // namespace

namespace varden {

bool dns_ares_prefetch(SPF_dns_server_t *layer, const std::vector<DnsQuestion> &questions) {
    AresLayer *l = ares_layer(layer);
    if (l == nullptr) return false;
    ares_channel ch = ares_thread_channel(l);
    AresThread *t = ares_thread.get();
    if (t == nullptr) return true;  // no memory for the thread: the lookups will say so
    bool counted = false;
    for (AresAheadScopes &s : t->scopes)
        if (s.layer_id == l->id) {
            ++s.open;
            counted = true;
        }
    if (!counted) t->scopes.push_back(AresAheadScopes{l->id, 1});
    if (ch == nullptr) return true;  // the lookups will say why
    for (const DnsQuestion &question : questions) {
        if (t->ahead.size() >= kAresAheadMax) break;
        if (ares_find_ahead(t, l->id, question.name, question.rr_type) != t->ahead.end()) continue;  // asked
        std::unique_ptr<AresQuestion> q(new (std::nothrow) AresQuestion());
        if (q == nullptr) break;
        if (!ares_question_make(t, l->id, question.name, question.rr_type, q.get()))
            continue;  // its lookup says so
        q->round = t->rounds_waited + 1;
        q->reply.ahead = true;
        AresQuestion *sent = q.get();
        t->ahead.push_back(std::move(q));
        ares_send(ch, sent->query, sent->qlen, ares_reply_cb, &sent->reply);
    }
    return true;
}

bool dns_ares_prefetch_end(SPF_dns_server_t *layer) {
    AresLayer *l = ares_layer(layer);
    if (l == nullptr) return false;
    AresThread *t = ares_thread.get();
    if (t == nullptr) return true;
    auto &scopes = t->scopes;
    for (size_t i = 0; i < scopes.size(); ++i) {
        if (scopes[i].layer_id != l->id) continue;
        if (--scopes[i].open > 0) return true;  // an outer scope still waits for its questions
        scopes.erase(scopes.begin() + static_cast<long>(i));
        break;
    }
    ares_end_ahead(t, l->id);
    return true;
}

SPF_dns_rr_t *dns_ares_ahead_answer(SPF_dns_server_t *layer, const char *name, int rr_type) {
    AresLayer *l = ares_layer(layer);
    if (l == nullptr || ares_thread == nullptr) return nullptr;
    AresThread *t = ares_thread.get();
    const auto it = ares_find_ahead(t, l->id, name, rr_type);
    if (it == t->ahead.end()) return nullptr;
    const AresQuestion &q = **it;
    const AresReply &reply = q.reply;
    if (!reply.done || reply.status != ARES_SUCCESS || reply.answer.size() < kDnsHeaderSize) return nullptr;
    const unsigned char *m = reply.answer.data();
    const size_t len = reply.answer.size();
    if (!ares_same_question(q.query, static_cast<size_t>(q.qlen), m, len)) return nullptr;
    const int herrno = ares_answer_herrno(m, len);
    if (herrno != 0) return SPF_dns_rr_new_for(layer, name, rr_type, 0, herrno);
    return dns_parse_answer(layer, name, rr_type, m, len, 0, false);
}

int dns_ares_round_trips() { return ares_thread != nullptr ? ares_thread->rounds_waited : 0; }

void dns_ares_round_trips_reset() {
    if (ares_thread != nullptr) ares_thread->rounds_waited = 0;
}

bool dns_ares_add_stats(SPF_dns_server_t *layer, DnsLayerStats *out) {
    const AresLayer *l = ares_layer(layer);
    if (l == nullptr) return false;
    l->counters.add_to(out);
    return true;
}

}  // namespace varden

extern "C" {

static SPF_dns_server_t *dns_ares_new(SPF_dns_server_t *layer_below, const char *name, int debug) {
    SPF_dns_server_t *layer =
            varden::dns_layer_new(ares_destroy_layer, ares_lookup, layer_below, name, "ares", debug);
    if (layer == nullptr) return nullptr;
    auto *l = new (std::nothrow) AresLayer();
    layer->layer_data = l;
    if (l == nullptr) {
        ares_destroy_layer(layer);
        return nullptr;
    }
    // The servers are read now, once: a resolver that cannot start fails
    // here as the resolver layer does.
    bool ready;
    {
        std::lock_guard<std::mutex> hold(l->lock);
        ready = ares_model_locked(l) != nullptr;
    }
    if (!ready) {
        ares_destroy_layer(layer);
        return nullptr;
    }
    return layer;
}

SPF_dns_server_t *SPF_dns_ares_new(SPF_dns_server_t *layer_below, const char *name, int debug) {
    return varden::guard([&] { return dns_ares_new(layer_below, name, debug); });
}

static SPF_errcode_t dns_ares_set_servers(SPF_dns_server_t *spf_dns_server, const char *servers) {
    AresLayer *l = ares_layer(spf_dns_server);
    if (l == nullptr) return SPF_E_NOT_CONFIGURED;
    std::string list;
    if (servers != nullptr && servers[0] != '\0' && !ares_servers_csv(servers, &list)) return SPF_E_BAD_OPTION;
    std::lock_guard<std::mutex> hold(l->lock);
    ares_channel model = ares_model_locked(l);
    if (model == nullptr) return SPF_E_INTERNAL;
    // c-ares keeps the servers it has when it refuses a list.
    if (!list.empty() && ares_set_servers_ports_csv(model, list.c_str()) != ARES_SUCCESS) return SPF_E_BAD_OPTION;
    if (list.empty()) {
        // Back to resolv.conf: a fresh model reads it again.
        ares_destroy(l->model);
        l->model = nullptr;
        l->servers.clear();
        if (ares_model_locked(l) == nullptr) return SPF_E_INTERNAL;
    }
    l->servers = list;
    l->generation.fetch_add(1, std::memory_order_release);
    return SPF_E_NONE;
}

SPF_errcode_t SPF_dns_ares_set_servers(SPF_dns_server_t *spf_dns_server, const char *servers) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    return varden::guard([&] { return dns_ares_set_servers(spf_dns_server, servers); });
}

}  // extern "C"
