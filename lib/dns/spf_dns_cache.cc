/*
 * spf_dns_cache: a DNS layer that keeps copies of the answers below it.
 *
 * What it does: a chained hash table keyed by name and type. Hits hand out
 * a copy of the stored answer and move it to the front of its bucket;
 * misses ask the layer below with the lock released and store a copy whose
 * lifetime is raised to fixed floors. Expired entries are dropped by the
 * searches that meet them. Temporary failures (TRY_AGAIN) are never
 * stored: one lost packet must not fail every check of a domain for the
 * whole error lifetime.
 * The layer holds at most max_entries answers (by default 128 per bucket
 * of the cache bits, at most 65536). When a new answer finds it full, an
 * expired answer goes first (the one that expired earliest), else the
 * oldest stored. Hits neither renew an answer's age nor its lifetime. The
 * table has a bucket per entry of the limit (a power of two, at least
 * 2^cache_bits, at most 65536), so buckets stay short when full.
 * The stored answers also take at most max_bytes bytes (kDnsCacheMaxBytes
 * by default; each entry counted with its node, container, name, slot
 * arrays and item buffers): a new answer that would pass it pushes out
 * answers in the same order, and an answer larger than the whole limit is
 * not stored. Names too long for DNS never reach the layer (the
 * dispatcher answers them).
 * A bucket holds at most kDnsCacheBucketMax entries: the hash reads only
 * the first non-dot characters of a name, so a stranger can pick any
 * number of names for one bucket. A new answer for a full bucket first
 * drops the bucket's expired entries, else its oldest stored one; below
 * that cap nothing changes.
 * While the check on this thread keeps answer TTLs (spf_dns_lifetimes, the
 * RFC 7208 mode), every answer is stored, whatever its worth-caching flag,
 * for exactly its own TTL and no floor; an answer of TTL 0 is not stored.
 * Owns: the table, its nodes and every stored container (layer_data).
 * Not owned: the layer below (SPF_dns_free walks the chain). Containers
 * returned belong to the caller.
 * Trust: names come from strangers; they are hashed over a bounded number
 * of characters and compared exactly.
 * Limits: 1..16 cache bits; the hash reads at most hash_limit non-dot
 * characters; at most max_entries entries (1 or more) of at most max_bytes
 * bytes (1 or more); at most kDnsCacheBucketMax entries in one bucket.
 * Counts hits and misses (per-thread slots of atomics, outside the locks).
 * Errors: a missing layer below or bad cache bits are fatal reports; out
 * of memory while storing only skips the store, while copying a hit gives
 * NULL (fatal in the dispatcher).
 * Threads: the buckets are grouped into shards (bucket index modulo the
 * shard count, which never exceeds the smallest table), each with a
 * reader-writer lock over its buckets' links (CacheShardLock, whose
 * readers count in per-thread slots); the store lock guards the
 * lanes, the counts, the bounds, the floors and every removal. A hit walks
 * its bucket under its shard's lock shared and copies the answer there, so
 * hits of many threads, also on one name, run side by side; when the
 * entry is not at its bucket's front, the hit then moves it there if the
 * shard is free at that instant (a hit that finds the shard busy leaves
 * the order to the concurrent ones). A search that meets an expired entry
 * takes the store lock, then the shard lock exclusively, and removes it.
 * Stores take the store lock, then each shard lock they change, one at a
 * time. Lock order: store lock, then one shard lock; a rehash takes every
 * shard lock in index order. Stored containers never change after they are
 * linked. No lock is held while the layer below is asked.
 */
#include <varden/spf_dns.h>

#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "diag/spf_thread_slot.h"
#include "dns/spf_dns_internal.h"
#include "dns/spf_dns_lifetimes.h"
#include "dns/spf_dns_trace.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>

static_assert(varden::kDnsCacheBitsMin == SPF_DNS_CACHE_BITS_MIN &&
                  varden::kDnsCacheBitsMax == SPF_DNS_CACHE_BITS_MAX,
              "one range of cache bits");
static_assert(varden::kDnsCacheMaxBytes == SPF_DNS_CACHE_MAX_BYTES, "one default byte limit");

namespace {

// One stored answer. It sits in two intrusive lists: its bucket (front:
// most recently found) and the lane of its lifetime (front: oldest).
struct CacheNode {
    CacheNode *next;    // bucket
    CacheNode **pprev;  // the link of the bucket that points here
    CacheNode *newer;   // lane
    CacheNode *older;
    SPF_dns_rr_t *rr;   // owned
    uint64_t seq;       // insertion order, over all lanes
    size_t bytes;       // what the entry takes, as counted against max_bytes
    uint16_t hash;
    uint8_t lane;
};

// Answers stored with one lifetime, oldest first. With a steady clock
// their expiry instants rise along the lane, so the lane fronts hold both
// the earliest expiry and the oldest entry of the whole table: eviction
// looks at kDnsCacheLanes nodes, not at every entry. The resolver layer
// records no TTL, so its answers take a few floor values and lanes are
// never short; when more lifetimes than lanes are live, a lane takes the
// nearest lifetime and its order is only close to expiry order.
struct CacheLane {
    long ttl = 0;
    CacheNode *oldest = nullptr;
    CacheNode *newest = nullptr;
};

// A power of two. A rehash holds every shard lock and the store lock at
// once: the thread sanitizer follows at most 64 locks held by a thread.
constexpr int kCacheShardsMax = 32;
constexpr int kCacheCountSlots = 64;

constexpr int kCacheReaderSlots = 16;  // a power of two

// Each thread reads through a slot of its own while there are enough.
int cache_reader_slot() { return varden::thread_slot(kCacheReaderSlots); }

// A reader-writer lock whose readers count in per-thread slots, each on a
// line of its own: readers of one shard (every thread asking the same
// names) write no shared line, where one reader count would bounce
// between the cores on every lookup. A reader counts itself, then backs
// off while a writer is in; a writer (one at a time, behind its mutex)
// announces itself, then waits for every slot to empty. Both steps are
// sequentially consistent, so a reader and a writer never both go in.
// Writers are rare here (stores, moves to the front, removals).
class CacheShardLock {
  public:
    void lock_shared() {
        std::atomic<int> &mine = readers_[cache_reader_slot()].n;
        for (;;) {
            mine.fetch_add(1, std::memory_order_seq_cst);
            if (!writer_.load(std::memory_order_seq_cst)) return;
            mine.fetch_sub(1, std::memory_order_release);
            for (int spins = 0; writer_.load(std::memory_order_acquire); ++spins) relax(spins);
        }
    }
    void unlock_shared() { readers_[cache_reader_slot()].n.fetch_sub(1, std::memory_order_release); }
    void lock() {
        writers_.lock();
        enter();
    }
    // Like a shared mutex's: fails at once when a reader or writer is in.
    bool try_lock() {
        if (!writers_.try_lock()) return false;
        writer_.store(true, std::memory_order_seq_cst);
        for (ReaderSlot &r : readers_) {
            if (r.n.load(std::memory_order_seq_cst) != 0) {
                unlock();
                return false;
            }
        }
        return true;
    }
    void unlock() {
        writer_.store(false, std::memory_order_release);
        writers_.unlock();
    }

  private:
    void enter() {
        writer_.store(true, std::memory_order_seq_cst);
        for (ReaderSlot &r : readers_)
            for (int spins = 0; r.n.load(std::memory_order_seq_cst) != 0; ++spins) relax(spins);
    }
    // Both sides hold the lock for a bucket walk and a copy: spin a while
    // before giving the core away.
    static void relax(int spins) {
        if (spins >= 64) {
            std::this_thread::yield();
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    struct alignas(64) ReaderSlot {
        std::atomic<int> n{0};
    };
    ReaderSlot readers_[kCacheReaderSlots];
    std::atomic<bool> writer_{false};
    std::mutex writers_;
};

struct alignas(64) CacheShard {
    CacheShardLock lock;
};

struct alignas(64) CacheCountSlot {
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> misses{0};
};

// Each thread counts in a slot of its own while there are enough slots.
int cache_count_slot() { return varden::thread_slot(kCacheCountSlots); }

struct CacheData {
    CacheNode **table = nullptr;  // the pointer and table_size: every shard lock
    int table_size = 0;
    int min_table_size = 0;  // 2^cache_bits
    int max_entries = 0;
    int entries = 0;
    size_t max_bytes = varden::kDnsCacheMaxBytes;
    size_t bytes = 0;
    CacheCountSlot counts[kCacheCountSlots];
    uint64_t next_seq = 0;
    CacheLane lanes[varden::kDnsCacheLanes];
    std::mutex lock;  // the store lock
    CacheShard shards[kCacheShardsMax];
    int shard_count = 1;  // a power of two, at most min_table_size
    int hash_limit = 0;
    int min_ttl = 30;
    int error_ttl = 1800;
    int txt_ttl = 1800;
    int reverse_ttl = 1800;
    std::atomic<int> selective{0};  // written without the lock
    time_t (*clock)() = nullptr;    // tests replace it
};

time_t cache_system_clock() { return time(nullptr); }

CacheShard &cache_shard_of(CacheData &c, unsigned hash) {
    return c.shards[hash & static_cast<unsigned>(c.shard_count - 1)];
}

// Every shard lock, taken in index order (the table may be replaced, or
// read whole, while they are held).
class CacheAllShards {
  public:
    explicit CacheAllShards(CacheData &c) : c_(c) {
        for (int i = 0; i < c_.shard_count; ++i) c_.shards[i].lock.lock();
    }
    ~CacheAllShards() {
        for (int i = c_.shard_count - 1; i >= 0; --i) c_.shards[i].lock.unlock();
    }
    CacheAllShards(const CacheAllShards &) = delete;
    CacheAllShards &operator=(const CacheAllShards &) = delete;

  private:
    CacheData &c_;
};

// The standard CRC-32 byte table (reflected polynomial 0xEDB88320).
struct CrcTable {
    uint32_t v[256];
    constexpr CrcTable() : v() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            v[i] = c;
        }
    }
};
constexpr CrcTable kCrc;
static_assert(kCrc.v[1] == 0x77073096u, "CRC-32 table");

SPF_dns_rr_t *cache_lookup(SPF_dns_server_t *spf_dns_server, const char *domain, int rr_type,
                           int should_cache);

CacheData *cache_data(SPF_dns_server_t *layer) {
    return layer->lookup == cache_lookup ? static_cast<CacheData *>(layer->layer_data) : nullptr;
}

const char *or_empty(const char *s) { return s != nullptr ? s : ""; }

// Buckets: one bucket per entry of the limit, within the table bounds.
int cache_table_size_for(int min_table_size, int max_entries) {
    int size = min_table_size;
    while (size < max_entries && size < varden::kDnsCacheTableMax) size <<= 1;
    return size;
}

void cache_bucket_push_locked(CacheNode **head, CacheNode *node) {
    node->next = *head;
    if (node->next != nullptr) node->next->pprev = &node->next;
    *head = node;
    node->pprev = head;
}

void cache_bucket_unlink_locked(CacheNode *node) {
    *node->pprev = node->next;
    if (node->next != nullptr) node->next->pprev = node->pprev;
    node->next = nullptr;
}

// The lane for a new answer's lifetime: its own, a free one, or the nearest.
int cache_lane_pick_locked(CacheData &c, long ttl) {
    int free_lane = -1;
    int nearest = 0;
    for (int i = 0; i < varden::kDnsCacheLanes; ++i) {
        CacheLane &lane = c.lanes[i];
        if (lane.oldest == nullptr) {
            if (free_lane < 0) free_lane = i;
            continue;
        }
        if (lane.ttl == ttl) return i;
        long gap = lane.ttl > ttl ? lane.ttl - ttl : ttl - lane.ttl;
        long best = c.lanes[nearest].ttl > ttl ? c.lanes[nearest].ttl - ttl : ttl - c.lanes[nearest].ttl;
        if (gap < best) nearest = i;
    }
    if (free_lane < 0) return nearest;
    c.lanes[free_lane].ttl = ttl;
    return free_lane;
}

void cache_lane_append_locked(CacheData &c, CacheNode *node) {
    CacheLane &lane = c.lanes[node->lane];
    node->newer = nullptr;
    node->older = lane.newest;
    if (lane.newest != nullptr)
        lane.newest->newer = node;
    else
        lane.oldest = node;
    lane.newest = node;
}

void cache_lane_unlink_locked(CacheData &c, CacheNode *node) {
    CacheLane &lane = c.lanes[node->lane];
    (node->older != nullptr ? node->older->newer : lane.oldest) = node->newer;
    (node->newer != nullptr ? node->newer->older : lane.newest) = node->older;
}

// Takes one entry out of the table and frees it with its container.
void cache_remove_locked(CacheData &c, CacheNode *node) {
    cache_bucket_unlink_locked(node);
    cache_lane_unlink_locked(c, node);
    SPF_dns_rr_free(node->rr);
    c.bytes -= node->bytes;
    delete node;
    --c.entries;
}

// Makes room for one entry: the earliest expired one goes, else the oldest.
void cache_evict_one_locked(CacheData &c, time_t now) {
    CacheNode *victim = nullptr;
    bool victim_expired = false;
    for (const CacheLane &lane : c.lanes) {
        CacheNode *front = lane.oldest;
        if (front == nullptr) continue;
        bool expired = front->rr->expires < now;
        if (expired && (!victim_expired || front->rr->expires < victim->rr->expires)) {
            victim = front;
            victim_expired = true;
        } else if (!victim_expired && !expired && (victim == nullptr || front->seq < victim->seq)) {
            victim = front;
        }
    }
    if (victim != nullptr) {
        std::unique_lock<CacheShardLock> shard(cache_shard_of(c, victim->hash).lock);
        cache_remove_locked(c, victim);
    }
}

// Leaves bucket `head` at most `keep` entries: when it holds more, its
// expired entries go first, then the oldest stored ones.
void cache_trim_bucket_locked(CacheData &c, CacheNode **head, int keep, time_t now) {
    int length = 0;
    for (const CacheNode *n = *head; n != nullptr; n = n->next) ++length;
    if (length <= keep) return;
    for (CacheNode **link = head; *link != nullptr;) {
        CacheNode *node = *link;
        if (node->rr->expires < now) {
            cache_remove_locked(c, node);  // *link now points past it
            --length;
        } else {
            link = &node->next;
        }
    }
    while (length > keep) {
        CacheNode *oldest = *head;
        for (CacheNode *n = *head; n != nullptr; n = n->next)
            if (n->seq < oldest->seq) oldest = n;
        cache_remove_locked(c, oldest);
        --length;
    }
}

// Moves every entry into `table` of `size` buckets, keeping the order of
// each bucket (entries of one old bucket stay in their order). Buckets
// that merge into one past the cap are trimmed to it.
void cache_rehash_locked(CacheData &c, CacheNode **table, int size, time_t now) {
    const unsigned mask = static_cast<unsigned>(size - 1);
    for (int i = 0; i < c.table_size; ++i) {
        CacheNode *reversed = nullptr;
        for (CacheNode *n = c.table[i]; n != nullptr;) {
            CacheNode *next = n->next;
            n->next = reversed;
            reversed = n;
            n = next;
        }
        for (CacheNode *n = reversed; n != nullptr;) {
            CacheNode *next = n->next;
            cache_bucket_push_locked(&table[n->hash & mask], n);
            n = next;
        }
    }
    free(c.table);
    c.table = table;
    c.table_size = size;
    for (int i = 0; i < size; ++i) cache_trim_bucket_locked(c, &table[i], varden::kDnsCacheBucketMax, now);
}

void cache_free_chain(CacheNode *node) {
    while (node != nullptr) {
        CacheNode *next = node->next;
        SPF_dns_rr_free(node->rr);
        delete node;
        node = next;
    }
}

// Finds the live entry for (domain, type) in bucket `idx`, dropping the
// expired entries it passes, and moves it to the front of the bucket.
CacheNode *cache_find_locked(CacheData &c, int idx, const char *domain, int rr_type, time_t now) {
    CacheNode **link = &c.table[idx];
    while (*link != nullptr) {
        CacheNode *node = *link;
        if (node->rr->expires < now) {
            cache_remove_locked(c, node);  // *link now points past it
            continue;
        }
        if (node->rr->rr_type == rr_type && strcmp(or_empty(node->rr->domain), domain) == 0) {
            if (link != &c.table[idx]) {
                cache_bucket_unlink_locked(node);
                cache_bucket_push_locked(&c.table[idx], node);
            }
            return node;
        }
        link = &node->next;
    }
    return nullptr;
}

// Raises a stored copy's lifetime to the floors that apply to it.
void cache_apply_floors_locked(const CacheData &c, SPF_dns_rr_t *rr) {
    auto raise = [rr](long floor) {
        if (rr->ttl < floor) rr->ttl = floor;
    };
    raise(c.min_ttl);
    if (rr->rr_type == SPF_DNS_RR_TXT) raise(c.txt_ttl);
    if (rr->herrno != SPF_DNS_NETDB_SUCCESS) raise(c.error_ttl);
    if (rr->domain != nullptr) {
        const char *arpa = strstr(rr->domain, ".arpa");
        if (arpa != nullptr && arpa[5] == '\0') raise(c.reverse_ttl);
    }
}

// What a stored copy takes: its node, container, name, slot arrays and
// item buffers (allocator overhead not counted).
size_t cache_entry_bytes(const SPF_dns_rr_t *rr) {
    size_t n = sizeof(CacheNode) + sizeof(SPF_dns_rr_t) + rr->domain_size;
    const size_t slots = rr->capacity > 0 ? static_cast<size_t>(rr->capacity) : 0;
    n += slots * (sizeof(void *) + sizeof(size_t));
    for (size_t i = 0; i < slots; ++i) n += rr->item_sizes[i];
    return n;
}

// Makes room for `need` more bytes and one more entry, pushing out
// answers (expired first, then the oldest).
void cache_make_room_locked(CacheData &c, size_t need, time_t now) {
    while (c.entries > 0 && (c.entries >= c.max_entries || c.bytes + need > c.max_bytes))
        cache_evict_one_locked(c, now);
}

// Gives the copy the name that was asked for, reusing its buffer.
bool cache_set_domain(SPF_dns_rr_t *rr, const char *domain) {
    if (domain[0] == '\0') {
        free(rr->domain);
        rr->domain = nullptr;
        rr->domain_size = 0;
        return true;
    }
    size_t need = strlen(domain) + 1;
    if (rr->domain_size < need) {
        void *grown = realloc(rr->domain, need);
        if (grown == nullptr) return false;
        rr->domain = static_cast<char *>(grown);
        rr->domain_size = need;
    }
    memcpy(rr->domain, domain, need);
    return true;
}

// Stores a copy of `answer` at the head of the bucket of `hash`, making
// room first when the bucket or the table is full; on any shortage the
// table stays as it was.
void cache_store(CacheData &c, unsigned hash, const char *domain, SPF_dns_rr_t *answer,
                 bool answer_ttl) {
    std::lock_guard<std::mutex> hold(c.lock);
    SPF_dns_rr_t *copy = nullptr;
    if (SPF_dns_rr_dup(&copy, answer) != SPF_E_NONE || !cache_set_domain(copy, domain)) {
        if (copy != nullptr) SPF_dns_rr_free(copy);
        return;
    }
    if (!answer_ttl) cache_apply_floors_locked(c, copy);
    time_t now = c.clock();
    copy->expires = now + copy->ttl;
    const size_t bytes = cache_entry_bytes(copy);
    auto *node = bytes <= c.max_bytes ? new (std::nothrow) CacheNode{} : nullptr;
    if (node == nullptr) {  // no memory, or larger than the whole limit
        SPF_dns_rr_free(copy);
        return;
    }
    CacheShard &shard = cache_shard_of(c, hash);
    CacheNode **head = &c.table[hash & static_cast<unsigned>(c.table_size - 1)];
    {
        std::unique_lock<CacheShardLock> hold_shard(shard.lock);
        cache_trim_bucket_locked(c, head, varden::kDnsCacheBucketMax - 1, now);  // room for the new one
    }
    cache_make_room_locked(c, bytes, now);
    node->rr = copy;
    node->bytes = bytes;
    c.bytes += bytes;
    node->seq = c.next_seq++;
    node->hash = static_cast<uint16_t>(hash);
    node->lane = static_cast<uint8_t>(cache_lane_pick_locked(c, copy->ttl));
    {
        std::unique_lock<CacheShardLock> hold_shard(shard.lock);
        cache_bucket_push_locked(head, node);
    }
    cache_lane_append_locked(c, node);
    ++c.entries;
}

// What a hit under the shared shard lock found.
enum class CacheProbe { kHit, kHitBehind, kMiss, kExpired };

// Walks bucket `idx` without changing it: the live entry of (domain,
// type), whether it is behind the front, or that an expired entry lies on
// the way (then the walk must be made again with the right to remove).
CacheProbe cache_probe_shared(CacheData &c, int idx, const char *domain, int rr_type, time_t now,
                              CacheNode **found) {
    for (CacheNode *node = c.table[idx]; node != nullptr; node = node->next) {
        if (node->rr->expires < now) return CacheProbe::kExpired;
        if (node->rr->rr_type == rr_type && strcmp(or_empty(node->rr->domain), domain) == 0) {
            *found = node;
            return node == c.table[idx] ? CacheProbe::kHit : CacheProbe::kHitBehind;
        }
    }
    return CacheProbe::kMiss;
}

// The live entry of (domain, type) in bucket `idx`, passing expired ones
// (left for a lookup to remove), or NULL; the bucket does not change.
const CacheNode *cache_live_node_shared(const CacheData &c, int idx, const char *domain, int rr_type,
                                        time_t now) {
    for (const CacheNode *n = c.table[idx]; n != nullptr; n = n->next)
        if (n->rr->expires >= now && n->rr->rr_type == rr_type && strcmp(or_empty(n->rr->domain), domain) == 0)
            return n;
    return nullptr;
}

// A copy of a stored answer for the caller; NULL when memory runs out.
SPF_dns_rr_t *cache_copy_out(const CacheNode *hit) {
    varden::dns_trace_cache_hit();
    SPF_dns_rr_t *copy = nullptr;
    if (SPF_dns_rr_dup(&copy, hit->rr) != SPF_E_NONE) {
        if (copy != nullptr) SPF_dns_rr_free(copy);
        return nullptr;
    }
    return copy;
}

// The bucket search of a lookup: the answer's copy in *out (true), or a
// miss (false). Most hits hold only the shard lock shared.
bool cache_search(CacheData &c, unsigned hash, const char *name, int rr_type, SPF_dns_rr_t **out) {
    CacheShard &shard = cache_shard_of(c, hash);
    const time_t now = c.clock();
    CacheNode *hit = nullptr;
    CacheProbe probe;
    {
        std::shared_lock<CacheShardLock> hold(shard.lock);
        // The table may be resized between lookups: mask under the lock.
        const int idx = static_cast<int>(hash & static_cast<unsigned>(c.table_size - 1));
        probe = cache_probe_shared(c, idx, name, rr_type, now, &hit);
        if (probe == CacheProbe::kHit || probe == CacheProbe::kHitBehind) *out = cache_copy_out(hit);
    }
    if (probe == CacheProbe::kHitBehind && shard.lock.try_lock()) {
        // Still behind the front unless a concurrent hit moved it; the
        // store lock is needed only to remove, so an entry present at the
        // probe may be gone now: look again.
        std::unique_lock<CacheShardLock> hold(shard.lock, std::adopt_lock);
        const int idx = static_cast<int>(hash & static_cast<unsigned>(c.table_size - 1));
        CacheNode *again = nullptr;
        if (cache_probe_shared(c, idx, name, rr_type, now, &again) == CacheProbe::kHitBehind) {
            cache_bucket_unlink_locked(again);
            cache_bucket_push_locked(&c.table[idx], again);
        }
    }
    if (probe == CacheProbe::kExpired) {
        std::lock_guard<std::mutex> hold(c.lock);
        std::unique_lock<CacheShardLock> hold_shard(shard.lock);
        const int idx = static_cast<int>(hash & static_cast<unsigned>(c.table_size - 1));
        hit = cache_find_locked(c, idx, name, rr_type, now);
        if (hit != nullptr) *out = cache_copy_out(hit);
        probe = hit != nullptr ? CacheProbe::kHit : CacheProbe::kMiss;
    }
    CacheCountSlot &slot = c.counts[cache_count_slot()];
    (probe != CacheProbe::kMiss ? slot.hits : slot.misses).fetch_add(1, std::memory_order_relaxed);
    return probe != CacheProbe::kMiss;
}

SPF_dns_rr_t *cache_lookup(SPF_dns_server_t *spf_dns_server, const char *domain, int rr_type,
                           int should_cache) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    CacheData &c = *static_cast<CacheData *>(spf_dns_server->layer_data);
    const char *name = or_empty(domain);
    unsigned hash = varden::dns_cache_hash(name, c.hash_limit);
    SPF_dns_rr_t *copy = nullptr;
    if (cache_search(c, hash, name, rr_type, &copy)) return copy;
    // The lock is not held here: slow lookups of other threads go on, and
    // hits are not blocked.
    SPF_dns_rr_t *answer =
        SPF_dns_lookup(spf_dns_server->layer_below, domain, rr_type, should_cache);
    const bool answer_ttl = varden::dns_answer_ttls;
    if (answer_ttl ? answer->ttl <= 0 : c.selective.load(std::memory_order_relaxed) && !should_cache)
        return answer;
    if (answer->herrno == SPF_DNS_TRY_AGAIN) return answer;
    cache_store(c, hash, name, answer, answer_ttl);
    return answer;
}

void cache_destroy(SPF_dns_server_t *spf_dns_server) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    CacheData *c = cache_data(spf_dns_server);
    if (c != nullptr) {
        {
            std::lock_guard<std::mutex> hold(c->lock);
            CacheAllShards shards(*c);
            for (int i = 0; i < c->table_size; ++i) cache_free_chain(c->table[i]);
            free(c->table);
            c->table = nullptr;
        }
        delete c;
    }
    free(spf_dns_server);
}

}  // namespace

namespace varden {

unsigned dns_cache_hash(const char *name, int hash_limit) {
    uint16_t h = 0;
    int budget = hash_limit;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
         *p != '\0' && budget > 0; ++p) {
        if (*p == '.') continue;
        h = static_cast<uint16_t>((kCrc.v[(h ^ *p) & 0xFF] ^ (h >> 8)) & 0xFFFF);
        --budget;
    }
    return h;
}

bool dns_cache_figures(SPF_dns_server_t *cache, DnsCacheFigures *out) {
    CacheData *c = cache_data(cache);
    if (c == nullptr) return false;
    std::lock_guard<std::mutex> hold(c->lock);
    CacheAllShards shards(*c);
    *out = {c->table_size, c->hash_limit, c->min_ttl, c->error_ttl, c->txt_ttl, c->reverse_ttl,
            c->selective.load(), c->max_entries, c->entries, c->max_bytes, c->bytes};
    return true;
}

bool dns_is_cache(SPF_dns_server_t *layer) { return cache_data(layer) != nullptr; }

bool dns_cache_holds(SPF_dns_server_t *layer, const char *name, int rr_type) {
    // Asked for every target a walk may ask ahead, also of checks whose
    // answers are all cached: the look of dns_cache_expiry, under the
    // shard lock shared as a hit takes it, changes no link (an expired
    // entry is left for the lookup that follows to remove), so threads
    // never queue on it.
    time_t expires;
    return dns_cache_expiry(layer, name, rr_type, &expires);
}

bool dns_cache_add_stats(SPF_dns_server_t *layer, DnsLayerStats *out) {
    const CacheData *c = cache_data(layer);
    if (c == nullptr) return false;
    for (const CacheCountSlot &slot : c->counts) {
        out->cache_hits += slot.hits.load(std::memory_order_relaxed);
        out->cache_misses += slot.misses.load(std::memory_order_relaxed);
    }
    return true;
}

void dns_cache_set_clock(SPF_dns_server_t *cache, time_t (*now)()) {
    CacheData *c = cache_data(cache);
    if (c != nullptr) c->clock = now != nullptr ? now : cache_system_clock;
}

bool dns_cache_now(SPF_dns_server_t *cache, time_t *now) {
    CacheData *c = cache_data(cache);
    if (c == nullptr) return false;
    *now = c->clock();
    return true;
}

bool dns_cache_expiry(SPF_dns_server_t *cache, const char *domain, int rr_type, time_t *expires) {
    CacheData *c = cache_data(cache);
    if (c == nullptr) return false;
    const char *name = or_empty(domain);
    const unsigned hash = dns_cache_hash(name, c->hash_limit);
    std::shared_lock<CacheShardLock> hold(cache_shard_of(*c, hash).lock);
    const int idx = static_cast<int>(hash & static_cast<unsigned>(c->table_size - 1));
    const CacheNode *n = cache_live_node_shared(*c, idx, name, rr_type, c->clock());
    if (n == nullptr) return false;
    *expires = n->rr->expires;
    return true;
}

std::vector<std::string> dns_cache_bucket(SPF_dns_server_t *cache, int idx) {
    std::vector<std::string> names;
    CacheData *c = cache_data(cache);
    if (c == nullptr) return names;
    std::lock_guard<std::mutex> hold(c->lock);
    CacheAllShards shards(*c);
    if (idx < 0 || idx >= c->table_size) return names;
    for (CacheNode *n = c->table[idx]; n != nullptr; n = n->next)
        names.push_back(std::string(or_empty(n->rr->domain)) + "/" +
                        SPF_dns_rr_type_name(n->rr->rr_type));
    return names;
}

std::string dns_cache_check(SPF_dns_server_t *cache) {
    CacheData *c = cache_data(cache);
    if (c == nullptr) return "";
    std::lock_guard<std::mutex> hold(c->lock);
    CacheAllShards shards(*c);
    const unsigned mask = static_cast<unsigned>(c->table_size - 1);
    int in_buckets = 0;
    for (int i = 0; i < c->table_size; ++i) {
        int length = 0;
        for (CacheNode **link = &c->table[i]; *link != nullptr; link = &(*link)->next) {
            const CacheNode *n = *link;
            if (n->pprev != link) return "bucket " + std::to_string(i) + ": broken back link";
            if ((n->hash & mask) != static_cast<unsigned>(i)) return "bucket " + std::to_string(i) + ": misplaced entry";
            ++length;
        }
        if (length > kDnsCacheBucketMax) return "bucket " + std::to_string(i) + ": over the cap";
        in_buckets += length;
    }
    int in_lanes = 0;
    for (int l = 0; l < kDnsCacheLanes; ++l) {
        const CacheNode *prev = nullptr;
        for (const CacheNode *n = c->lanes[l].oldest; n != nullptr; prev = n, n = n->newer) {
            if (n->older != prev || n->lane != l) return "lane " + std::to_string(l) + ": broken link";
            if (prev != nullptr && prev->seq >= n->seq) return "lane " + std::to_string(l) + ": out of order";
            ++in_lanes;
        }
        if (c->lanes[l].newest != prev) return "lane " + std::to_string(l) + ": wrong newest";
    }
    if (in_buckets != c->entries || in_lanes != c->entries)
        return "entries " + std::to_string(c->entries) + ", in buckets " + std::to_string(in_buckets) +
               ", in lanes " + std::to_string(in_lanes);
    size_t bytes = 0;
    for (int i = 0; i < c->table_size; ++i)
        for (const CacheNode *n = c->table[i]; n != nullptr; n = n->next) {
            if (n->bytes != cache_entry_bytes(n->rr)) return "an entry's size changed";
            bytes += n->bytes;
        }
    if (bytes != c->bytes) return "bytes " + std::to_string(c->bytes) + ", entries hold " + std::to_string(bytes);
    if (c->bytes > c->max_bytes) return "over the byte limit";
    return "";
}

}  // namespace varden

extern "C" {

static SPF_dns_server_t *dns_cache_new(SPF_dns_server_t *layer_below, const char *name, int debug,
                                       int cache_bits) {
    if (cache_bits < varden::kDnsCacheBitsMin || cache_bits > varden::kDnsCacheBitsMax)
        SPF_error("cache bits out of range (1..16).");
    SPF_dns_server_t *layer =
            varden::dns_layer_new(cache_destroy, cache_lookup, layer_below, name, "cache", debug);
    auto *c = new (std::nothrow) CacheData();
    if (layer == nullptr || c == nullptr) {
        free(layer);
        delete c;
        return nullptr;
    }
    c->min_table_size = 1 << cache_bits;
    c->shard_count = std::min(kCacheShardsMax, c->min_table_size);
    c->max_entries = std::min(varden::kDnsCacheEntriesPerBucket << cache_bits, varden::kDnsCacheTableMax);
    c->table_size = cache_table_size_for(c->min_table_size, c->max_entries);
    c->hash_limit = cache_bits > 4 ? 2 * cache_bits : 8;
    c->table = static_cast<CacheNode **>(calloc(static_cast<size_t>(c->table_size), sizeof(CacheNode *)));
    if (c->table == nullptr) {
        delete c;
        free(layer);
        return nullptr;
    }
    c->selective = cache_bits <= 11 ? 1 : 0;
    c->clock = cache_system_clock;
    layer->layer_data = c;
    return layer;
}

SPF_dns_server_t *SPF_dns_cache_new(SPF_dns_server_t *layer_below, const char *name, int debug,
                                    int cache_bits) {
    SPF_ASSERT_NOTNULL(layer_below);
    return varden::guard([&] { return dns_cache_new(layer_below, name, debug, cache_bits); });
}

static SPF_errcode_t dns_cache_set_ttls(SPF_dns_server_t *spf_dns_server, int min_ttl, int error_ttl,
                                        int txt_ttl, int reverse_ttl) {
    CacheData *c = cache_data(spf_dns_server);
    if (c == nullptr) return SPF_E_NOT_CONFIGURED;  // not a cache layer
    std::lock_guard<std::mutex> hold(c->lock);
    c->min_ttl = min_ttl;
    c->error_ttl = error_ttl;
    c->txt_ttl = txt_ttl;
    c->reverse_ttl = reverse_ttl;
    return SPF_E_NONE;
}

SPF_errcode_t SPF_dns_cache_set_ttls(SPF_dns_server_t *spf_dns_server, int min_ttl, int error_ttl,
                                     int txt_ttl, int reverse_ttl) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    return varden::guard(
            [&] { return dns_cache_set_ttls(spf_dns_server, min_ttl, error_ttl, txt_ttl, reverse_ttl); });
}

static SPF_errcode_t dns_cache_set_selective(SPF_dns_server_t *spf_dns_server, int selective) {
    CacheData *c = cache_data(spf_dns_server);
    if (c == nullptr) return SPF_E_NOT_CONFIGURED;
    c->selective.store(selective, std::memory_order_relaxed);
    return SPF_E_NONE;
}

SPF_errcode_t SPF_dns_cache_set_selective(SPF_dns_server_t *spf_dns_server, int selective) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    return varden::guard([&] { return dns_cache_set_selective(spf_dns_server, selective); });
}

static SPF_errcode_t dns_cache_set_max_entries(SPF_dns_server_t *spf_dns_server, int max_entries) {
    CacheData *c = cache_data(spf_dns_server);
    if (c == nullptr) return SPF_E_NOT_CONFIGURED;
    if (max_entries < 1) return SPF_E_BAD_OPTION;
    int size = cache_table_size_for(c->min_table_size, max_entries);
    // The new table is made before the lock is taken: hits go on meanwhile.
    auto *table = static_cast<CacheNode **>(calloc(static_cast<size_t>(size), sizeof(CacheNode *)));
    if (table == nullptr) return SPF_E_NO_MEMORY;
    std::lock_guard<std::mutex> hold(c->lock);
    time_t now = c->clock();
    if (size != c->table_size) {
        CacheAllShards shards(*c);
        cache_rehash_locked(*c, table, size, now);
    } else {
        free(table);
    }
    c->max_entries = max_entries;
    while (c->entries > c->max_entries) cache_evict_one_locked(*c, now);
    return SPF_E_NONE;
}

SPF_errcode_t SPF_dns_cache_set_max_entries(SPF_dns_server_t *spf_dns_server, int max_entries) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    return varden::guard([&] { return dns_cache_set_max_entries(spf_dns_server, max_entries); });
}

static SPF_errcode_t dns_cache_set_max_bytes(SPF_dns_server_t *spf_dns_server, size_t max_bytes) {
    CacheData *c = cache_data(spf_dns_server);
    if (c == nullptr) return SPF_E_NOT_CONFIGURED;
    if (max_bytes < 1) return SPF_E_BAD_OPTION;
    std::lock_guard<std::mutex> hold(c->lock);
    c->max_bytes = max_bytes;
    cache_make_room_locked(*c, 0, c->clock());
    return SPF_E_NONE;
}

SPF_errcode_t SPF_dns_cache_set_max_bytes(SPF_dns_server_t *spf_dns_server, size_t max_bytes) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    return varden::guard([&] { return dns_cache_set_max_bytes(spf_dns_server, max_bytes); });
}

}  // extern "C"
