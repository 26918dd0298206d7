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
 * Owns: the table, its nodes and every stored container (layer_data).
 * Not owned: the layer below (SPF_dns_free walks the chain). Containers
 * returned belong to the caller.
 * Trust: names come from strangers; they are hashed over a bounded number
 * of characters and compared exactly.
 * Limits: 1..16 cache bits; the hash reads at most hash_limit non-dot
 * characters; at most max_entries entries (1 or more) of at most max_bytes
 * bytes (1 or more); at most kDnsCacheBucketMax entries in one bucket.
 * Counts hits and misses (atomics, outside the lock).
 * Errors: a missing layer below or bad cache bits are fatal reports; out
 * of memory while storing only skips the store, while copying a hit gives
 * NULL (fatal in the dispatcher).
 * Threads: one lock guards the table, the nodes and the stored containers;
 * it is not held while the layer below is asked.
 */
#include <varden/spf_dns.h>

#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "dns/spf_dns_internal.h"
#include "dns/spf_dns_trace.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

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

struct CacheData {
    CacheNode **table = nullptr;
    int table_size = 0;
    int min_table_size = 0;  // 2^cache_bits
    int max_entries = 0;
    int entries = 0;
    size_t max_bytes = varden::kDnsCacheMaxBytes;
    size_t bytes = 0;
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> misses{0};
    uint64_t next_seq = 0;
    CacheLane lanes[varden::kDnsCacheLanes];
    std::mutex lock;
    int hash_limit = 0;
    int min_ttl = 30;
    int error_ttl = 1800;
    int txt_ttl = 1800;
    int reverse_ttl = 1800;
    std::atomic<int> selective{0};  // written without the lock
    time_t (*clock)() = nullptr;    // tests replace it
};

time_t cache_system_clock() { return time(nullptr); }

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
    if (victim != nullptr) cache_remove_locked(c, victim);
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
void cache_store(CacheData &c, unsigned hash, const char *domain, SPF_dns_rr_t *answer) {
    std::lock_guard<std::mutex> hold(c.lock);
    SPF_dns_rr_t *copy = nullptr;
    if (SPF_dns_rr_dup(&copy, answer) != SPF_E_NONE || !cache_set_domain(copy, domain)) {
        if (copy != nullptr) SPF_dns_rr_free(copy);
        return;
    }
    cache_apply_floors_locked(c, copy);
    time_t now = c.clock();
    copy->expires = now + copy->ttl;
    const size_t bytes = cache_entry_bytes(copy);
    auto *node = bytes <= c.max_bytes ? new (std::nothrow) CacheNode{} : nullptr;
    if (node == nullptr) {  // no memory, or larger than the whole limit
        SPF_dns_rr_free(copy);
        return;
    }
    CacheNode **head = &c.table[hash & static_cast<unsigned>(c.table_size - 1)];
    cache_trim_bucket_locked(c, head, varden::kDnsCacheBucketMax - 1, now);  // room for the new one
    cache_make_room_locked(c, bytes, now);
    node->rr = copy;
    node->bytes = bytes;
    c.bytes += bytes;
    node->seq = c.next_seq++;
    node->hash = static_cast<uint16_t>(hash);
    node->lane = static_cast<uint8_t>(cache_lane_pick_locked(c, copy->ttl));
    cache_bucket_push_locked(head, node);
    cache_lane_append_locked(c, node);
    ++c.entries;
}

SPF_dns_rr_t *cache_lookup(SPF_dns_server_t *spf_dns_server, const char *domain, int rr_type,
                           int should_cache) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    CacheData &c = *static_cast<CacheData *>(spf_dns_server->layer_data);
    const char *name = or_empty(domain);
    unsigned hash = varden::dns_cache_hash(name, c.hash_limit);
    {
        std::lock_guard<std::mutex> hold(c.lock);
        // The table may be resized between lookups: mask under the lock.
        int idx = static_cast<int>(hash & static_cast<unsigned>(c.table_size - 1));
        CacheNode *hit = cache_find_locked(c, idx, name, rr_type, c.clock());
        (hit != nullptr ? c.hits : c.misses).fetch_add(1, std::memory_order_relaxed);
        if (hit != nullptr) {
            varden::dns_trace_cache_hit();
            SPF_dns_rr_t *copy = nullptr;
            if (SPF_dns_rr_dup(&copy, hit->rr) != SPF_E_NONE) {
                if (copy != nullptr) SPF_dns_rr_free(copy);
                return nullptr;
            }
            return copy;
        }
    }
    // The lock is not held here: slow lookups of other threads go on, and
    // hits are not blocked.
    SPF_dns_rr_t *answer =
        SPF_dns_lookup(spf_dns_server->layer_below, domain, rr_type, should_cache);
    if (c.selective.load(std::memory_order_relaxed) && !should_cache) return answer;
    if (answer->herrno == SPF_DNS_TRY_AGAIN) return answer;
    cache_store(c, hash, name, answer);
    return answer;
}

void cache_destroy(SPF_dns_server_t *spf_dns_server) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    CacheData *c = cache_data(spf_dns_server);
    if (c != nullptr) {
        {
            std::lock_guard<std::mutex> hold(c->lock);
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
    *out = {c->table_size, c->hash_limit, c->min_ttl, c->error_ttl, c->txt_ttl, c->reverse_ttl,
            c->selective.load(), c->max_entries, c->entries, c->max_bytes, c->bytes};
    return true;
}

bool dns_is_cache(SPF_dns_server_t *layer) { return cache_data(layer) != nullptr; }

bool dns_cache_holds(SPF_dns_server_t *layer, const char *name, int rr_type) {
    CacheData *c = cache_data(layer);
    if (c == nullptr) return false;
    const char *key = or_empty(name);
    const unsigned hash = dns_cache_hash(key, c->hash_limit);
    std::lock_guard<std::mutex> hold(c->lock);
    const int idx = static_cast<int>(hash & static_cast<unsigned>(c->table_size - 1));
    return cache_find_locked(*c, idx, key, rr_type, c->clock()) != nullptr;
}

bool dns_cache_add_stats(SPF_dns_server_t *layer, DnsLayerStats *out) {
    const CacheData *c = cache_data(layer);
    if (c == nullptr) return false;
    out->cache_hits += c->hits.load(std::memory_order_relaxed);
    out->cache_misses += c->misses.load(std::memory_order_relaxed);
    return true;
}

void dns_cache_set_clock(SPF_dns_server_t *cache, time_t (*now)()) {
    CacheData *c = cache_data(cache);
    if (c != nullptr) c->clock = now != nullptr ? now : cache_system_clock;
}

std::vector<std::string> dns_cache_bucket(SPF_dns_server_t *cache, int idx) {
    std::vector<std::string> names;
    CacheData *c = cache_data(cache);
    if (c == nullptr) return names;
    std::lock_guard<std::mutex> hold(c->lock);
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
    if (size != c->table_size)
        cache_rehash_locked(*c, table, size, now);
    else
        free(table);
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
