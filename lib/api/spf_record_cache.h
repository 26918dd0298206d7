/*
 * spf_record_cache: compiled SPF records kept for as long as the TXT
 * answer they were compiled from, shared by every thread of a server.
 *
 * What it does: maps (domain, mode) to the outcome of compiling the
 * domain's one SPF record: the compiler's code, the record (also a partly
 * compiled one), and every message the step added to its response. A check
 * borrows the record (a reference count, no copy) and gets the messages
 * added to its own response, as the compiler would have added them.
 * Owns: its entries, each with its record and messages. A borrowed record
 * stays valid until its RecordRef lets go, also when the entry is pushed
 * out or expires meanwhile.
 * Trust: domains come from strangers: they are hashed in full and compared
 * exactly; the records come from the compiler, which trusts nothing.
 * Limits: at most max_entries entries taking at most max_bytes bytes (each
 * counted with its record blocks, name and message texts); a new entry
 * pushes out the oldest stored ones first, and an entry larger than the
 * whole byte limit is not stored. An entry is served until the instant its
 * answer expires (the answer cache's clock), never after it.
 * Errors: out of memory while storing only leaves the entry unstored.
 * Threads: lookups take one shard's lock shared (shards group the hash
 * buckets); stores and evictions take the store lock, then the shard
 * locks they change exclusively, one at a time, so lookups of other
 * shards go on. Hits and misses are counted in per-thread slots. Each
 * thread keeps a lease (one reference) on the entries it borrowed last,
 * one per lease slot, so a repeated borrow on that thread writes nothing
 * shared; a thread thereby keeps at most 64 entries alive after they
 * were pushed out, until it uses their slots again or ends.
 */
#ifndef VARDEN_LIB_API_SPF_RECORD_CACHE_H
#define VARDEN_LIB_API_SPF_RECORD_CACHE_H

#include <varden/spf_record.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>
#include <varden/spf_types.h>

#include <stddef.h>
#include <time.h>

#include <string>

namespace varden {

struct RecordCacheEntry;

// A thread's own reference to an entry it borrowed last (see find()).
struct RecordLease {
    RecordCacheEntry *entry = nullptr;
    int borrows = 0;  // RecordRefs of this thread using it now
};

// The default bounds of a server's record cache.
constexpr int kRecordCacheMaxEntries = SPF_RECORD_CACHE_MAX_ENTRIES;
constexpr size_t kRecordCacheMaxBytes = SPF_RECORD_CACHE_MAX_BYTES;

// A compiled record a check uses: borrowed from the cache, or its own
// when the cache was not used. Like a unique_ptr: get() and reset().
class RecordRef {
  public:
    RecordRef() = default;
    ~RecordRef() { reset(); }
    RecordRef(const RecordRef &) = delete;
    RecordRef &operator=(const RecordRef &) = delete;
    SPF_record_t *get() const { return record_; }
    void reset();
    // Takes ownership of a record compiled for this check alone.
    void own(SPF_record_t *record);
    // Takes one reference to a cache entry (already counted).
    void borrow(RecordCacheEntry *entry);
    // Uses the entry of a lease of this thread; it must be let go on the
    // same thread (a check runs on one thread).
    void lease(RecordLease *lease);
    // The record for a caller to own: this check's own one handed over,
    // or a copy of a borrowed one (NULL when there is none or without
    // memory for the copy).
    SPF_record_t *give_away();
    RecordCacheEntry *entry() const { return entry_; }

  private:
    RecordLease *lease_ = nullptr;
    RecordCacheEntry *entry_ = nullptr;
    SPF_record_t *record_ = nullptr;
};

struct RecordCacheStats {
    unsigned long long hits = 0, misses = 0;
    int entries = 0;
    size_t bytes = 0;
};

class RecordCache {
  public:
    RecordCache();
    ~RecordCache();
    RecordCache(const RecordCache &) = delete;
    RecordCache &operator=(const RecordCache &) = delete;

    // The live entry of (domain, mode) at `now` into *out (true), or false
    // (counted as a miss).
    bool find(const char *domain, int mode, time_t now, RecordRef *out);
    // Makes an entry of a compile's outcome: `code`, `record` (owned from
    // here on, may be NULL) and the messages of `scratch`, valid until
    // `expires`; stores it when the bounds let it, and lends it to *out in
    // any case. False only without memory (record freed, *out empty).
    bool store(const char *domain, int mode, time_t expires, time_t now, SPF_errcode_t code,
               SPF_record_t *record, SPF_response_t *scratch, RecordRef *out);
    // Replaces the bounds (entries 0: store nothing) and pushes out what
    // no longer fits.
    void set_limits(int max_entries, size_t max_bytes);
    RecordCacheStats stats() const;
    // The first fault of the table's links and counts; "" when all agree.
    std::string check() const;

  private:
    struct State;
    State *s_;
};

// The compiled record of the request's current domain, as
// SPF_server_get_record finds it (the same codes and messages in the
// response), borrowed from the server's record cache where it may be used,
// else compiled for this check alone.
SPF_errcode_t server_borrow_record(SPF_server_t *spf_server, SPF_request_t *spf_request,
                                   SPF_response_t *spf_response, RecordRef *out);

// The record a TXT answer for `domain` holds, compiled to look ahead at the
// names it will need: the one SPF record among the texts, compiled into a
// record of the caller's (SPF_record_free) with no message kept and no
// line printed. NULL when the answer holds none or several, when it does
// not compile, or while the server prints debug lines (the compiler's
// lines would show).
SPF_record_t *server_record_of_answer(SPF_server_t *spf_server, const SPF_dns_rr_t *rr);

// An entry's code; its messages added to rp in their order.
SPF_errcode_t record_cache_replay(const RecordCacheEntry *entry, SPF_response_t *rp);

// A copy of a record with blocks of its own; NULL without memory.
SPF_record_t *record_cache_copy_record(const SPF_record_t *record);

}  // namespace varden

#endif /* VARDEN_LIB_API_SPF_RECORD_CACHE_H */
