/*
 * spf_record_cache: compiled SPF records kept for as long as the TXT
 * answer they were compiled from (the contract is in the header).
 *
 * What it does: a chained hash table of entries, its buckets grouped into
 * shards of one reader-writer lock each, and one list of every entry in
 * the order stored, whose front is pushed out first when a bound is met.
 * Owns: the entries; an entry lives while the table or a borrower holds a
 * reference to it.
 * Trust: domains are hashed in full (FNV-1a) and compared byte for byte.
 * Limits: max_entries and max_bytes; kShards shards of kShardBuckets
 * buckets each, so chains stay short up to the default bounds.
 * Errors: a store without memory leaves the table as it was.
 * Threads: find() holds one shard lock shared while it takes a reference;
 * store(), set_limits() and the eviction hold store_lock, and each shard
 * lock exclusively while they link or unlink an entry of that shard. The
 * lock order is store_lock, then a shard lock; find() never takes
 * store_lock. The reference count is atomic: the last one to let go (the
 * table, a borrower or a thread's lease) frees the entry. The leases are
 * per thread (thread_local): a lease is read and changed only by its
 * thread, and an entry's `linked` flag (atomic) tells it whether the entry
 * is still in its table.
 */
#include "api/spf_record_cache.h"

#include "diag/spf_internal.h"
#include "diag/spf_thread_slot.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

namespace varden {

struct RecordCacheMessage {
    SPF_errcode_t code;
    bool is_error;
    std::string text;
};

struct RecordCacheEntry {
    std::atomic<int> refs{1};
    RecordCacheEntry *next = nullptr;   // bucket chain (its shard's lock)
    RecordCacheEntry *older = nullptr;  // stored order (store_lock)
    RecordCacheEntry *newer = nullptr;
    std::atomic<bool> linked{false};    // in the table (written under store_lock)
    const void *owner = nullptr;        // the cache's state, for the leases
    uint32_t hash = 0;
    int mode = 0;
    time_t expires = 0;
    size_t bytes = 0;
    SPF_errcode_t code = SPF_E_NONE;
    SPF_record_t *record = nullptr;     // owned
    std::vector<RecordCacheMessage> messages;
    std::string domain;

    ~RecordCacheEntry() { SPF_record_free(record); }
};

namespace {

constexpr int kShards = 64;         // a power of two
constexpr int kShardBuckets = 128;  // a power of two
constexpr int kCountSlots = 64;     // per-thread counter slots

struct alignas(64) Shard {
    mutable std::shared_mutex lock;
    RecordCacheEntry *buckets[kShardBuckets] = {};
};

struct alignas(64) CountSlot {
    std::atomic<unsigned long long> hits{0};
    std::atomic<unsigned long long> misses{0};
};

// Each thread counts in one slot of its own (slots are shared only when
// more threads than slots count), so counting costs no shared line.
int record_cache_count_slot() { return thread_slot(kCountSlots); }

uint32_t record_cache_hash(const char *domain, int mode) {
    uint32_t h = 2166136261u;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(domain); *p; ++p)
        h = (h ^ *p) * 16777619u;
    return (h ^ static_cast<uint32_t>(mode)) * 16777619u;
}

void record_cache_release(RecordCacheEntry *e) {
    if (e != nullptr && e->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete e;
}

// Each thread keeps one reference (a lease) on the entry it last borrowed
// in each of kLeaseSlots slots. A borrow whose entry is still leased by
// its thread, still in its table and still live costs no shared write:
// many threads borrowing one record do not fight over its count or its
// shard's lock. A lease is given up when its slot is next used for
// another entry (unless a borrow of it is still out) or when the thread
// ends, so a thread keeps at most kLeaseSlots pushed-out entries alive.
constexpr int kLeaseSlots = 64;

struct RecordLeases {
    RecordLease slot[kLeaseSlots];
    ~RecordLeases() {
        for (RecordLease &l : slot) record_cache_release(l.entry);
    }
};
thread_local RecordLeases t_leases;

size_t record_cache_entry_bytes(const RecordCacheEntry &e) {
    size_t n = sizeof(RecordCacheEntry) + e.domain.size() + 1;
    if (e.record != nullptr) {
        n += sizeof(SPF_record_t);
        n += static_cast<size_t>(e.record->mechs_capacity > 0 ? e.record->mechs_capacity : 0);
        n += static_cast<size_t>(e.record->mods_capacity > 0 ? e.record->mods_capacity : 0);
    }
    for (const RecordCacheMessage &m : e.messages) n += sizeof m + m.text.size() + 1;
    return n;
}

}  // namespace

struct RecordCache::State {
    Shard shards[kShards];
    CountSlot counts[kCountSlots];
    std::mutex store_lock;  // guards everything below and the links of entries
    RecordCacheEntry *oldest = nullptr;
    RecordCacheEntry *newest = nullptr;
    int entries = 0;
    size_t bytes = 0;
    int max_entries = kRecordCacheMaxEntries;
    size_t max_bytes = kRecordCacheMaxBytes;

    Shard &shard_of(uint32_t hash) { return shards[hash & (kShards - 1)]; }
    static RecordCacheEntry **bucket_of(Shard &s, uint32_t hash) {
        return &s.buckets[(hash >> 6) & (kShardBuckets - 1)];
    }

    // Takes an entry out of the table and drops the table's reference.
    void unlink_locked(RecordCacheEntry *e) {
        Shard &s = shard_of(e->hash);
        {
            std::unique_lock<std::shared_mutex> hold(s.lock);
            for (RecordCacheEntry **link = bucket_of(s, e->hash); *link != nullptr; link = &(*link)->next) {
                if (*link == e) {
                    *link = e->next;
                    break;
                }
            }
        }
        (e->older != nullptr ? e->older->newer : oldest) = e->newer;
        (e->newer != nullptr ? e->newer->older : newest) = e->older;
        e->older = e->newer = nullptr;
        e->linked.store(false, std::memory_order_release);
        --entries;
        bytes -= e->bytes;
        record_cache_release(e);
    }

    // The stored entry of the same key, if any.
    RecordCacheEntry *same_key_locked(const RecordCacheEntry &e) {
        Shard &s = shard_of(e.hash);
        std::shared_lock<std::shared_mutex> hold(s.lock);
        for (RecordCacheEntry *n = *bucket_of(s, e.hash); n != nullptr; n = n->next)
            if (n->hash == e.hash && n->mode == e.mode && n->domain == e.domain) return n;
        return nullptr;
    }

    // Pushes out the oldest entries until `need` more bytes and one more
    // entry fit.
    void make_room_locked(size_t need, int more) {
        while (oldest != nullptr && (entries + more > max_entries || bytes + need > max_bytes))
            unlink_locked(oldest);
    }
};

RecordCache::RecordCache() : s_(new State()) {}

RecordCache::~RecordCache() {
    {
        std::lock_guard<std::mutex> hold(s_->store_lock);
        while (s_->oldest != nullptr) s_->unlink_locked(s_->oldest);
    }
    delete s_;
}

bool RecordCache::find(const char *domain, int mode, time_t now, RecordRef *out) {
    const uint32_t hash = record_cache_hash(domain, mode);
    CountSlot &slot = s_->counts[record_cache_count_slot()];
    RecordLease &lease = t_leases.slot[hash % kLeaseSlots];
    if (RecordCacheEntry *e = lease.entry) {
        if (e->owner == s_ && e->hash == hash && e->mode == mode && e->expires >= now &&
            e->linked.load(std::memory_order_acquire) && e->domain == domain) {
            slot.hits.fetch_add(1, std::memory_order_relaxed);
            out->lease(&lease);
            return true;
        }
    }
    Shard &s = s_->shard_of(hash);
    RecordCacheEntry *found = nullptr;
    {
        std::shared_lock<std::shared_mutex> hold(s.lock);
        for (RecordCacheEntry *e = *State::bucket_of(s, hash); e != nullptr; e = e->next) {
            if (e->hash != hash || e->mode != mode || e->domain != domain) continue;
            if (e->expires >= now) {
                e->refs.fetch_add(1, std::memory_order_relaxed);
                found = e;
            }
            break;
        }
    }
    (found != nullptr ? slot.hits : slot.misses).fetch_add(1, std::memory_order_relaxed);
    if (found == nullptr) return false;
    if (lease.borrows == 0) {
        // The reference just taken becomes the thread's lease.
        record_cache_release(lease.entry);
        lease.entry = found;
        out->lease(&lease);
    } else {
        out->borrow(found);
    }
    return true;
}

bool RecordCache::store(const char *domain, int mode, time_t expires, time_t now, SPF_errcode_t code,
                        SPF_record_t *record, SPF_response_t *scratch, RecordRef *out) {
    auto *e = new (std::nothrow) RecordCacheEntry();
    if (e == nullptr) {
        SPF_record_free(record);
        return false;
    }
    e->record = record;
    e->code = code;
    e->mode = mode;
    e->expires = expires;
    e->hash = record_cache_hash(domain, mode);
    e->owner = s_;
    e->domain = domain;
    const int n = SPF_response_message_count(scratch);
    e->messages.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        SPF_error_t *m = SPF_response_get_message(scratch, i);
        e->messages.push_back({SPF_error_get_code(m), SPF_error_is_error(m) != 0,
                               SPF_error_get_text(m) != nullptr ? SPF_error_get_text(m) : ""});
    }
    e->bytes = record_cache_entry_bytes(*e);
    out->borrow(e);  // the caller's reference; the table takes a second one

    std::lock_guard<std::mutex> hold(s_->store_lock);
    if (RecordCacheEntry *old = s_->same_key_locked(*e)) s_->unlink_locked(old);
    if (expires < now || s_->max_entries < 1 || e->bytes > s_->max_bytes) return true;
    s_->make_room_locked(e->bytes, 1);
    e->refs.fetch_add(1, std::memory_order_relaxed);
    {
        Shard &s = s_->shard_of(e->hash);
        std::unique_lock<std::shared_mutex> shard_hold(s.lock);
        RecordCacheEntry **head = State::bucket_of(s, e->hash);
        e->next = *head;
        *head = e;
    }
    e->older = s_->newest;
    (s_->newest != nullptr ? s_->newest->newer : s_->oldest) = e;
    s_->newest = e;
    e->linked.store(true, std::memory_order_release);
    ++s_->entries;
    s_->bytes += e->bytes;
    return true;
}

void RecordCache::set_limits(int max_entries, size_t max_bytes) {
    std::lock_guard<std::mutex> hold(s_->store_lock);
    s_->max_entries = max_entries > 0 ? max_entries : 0;
    s_->max_bytes = max_bytes;
    s_->make_room_locked(0, 0);
}

RecordCacheStats RecordCache::stats() const {
    RecordCacheStats out;
    for (const CountSlot &slot : s_->counts) {
        out.hits += slot.hits.load(std::memory_order_relaxed);
        out.misses += slot.misses.load(std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> hold(s_->store_lock);
    out.entries = s_->entries;
    out.bytes = s_->bytes;
    return out;
}

std::string RecordCache::check() const {
    std::lock_guard<std::mutex> hold(s_->store_lock);
    int in_buckets = 0;
    size_t bytes = 0;
    for (int i = 0; i < kShards; ++i) {
        Shard &s = s_->shards[i];
        std::shared_lock<std::shared_mutex> shard_hold(s.lock);
        for (int b = 0; b < kShardBuckets; ++b)
            for (const RecordCacheEntry *e = s.buckets[b]; e != nullptr; e = e->next) {
                if ((e->hash & (kShards - 1)) != static_cast<uint32_t>(i) ||
                    ((e->hash >> 6) & (kShardBuckets - 1)) != static_cast<uint32_t>(b))
                    return "misplaced entry " + e->domain;
                if (!e->linked.load(std::memory_order_relaxed)) return "unlinked entry in a bucket: " + e->domain;
                ++in_buckets;
                bytes += e->bytes;
            }
    }
    int in_order = 0;
    const RecordCacheEntry *prev = nullptr;
    for (const RecordCacheEntry *e = s_->oldest; e != nullptr; prev = e, e = e->newer) {
        if (e->older != prev) return "broken stored-order link";
        ++in_order;
    }
    if (s_->newest != prev) return "wrong newest entry";
    if (in_buckets != s_->entries || in_order != s_->entries)
        return "entries " + std::to_string(s_->entries) + ", in buckets " + std::to_string(in_buckets) +
               ", in order " + std::to_string(in_order);
    if (bytes != s_->bytes) return "bytes " + std::to_string(s_->bytes) + ", entries hold " + std::to_string(bytes);
    if (s_->entries > s_->max_entries) return "over the entry limit";
    if (s_->bytes > s_->max_bytes) return "over the byte limit";
    return "";
}

void RecordRef::reset() {
    if (lease_ != nullptr) {
        --lease_->borrows;
    } else if (entry_ != nullptr) {
        record_cache_release(entry_);
    } else {
        SPF_record_free(record_);
    }
    lease_ = nullptr;
    entry_ = nullptr;
    record_ = nullptr;
}

void RecordRef::lease(RecordLease *lease) {
    reset();
    ++lease->borrows;
    lease_ = lease;
    entry_ = lease->entry;
    record_ = entry_->record;
}

void RecordRef::own(SPF_record_t *record) {
    reset();
    record_ = record;
}

void RecordRef::borrow(RecordCacheEntry *entry) {
    reset();
    entry_ = entry;
    record_ = entry->record;
}

SPF_record_t *RecordRef::give_away() {
    SPF_record_t *out = entry_ != nullptr ? (record_ != nullptr ? record_cache_copy_record(record_) : nullptr)
                                          : record_;
    if (entry_ == nullptr) record_ = nullptr;
    reset();
    return out;
}

SPF_errcode_t record_cache_replay(const RecordCacheEntry *entry, SPF_response_t *rp) {
    for (const RecordCacheMessage &m : entry->messages) {
        if (m.is_error)
            SPF_response_push_error(rp, m.code, "%s", m.text.c_str());
        else
            SPF_response_push_warning(rp, m.code, "%s", m.text.c_str());
    }
    return entry->code;
}

SPF_record_t *record_cache_copy_record(const SPF_record_t *record) {
    SPF_record_t *copy = SPF_record_new(record->server, nullptr);
    if (copy == nullptr) return nullptr;
    auto block = [](const unsigned char *data, int capacity, int length, unsigned char **out) {
        if (data == nullptr || capacity <= 0) return true;
        *out = static_cast<unsigned char *>(malloc(static_cast<size_t>(capacity)));
        if (*out == nullptr) return false;
        memcpy(*out, data, static_cast<size_t>(length > 0 ? length : 0));
        return true;
    };
    copy->version = record->version;
    copy->mech_count = record->mech_count;
    copy->mod_count = record->mod_count;
    copy->dns_mech_count = record->dns_mech_count;
    copy->mechs_capacity = record->mechs_capacity;
    copy->mechs_length = record->mechs_length;
    copy->mods_capacity = record->mods_capacity;
    copy->mods_length = record->mods_length;
    if (!block(record->mechs, record->mechs_capacity, record->mechs_length, &copy->mechs) ||
        !block(record->mods, record->mods_capacity, record->mods_length, &copy->mods)) {
        SPF_record_free(copy);
        return nullptr;
    }
    return copy;
}

}  // namespace varden
