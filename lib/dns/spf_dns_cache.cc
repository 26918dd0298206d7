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
 * Owns: the table, its nodes and every stored container (layer_data).
 * Not owned: the layer below (SPF_dns_free walks the chain). Containers
 * returned belong to the caller.
 * Trust: names come from strangers; they are hashed over a bounded number
 * of characters and compared exactly.
 * Limits: 1..16 cache bits; the hash reads at most hash_limit non-dot
 * characters. The number of entries is not limited.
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

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <new>

static_assert(varden::kDnsCacheBitsMin == SPF_DNS_CACHE_BITS_MIN &&
                  varden::kDnsCacheBitsMax == SPF_DNS_CACHE_BITS_MAX,
              "one range of cache bits");

namespace {

struct CacheNode {
    CacheNode *next;
    SPF_dns_rr_t *rr;  // owned
};

struct CacheData {
    CacheNode **table = nullptr;
    int table_size = 0;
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
            *link = node->next;
            node->next = nullptr;
            cache_free_chain(node);
            continue;
        }
        if (node->rr->rr_type == rr_type && strcmp(or_empty(node->rr->domain), domain) == 0) {
            if (link != &c.table[idx]) {
                *link = node->next;
                node->next = c.table[idx];
                c.table[idx] = node;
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

// Stores a copy of `answer` at the head of bucket `idx`; on any shortage
// the table stays as it was.
void cache_store(CacheData &c, int idx, const char *domain, SPF_dns_rr_t *answer) {
    std::lock_guard<std::mutex> hold(c.lock);
    SPF_dns_rr_t *copy = nullptr;
    if (SPF_dns_rr_dup(&copy, answer) != SPF_E_NONE || !cache_set_domain(copy, domain)) {
        if (copy != nullptr) SPF_dns_rr_free(copy);
        return;
    }
    cache_apply_floors_locked(c, copy);
    copy->expires = c.clock() + copy->ttl;
    auto *node = new (std::nothrow) CacheNode{c.table[idx], copy};
    if (node == nullptr) {
        SPF_dns_rr_free(copy);
        return;
    }
    c.table[idx] = node;
}

SPF_dns_rr_t *cache_lookup(SPF_dns_server_t *spf_dns_server, const char *domain, int rr_type,
                           int should_cache) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    CacheData &c = *static_cast<CacheData *>(spf_dns_server->layer_data);
    const char *name = or_empty(domain);
    int idx = static_cast<int>(varden::dns_cache_hash(name, c.hash_limit) &
                               static_cast<unsigned>(c.table_size - 1));
    {
        std::lock_guard<std::mutex> hold(c.lock);
        CacheNode *hit = cache_find_locked(c, idx, name, rr_type, c.clock());
        if (hit != nullptr) {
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
    cache_store(c, idx, name, answer);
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
            c->selective.load()};
    return true;
}

void dns_cache_set_clock(SPF_dns_server_t *cache, time_t (*now)()) {
    CacheData *c = cache_data(cache);
    if (c != nullptr) c->clock = now != nullptr ? now : cache_system_clock;
}

std::vector<std::string> dns_cache_bucket(SPF_dns_server_t *cache, int idx) {
    std::vector<std::string> names;
    CacheData *c = cache_data(cache);
    if (c == nullptr || idx < 0 || idx >= c->table_size) return names;
    std::lock_guard<std::mutex> hold(c->lock);
    for (CacheNode *n = c->table[idx]; n != nullptr; n = n->next)
        names.push_back(std::string(or_empty(n->rr->domain)) + "/" +
                        SPF_dns_rr_type_name(n->rr->rr_type));
    return names;
}

}  // namespace varden

extern "C" {

SPF_dns_server_t *SPF_dns_cache_new(SPF_dns_server_t *layer_below, const char *name, int debug,
                                    int cache_bits) {
    SPF_ASSERT_NOTNULL(layer_below);
    if (cache_bits < varden::kDnsCacheBitsMin || cache_bits > varden::kDnsCacheBitsMax)
        SPF_error("cache bits out of range (1..16).");
    auto *layer = static_cast<SPF_dns_server_t *>(calloc(1, sizeof(SPF_dns_server_t)));
    auto *c = new (std::nothrow) CacheData();
    if (layer == nullptr || c == nullptr) {
        free(layer);
        delete c;
        return nullptr;
    }
    layer->destroy = cache_destroy;
    layer->lookup = cache_lookup;
    layer->layer_below = layer_below;
    layer->name = name != nullptr ? name : "cache";
    layer->debug = debug;
    c->table_size = 1 << cache_bits;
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

SPF_errcode_t SPF_dns_cache_set_ttls(SPF_dns_server_t *spf_dns_server, int min_ttl, int error_ttl,
                                     int txt_ttl, int reverse_ttl) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    CacheData *c = cache_data(spf_dns_server);
    if (c == nullptr) return SPF_E_NOT_CONFIGURED;  // not a cache layer
    std::lock_guard<std::mutex> hold(c->lock);
    c->min_ttl = min_ttl;
    c->error_ttl = error_ttl;
    c->txt_ttl = txt_ttl;
    c->reverse_ttl = reverse_ttl;
    return SPF_E_NONE;
}

SPF_errcode_t SPF_dns_cache_set_selective(SPF_dns_server_t *spf_dns_server, int selective) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    CacheData *c = cache_data(spf_dns_server);
    if (c == nullptr) return SPF_E_NOT_CONFIGURED;
    c->selective.store(selective, std::memory_order_relaxed);
    return SPF_E_NONE;
}

}  // extern "C"
