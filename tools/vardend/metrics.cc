// vardend metrics: see metrics.h for the contract.
#include "metrics.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "log_queue.h"

namespace vardend {
namespace {

// Upper bounds of the duration buckets, in seconds: from a cached check
// to one that runs into the check time-out.
constexpr double kBucketBounds[Metrics::kBuckets] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                     0.25,  0.5,    1,     2.5,  5,     10,   30};

// A label value with the three characters the format escapes.
std::string label_value(const char *text) {
    std::string out;
    for (const char *c = text; *c != '\0'; ++c) {
        // A backslash or quote gets a backslash put in front and is then copied by the last line
        // of the loop, so a"b becomes a\"b. A newline is replaced by two characters, and the raw
        // one must be skipped, since it would end the sample line early.
        if (*c == '\\' || *c == '"') out += '\\';
        if (*c == '\n') {
            out += "\\n";
            continue;
        }
        out += *c;
    }
    return out;
}

// Has to come before the samples of the same name. The help text goes out unescaped, so it must
// hold no newline or backslash.
void family(std::string &text, const char *name, const char *type, const char *help) {
    text += "# HELP ";
    text += name;
    text += ' ';
    text += help;
    text += "\n# TYPE ";
    text += name;
    text += ' ';
    text += type;
    text += '\n';
}

// Labels arrive without braces and with their values already escaped; an empty string leaves the
// braces out. Seventeen significant digits let a reader get the same double back.
void sample(std::string &text, const char *name, const std::string &labels, double value) {
    char number[64];
    std::snprintf(number, sizeof number, "%.17g", value);
    text += name;
    if (!labels.empty()) text += "{" + labels + "}";
    text += ' ';
    text += number;
    text += '\n';
}

// Counts stay integers here, because a double is no longer exact above 2^53. Callers convert to
// uint64_t explicitly: an int64_t, for one, would convert equally well to either overload and not
// compile.
void sample(std::string &text, const char *name, const std::string &labels, uint64_t value) {
    text += name;
    if (!labels.empty()) text += "{" + labels + "}";
    text += ' ';
    text += std::to_string(value);
    text += '\n';
}

// Relaxed order keeps each load whole but sets no order between counters, so figures in one output
// may stem from slightly different moments.
uint64_t read(const std::atomic<uint64_t> &counter) { return counter.load(std::memory_order_relaxed); }

}  // namespace

// Finds the slot for this result, or claims the first free one, without a lock. The slot keeps the
// pointer and not the text, so `result` must stay valid and unchanged for as long as this object
// is used; a string literal fits.
void Metrics::count_reply(const char *result, std::chrono::steady_clock::duration took) {
    bool counted = false;
    for (size_t i = 0; i < kResultLabels && !counted; ++i) {
        // Acquire pairs with the release in another thread's claim, so the text behind the pointer
        // can be read.
        const char *name = result_names_[i].load(std::memory_order_acquire);
        if (name == nullptr) {
            // Claim the free slot; another thread may have claimed it first.
            if (result_names_[i].compare_exchange_strong(name, result, std::memory_order_acq_rel))
                name = result;
        }
        // After a lost claim `name` holds the winner's pointer, so this test also covers two
        // threads bringing the same result at once: both count in one slot. Comparing the text
        // catches equal names at different addresses.
        if (name == result || std::strcmp(name, result) == 0) {
            add<uint64_t>(results_[i]);
            counted = true;
        }
    }
    // Every slot belongs to another name. Such results share one counter, which keeps the number
    // of label values bounded.
    if (!counted) add<uint64_t>(other_results_);

    auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    // A negative value would turn into a huge number in the unsigned sum below.
    if (us < 0) us = 0;
    double seconds = static_cast<double>(us) / 1e6;
    size_t bucket = 0;
    while (bucket < kBuckets && seconds > kBucketBounds[bucket]) ++bucket;
    // Each reply lands in one bucket only; format() adds them up. A reply of 3 ms passes 0.001 and
    // 0.0025 and lands in the 0.005 bucket, while exactly 1 ms stays in the first, as bounds are
    // inclusive. One of 31 s fits no bucket and shows only in the total, and so in +Inf.
    if (bucket < kBuckets) add<uint64_t>(buckets_[bucket]);
    add<uint64_t>(duration_us_, static_cast<uint64_t>(us));
    add<uint64_t>(replies_);
}

// Reads the counters and resets none. `servers` may contain null entries, and `log` may be null.
std::string Metrics::format(const std::vector<SPF_server_t *> &servers, const LogQueue *log) const {
    std::string text;
    family(text, "vardend_checks_total", "counter", "Requests answered, by the result of the reply.");
    for (size_t i = 0; i < kResultLabels; ++i) {
        const char *name = result_names_[i].load(std::memory_order_acquire);
        // Slots fill from the front, so the first empty one ends the list.
        if (name == nullptr) break;
        sample(text, "vardend_checks_total", "result=\"" + label_value(name) + "\"", read(results_[i]));
    }
    if (read(other_results_) != 0)
        sample(text, "vardend_checks_total", "result=\"other\"", read(other_results_));

    family(text, "vardend_check_duration_seconds", "histogram",
           "Time from a complete request to its reply text.");
    uint64_t cumulative = 0;
    // Replies counted while the buckets are read may show in a bucket but
    // not in the count read before: +Inf never falls below the last bucket.
    uint64_t count = read(replies_);
    uint64_t sum_us = read(duration_us_);
    for (size_t i = 0; i < kBuckets; ++i) {
        // Buckets are written as running totals: stored counts of 2, 1 and 0 come out as 2, 3 and
        // 3.
        cumulative += read(buckets_[i]);
        char bound[32];
        std::snprintf(bound, sizeof bound, "%g", kBucketBounds[i]);
        sample(text, "vardend_check_duration_seconds_bucket", std::string("le=\"") + bound + "\"", cumulative);
    }
    // With 10 replies read above and 11 found in the buckets, 11 is written, both for +Inf and for
    // the count sample, which must agree.
    if (count < cumulative) count = cumulative;
    sample(text, "vardend_check_duration_seconds_bucket", "le=\"+Inf\"", count);
    sample(text, "vardend_check_duration_seconds_sum", "", static_cast<double>(sum_us) / 1e6);
    sample(text, "vardend_check_duration_seconds_count", "", count);

    family(text, "vardend_open_connections", "gauge", "Connections open on the stream listeners.");
    // The gauge is signed; a reading below zero is shown as 0, since the cast would make it
    // enormous.
    sample(text, "vardend_open_connections", "",
           static_cast<uint64_t>(std::max<int64_t>(0, open_connections_.load(std::memory_order_relaxed))));
    family(text, "vardend_busy_workers", "gauge", "Workers running a request.");
    sample(text, "vardend_busy_workers", "",
           static_cast<uint64_t>(std::max<int64_t>(0, busy_workers_.load(std::memory_order_relaxed))));

    // Names match the counters by position, and the loop runs to the size of the counter array. A
    // new reason needs its name here at the same index; the two tables further down follow the
    // same rule.
    static const char *const kRefusals[] = {"datagram_too_long", "line_too_long", "connection_cap"};
    family(text, "vardend_requests_refused_total", "counter", "Requests refused without a check, by reason.");
    for (size_t i = 0; i < refused_.size(); ++i)
        sample(text, "vardend_requests_refused_total", std::string("reason=\"") + kRefusals[i] + "\"",
               read(refused_[i]));
    static const char *const kDrops[] = {"reply_not_sent", "shutdown", "abandoned"};
    family(text, "vardend_requests_dropped_total", "counter", "Requests left without a reply, by reason.");
    for (size_t i = 0; i < dropped_.size(); ++i)
        sample(text, "vardend_requests_dropped_total", std::string("reason=\"") + kDrops[i] + "\"",
               read(dropped_[i]));
    family(text, "vardend_requests_expired_total", "counter",
           "Requests answered with the temporary outcome, unchecked, after waiting too long for a worker.");
    sample(text, "vardend_requests_expired_total", "", read(expired_));
    static const char *const kClosings[] = {"idle_timeout", "evicted"};
    family(text, "vardend_connections_closed_total", "counter",
           "Connections the daemon closed itself, by reason.");
    for (size_t i = 0; i < closed_.size(); ++i)
        sample(text, "vardend_connections_closed_total", std::string("reason=\"") + kClosings[i] + "\"",
               read(closed_[i]));

    SPF_stats_t lib{};
    SPF_record_stats_t records{};
    for (SPF_server_t *server : servers) {
        SPF_stats_t one{};
        // A server that gives no statistics is left out entirely, its record cache figures
        // included.
        if (server == nullptr || SPF_server_get_stats(server, &one) != SPF_E_NONE) continue;
        lib.dns_answers += one.dns_answers;
        lib.dns_nxdomain += one.dns_nxdomain;
        lib.dns_no_data += one.dns_no_data;
        lib.dns_temp_failures += one.dns_temp_failures;
        lib.dns_timeouts += one.dns_timeouts;
        lib.dns_failures += one.dns_failures;
        lib.cache_hits += one.cache_hits;
        lib.cache_misses += one.cache_misses;
        lib.check_timeouts += one.check_timeouts;
        SPF_record_stats_t rec{};
        // A failure here loses only the record figures; the DNS counts of this server are already
        // added.
        if (SPF_server_get_record_stats(server, &rec) == SPF_E_NONE) {
            records.hits += rec.hits;
            records.misses += rec.misses;
        }
    }
    family(text, "vardend_dns_lookups_total", "counter", "DNS questions the resolver asked, by outcome.");
    const std::pair<const char *, unsigned long long> outcomes[] = {
        {"answer", lib.dns_answers},          {"nxdomain", lib.dns_nxdomain}, {"no_data", lib.dns_no_data},
        {"temp_failure", lib.dns_temp_failures}, {"timeout", lib.dns_timeouts}, {"failure", lib.dns_failures},
    };
    for (const auto &[outcome, n] : outcomes)
        sample(text, "vardend_dns_lookups_total", std::string("outcome=\"") + outcome + "\"", uint64_t{n});
    family(text, "vardend_dns_cache_hits_total", "counter", "Lookups the DNS cache answered itself.");
    sample(text, "vardend_dns_cache_hits_total", "", uint64_t{lib.cache_hits});
    family(text, "vardend_dns_cache_misses_total", "counter", "Lookups the DNS cache passed on to the resolver.");
    sample(text, "vardend_dns_cache_misses_total", "", uint64_t{lib.cache_misses});
    family(text, "vardend_record_cache_hits_total", "counter",
           "Record fetches served a compiled record from the record cache.");
    sample(text, "vardend_record_cache_hits_total", "", uint64_t{records.hits});
    family(text, "vardend_record_cache_misses_total", "counter",
           "Record fetches that found no compiled record to borrow.");
    sample(text, "vardend_record_cache_misses_total", "", uint64_t{records.misses});
    family(text, "vardend_check_timeouts_total", "counter", "Checks that ran out of their time budget.");
    sample(text, "vardend_check_timeouts_total", "", uint64_t{lib.check_timeouts});

    family(text, "vardend_log_lines_dropped_total", "counter",
           "Console lines dropped because nobody read them in time.");
    // Without a log queue the sample is still written, as 0.
    sample(text, "vardend_log_lines_dropped_total", "", log != nullptr ? log->dropped() : uint64_t{0});
    return text;
}

}  // namespace vardend
