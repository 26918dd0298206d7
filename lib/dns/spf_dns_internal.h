/*
 * spf_dns_internal: pieces the DNS layers share inside the library.
 *
 * What it does: the joining of a TXT record's character-strings (used by
 * the resolver layer on answer bytes and by the in-memory layer on generic
 * record data) and the resolver layer's answer parser, a function of the
 * answer bytes alone so that it can be tested with crafted messages.
 * Owns: nothing; containers returned belong to the caller.
 * Trust: every byte handed in may come from a stranger.
 * Errors: see each function.
 */
#ifndef VARDEN_LIB_DNS_SPF_DNS_INTERNAL_H
#define VARDEN_LIB_DNS_SPF_DNS_INTERNAL_H

#include <varden/spf_dns.h>

#include <netinet/in.h>

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

namespace varden {

// Joins the character-strings of TXT record data into `out`, which must
// hold at least `rdlen` bytes (and at least 1), and NUL-terminates it.
// Data of one byte or none gives the empty string. A length byte that
// claims more than remains copies only what remains. Returns the text's
// length (always below rdlen when rdlen > 1).
size_t dns_txt_join(const uint8_t *rdata, size_t rdlen, char *out);

// Turns one DNS answer message into a container for (domain, rr_type) with
// `source` as its source: the Answer section's records of the type asked
// for, stored by the resolver layer's rules. A message that cannot be
// parsed, or a record that cannot be stored, gives a container without
// items and herrno 0; an answer without records of the type gives herrno
// NO_DATA. `debug` selects the resolver layer's debug lines (above 1: the
// full dump). With keep_ttl the container's ttl is the smallest TTL of
// the records read (CNAMEs included), or for no records the negative TTL
// of the Authority section's SOA; else 0. NULL only when memory runs out.
SPF_dns_rr_t *dns_parse_answer(SPF_dns_server_t *source, const char *domain, int rr_type,
                               const uint8_t *answer, size_t length, int debug, bool keep_ttl = false);

// The negative-answer TTL of the DNS message at the start of `answer` (at
// most cap bytes; its own length is found by walking it): the smaller of
// its SOA record's TTL and SOA minimum (RFC 2308 5); 0 without one or when
// the message does not parse.
long dns_negative_ttl(const uint8_t *answer, size_t cap);

// What the layers of a stack have counted (SPF_server_get_stats shows
// them as SPF_stats_t).
struct DnsLayerStats {
    uint64_t answers = 0, nxdomain = 0, no_data = 0, temp_failures = 0, timeouts = 0, failures = 0;
    uint64_t cache_hits = 0, cache_misses = 0;
};

// What a resolver layer (over the system resolver or over c-ares) counts:
// the questions it put to DNS, by outcome. Relaxed atomics: any thread
// counts, the statistics read them from any thread.
struct DnsOutcomeCounters {
    std::atomic<uint64_t> answers{0}, nxdomain{0}, no_data{0}, temp_failures{0}, timeouts{0}, failures{0};
    // One question by its herrno; a TRY_AGAIN that was silence counts as
    // a time-out.
    void count(int herrno, bool timed_out);
    void add_to(DnsLayerStats *out) const;
};

// The system resolver's time-out settings: the first wait in seconds and
// the number of tries.
struct ResolvSettings {
    int retrans, retry;
};

// The longest one query may take with these settings and nscount name
// servers, in ms: each try asks every server in turn, the first for
// retrans seconds, the n-th for retrans << n shared out among the servers
// (at least a second each), as the resolver does it.
int64_t dns_resolv_worst_ms(ResolvSettings settings, int nscount);

// The settings for one query with left_ms of the check's budget left (-1:
// no budget): the resolver's own while they fit; else the same tries with
// the longest first wait that fits, so a lost packet is still asked again;
// when not even a second per try fits, one try per server that waits what
// is left, rounded up to the second (the resolver counts no finer).
ResolvSettings dns_resolv_fit(ResolvSettings own, int nscount, int64_t left_ms);

// Adds a resolver layer's counters of lookups by outcome to *out; false
// (nothing added) when `layer` is no resolver layer.
bool dns_resolv_add_stats(SPF_dns_server_t *layer, DnsLayerStats *out);

// The same for a c-ares layer (spf_dns_ares).
bool dns_ares_add_stats(SPF_dns_server_t *layer, DnsLayerStats *out);

// One question: a name and the type asked for it.
struct DnsQuestion {
    const char *name;
    int rr_type;
};

// Sends the questions on this thread's channel of a c-ares layer without
// waiting and opens a scope of questions asked ahead; the layer's lookups
// of those names and types then take their answers (or wait for them with
// the rest still in flight). False (nothing asked, no scope) when `layer`
// is no c-ares layer.
bool dns_ares_prefetch(SPF_dns_server_t *layer, const std::vector<DnsQuestion> &questions);
// Closes the scope. Scopes nest (a mechanism's names inside a pair of
// terms asked together): c-ares cancels a whole channel at once, so the
// questions asked ahead on the layer are cancelled and forgotten when the
// outermost scope of this thread closes.
bool dns_ares_prefetch_end(SPF_dns_server_t *layer);

// The sequential round trips this thread's c-ares lookups have waited
// through since the last reset: the longest chain of questions of which
// each was sent only after the answer before it was taken (a question
// asked ahead waits in the round of the lookups that asked it). A
// measure of how much waiting asking together saves, independent of
// timing; for tests and benchmarks. Reset before a check to measure it.
int dns_ares_round_trips();
void dns_ares_round_trips_reset();
// The answer to a question asked ahead on the layer and not yet taken,
// when it is in: a new container, made as a lookup makes it but without
// debug lines or counting, and the question stays for its lookup. NULL
// when there is no such question, its answer is not in, or memory runs out.
SPF_dns_rr_t *dns_ares_ahead_answer(SPF_dns_server_t *layer, const char *name, int rr_type);

// The in-memory layer's side of asking ahead: it answers at once, so it
// only notes the questions asked ahead, and answers dns_zone_ahead_answer
// for them as a lookup would, without counting a lookup. False when
// `layer` is no in-memory layer.
bool dns_zone_prefetch(SPF_dns_server_t *layer, const std::vector<DnsQuestion> &questions);
SPF_dns_rr_t *dns_zone_ahead_answer(SPF_dns_server_t *layer, const char *name, int rr_type);
// How often names were asked ahead of the in-memory layer (name NULL: all
// names of the type; rr_type SPF_DNS_RR_ANY: every type).
long dns_zone_ahead_count(SPF_dns_server_t *layer, const char *name, int rr_type);
// The lookups the in-memory layer answered for every name, of one type.
long dns_zone_lookups_of_type(SPF_dns_server_t *layer, int rr_type);

// Whether a cache layer holds a live answer for the name and type; false
// also when `layer` is no cache layer.
bool dns_cache_holds(SPF_dns_server_t *layer, const char *name, int rr_type);
bool dns_is_cache(SPF_dns_server_t *layer);

// Several questions at once through a stack: the answers to a set of
// questions that a check will look up in turn (names of one type, or
// names of different types, as for two terms side by side) are asked
// together while the scope is open. A cache layer keeps the questions it
// holds answers for; a c-ares layer below asks the rest at once; other
// layers answer each lookup when it comes, as always (the in-memory layer
// notes them). The lookups
// themselves stay the same calls of SPF_dns_lookup, in the same order,
// with the same debug lines and answers: asking ahead only makes the
// answers come sooner. Questions that no lookup takes before the
// outermost scope closes are cancelled and forgotten (never counted).
// Nothing is asked once the check's budget is spent.
class DnsPrefetch {
  public:
    DnsPrefetch(SPF_dns_server_t *top, const std::vector<DnsQuestion> &questions);
    DnsPrefetch(SPF_dns_server_t *top, const std::vector<const char *> &names, int rr_type);
    // A scope that asks nothing yet; ask() adds questions to it.
    explicit DnsPrefetch(SPF_dns_server_t *top);
    ~DnsPrefetch();
    DnsPrefetch(const DnsPrefetch &) = delete;
    DnsPrefetch &operator=(const DnsPrefetch &) = delete;

    // Asks more questions in this scope.
    void ask(const std::vector<DnsQuestion> &questions);

  private:
    // Asks the questions that no cache layer holds, once the budget and
    // the caches have been looked at.
    void send(const std::vector<DnsQuestion> &questions);

    SPF_dns_server_t *top_;
    SPF_dns_server_t *asked_ = nullptr;  // the c-ares layer asked, if any
    int opened_ = 0;                     // the scopes opened on it
};

// Whether a cache layer of the stack under `top` (down to its first layer
// that is no cache) holds a live answer for the name and type.
bool dns_stack_holds(SPF_dns_server_t *top, const char *name, int rr_type);

// Told, on the thread that waits, when answers to questions asked ahead
// have come in while a lookup still waits for its own answer: a walk may
// then ask ahead what those answers lead to, without waiting for the
// lookup. It may ask more (DnsPrefetch::ask of a scope that is open) and
// read answers (dns_ahead_answer), and must not look anything up.
class DnsAheadListener {
  public:
    virtual ~DnsAheadListener() = default;
    virtual void answers_in() = 0;
};

// The thread's listener while the object lives; the one before comes back
// at its end.
class DnsAheadWatch {
  public:
    explicit DnsAheadWatch(DnsAheadListener *listener);
    ~DnsAheadWatch();
    DnsAheadWatch(const DnsAheadWatch &) = delete;
    DnsAheadWatch &operator=(const DnsAheadWatch &) = delete;

  private:
    DnsAheadListener *saved_;
};

// This thread's listener, or NULL (layers that wait call it).
extern thread_local DnsAheadListener *dns_ahead_listener;

// The answer to a name asked ahead through the stack under `top`, when it
// is in already; NULL when it is not (not asked, held by a cache layer,
// still on its way, or no layer that asks ahead). Quiet: no debug line,
// no counter, and the lookup that comes later is untouched. The caller
// frees the container.
SPF_dns_rr_t *dns_ahead_answer(SPF_dns_server_t *top, const char *name, int rr_type);

// Adds a cache layer's hits and misses to *out; false when `layer` is no
// cache layer.
bool dns_cache_add_stats(SPF_dns_server_t *layer, DnsLayerStats *out);

// The cache layer's hash of a name: CRC-32 table steps over at most
// hash_limit characters, dots skipped, kept to 16 bits.
unsigned dns_cache_hash(const char *name, int hash_limit);

// A cache layer's settings, for tests and diagnostics.
struct DnsCacheFigures {
    int table_size, hash_limit, min_ttl, error_ttl, txt_ttl, reverse_ttl, selective;
    int max_entries, entries;
    size_t max_bytes, bytes;
};
// False when `cache` is not a cache layer.
bool dns_cache_figures(SPF_dns_server_t *cache, DnsCacheFigures *out);

// Replaces the cache layer's clock (NULL: the system clock). Tests use it
// to walk through lifetimes; set it before the layer is shared.
void dns_cache_set_clock(SPF_dns_server_t *cache, time_t (*now)());

// The cache layer's current time (its clock, which tests may replace);
// false when `cache` is not a cache layer.
bool dns_cache_now(SPF_dns_server_t *cache, time_t *now);

// The instant the stored live answer for (domain, rr_type) expires; false
// when none is stored (not a cache layer, never stored, or expired).
// Whatever is derived from that answer lives no longer than this.
bool dns_cache_expiry(SPF_dns_server_t *cache, const char *domain, int rr_type, time_t *expires);

// The entries of one bucket, front first, as "name/TYPE".
std::vector<std::string> dns_cache_bucket(SPF_dns_server_t *cache, int idx);

// Walks a cache layer's buckets and lanes and returns the first fault of
// their links, bucket placement, bucket cap and entry count; "" when all
// agree (or when `cache` is not a cache layer). For tests.
std::string dns_cache_check(SPF_dns_server_t *cache);

// A new layer object: its two operations, the layer below (not owned), its
// name (default_name when name is NULL) and debug level, no private data
// yet. Every layer is made this way; NULL when memory runs out.
SPF_dns_server_t *dns_layer_new(void (*destroy)(SPF_dns_server_t *),
                                SPF_dns_rr_t *(*lookup)(SPF_dns_server_t *, const char *, int, int),
                                SPF_dns_server_t *layer_below, const char *name,
                                const char *default_name, int debug);

// The PTR-then-forward confirmation, written once for the validated
// client host name and the "ptr" mechanism. The walk looks the address's
// PTR names up, then, for each of the first `limit` names in answer order
// that the caller wants looked up, the name's A (AF_INET) or AAAA
// (AF_INET6) records; a name is confirmed when one of its forward items
// is the address. The forward lookups of all those names are asked
// together (DnsPrefetch) but taken in answer order, so the first name that
// decides ends the walk as if they had been asked in turn. The caller's
// hooks see the answers (for debug lines) and decide what a confirmed
// name is good for.
class PtrConfirmation {
  public:
    virtual ~PtrConfirmation() = default;
    // The PTR answer, before any name is looked at.
    virtual void ptr_answer(const SPF_dns_rr_t *) {}
    // Whether a PTR name (one of the first `limit`) is looked up forward
    // at all; false drops it before any lookup.
    virtual bool wanted(const char *) { return true; }
    // The forward answer of PTR name i.
    virtual void forward_answer(int, const char *, const SPF_dns_rr_t *) {}
    // Item j of name i's forward answer, an address of the family's size.
    virtual void forward_address(int, int, const void *) {}
    // Name i's forward answer holds the address; true ends the walk.
    virtual bool confirmed(const char *name) = 0;
};

enum class PtrWalkEnd { kDone, kTryAgain };

// Runs the walk for a 4- or 16-byte address. With stop_on_try_again a
// TRY_AGAIN answer (PTR or forward) ends it as kTryAgain; without, such an
// answer simply confirms nothing. Items shorter than an address are
// skipped. Lookups pass should_cache on to the layer.
PtrWalkEnd dns_confirm_ptr(SPF_dns_server_t *layer, int family, const void *addr, int limit,
                           bool stop_on_try_again, int should_cache, PtrConfirmation &hooks);

}  // namespace varden

#endif /* VARDEN_LIB_DNS_SPF_DNS_INTERNAL_H */
