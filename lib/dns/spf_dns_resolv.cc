/*
 * spf_dns_resolv: the DNS layer over the system resolver.
 *
 * What it does: sends each question with res_query and turns the answer
 * message into a container (dns_parse_answer): the Answer section's records
 * of the type asked for, A and AAAA as address bytes, PTR and MX as host
 * names, TXT as the joined character-strings of each record. Names that do
 * not exist may be handed to a layer below. A name is text as res_query
 * reads it (dots end labels, "\X" and "\DDD" are escapes, any other octet
 * stands for itself) and host names come back in that same form
 * (ns_name_uncompress); callers with a name of raw octets double its
 * backslashes first (the RFC 7208 mode's query_name rule).
 * Owns: the layer object and its counters of lookups by outcome (its
 * layer_data); per thread, a marker that the thread initialised the
 * resolver and the buffer that receives its answers (freed when the
 * thread ends). Containers returned belong to the caller.
 * Trust: answer messages come from the network: every record is reached
 * through ns_initparse/ns_parserr (which bound them by the message),
 * names are decompressed against the message's true end, TXT strings are
 * joined through a bounds-checked cursor, and address records shorter
 * than an address are skipped.
 * Limits: answers are read whole, up to kDnsMaxMessage bytes (the largest
 * DNS message); names fit kDnsNameBuffer. While a check's time budget is
 * open (spf_dns_budget) and less of it is left than the resolver's own
 * time-outs add up to, the lookup's waits are shortened to fit what is
 * left (ResolvTimeout; the resolver counts whole seconds, so a last single
 * try may end up to a second late); with more left the resolver's own
 * settings stand.
 * TTLs: containers carry TTL 0, unless the check on this thread keeps
 * answer TTLs (spf_dns_lifetimes, the RFC 7208 mode): then an answer's TTL
 * is the smallest of its records' (CNAMEs on the way included), and that
 * of a name that does not exist or has no such record the smaller of its
 * SOA record's TTL and SOA minimum (RFC 2308 5), 0 without a SOA record.
 * Errors: no resolver failure is an error here: it becomes the container's
 * herrno. An unparsable message gives a container without items. Only
 * running out of memory gives NULL (fatal in the dispatcher).
 * Threads: one layer serves any number of threads at once: the resolver
 * state (res_init) and the answer buffer are per thread, behind a
 * pthread key made once (pthread_once) and freed when the thread ends;
 * the counters are relaxed atomics, read by the statistics from any
 * thread.
 */
#include <varden/spf_dns.h>

#include "diag/spf_internal.h"
#include "diag/spf_limits.h"
#include "dns/spf_dns_budget.h"
#include "dns/spf_dns_internal.h"
#include "dns/spf_dns_lifetimes.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <resolv.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <new>

using varden::kDnsMaxMessage;
using varden::kDnsNameBuffer;

namespace {

// What a thread keeps between its lookups.
struct ResolvThread {
    unsigned char answer[kDnsMaxMessage];
};

constexpr int64_t kResolvClockSlackMs = 50;

// The layer's private data: lookups asked of the system resolver, by what
// it said.
using ResolvCounters = varden::DnsOutcomeCounters;

pthread_once_t resolv_once = PTHREAD_ONCE_INIT;
pthread_key_t resolv_key;

void resolv_thread_free(void *p) { free(p); }

void resolv_make_key() { pthread_key_create(&resolv_key, resolv_thread_free); }

// The calling thread's state; made (and the resolver initialised) on the
// thread's first lookup. NULL when memory runs out.
ResolvThread *resolv_thread() {
    auto *t = static_cast<ResolvThread *>(pthread_getspecific(resolv_key));
    if (t != nullptr) return t;
    t = static_cast<ResolvThread *>(malloc(sizeof(ResolvThread)));
    if (t == nullptr) return nullptr;
    res_init();
    if (pthread_setspecific(resolv_key, t) != 0) {
        free(t);
        return nullptr;
    }
    return t;
}

// Prints the debug line for a record's data (debug above 1).
void resolv_print_data(const ns_msg &msg, const ns_rr &rr) {
    const unsigned char *rdata = ns_rr_rdata(rr);
    const unsigned char *eom = ns_msg_end(msg);
    int rdlen = ns_rr_rdlen(rr);
    char name[kDnsNameBuffer];
    auto print_name = [&](const char *label, const unsigned char *at, int pref) {
        int err = ns_name_uncompress(ns_msg_base(msg), eom, at, name, sizeof name);
        if (err < 0) {
            SPF_debug("ns_name_uncompress failed: err = %d  %s (%d)", err, strerror(errno), errno);
        } else if (pref >= 0) {
            SPF_debug("%s: %d %s", label, pref, name);
        } else {
            SPF_debug("%s: %s", label, name);
        }
    };
    switch (ns_rr_type(rr)) {
        case ns_t_a: {
            if (rdlen < 4) break;
            char dotted[16];
            inet_ntop(AF_INET, rdata, dotted, sizeof dotted);
            SPF_debug("A: %s", dotted);
            break;
        }
        case ns_t_ns: print_name("NS", rdata, -1); break;
        case ns_t_cname: print_name("CNAME", rdata, -1); break;
        case ns_t_ptr: print_name("PTR", rdata, -1); break;
        case ns_t_mx:
            if (rdlen < 3) break;
            print_name("MX", rdata + 2, ns_get16(rdata));
            break;
        case ns_t_txt:
            SPF_debug("TXT: (%d) \"%.*s\"", rdlen, rdlen - 1, reinterpret_cast<const char *>(rdata + 1));
            break;
        default: SPF_debug("not parsed:  type: %d", ns_rr_type(rr)); break;
    }
}

void resolv_print_header(const ns_msg &msg) {
    SPF_debug("msg id:             %d", ns_msg_id(msg));
    SPF_debug("ns_f_qr quest/resp: %d", ns_msg_getflag(msg, ns_f_qr));
    SPF_debug("ns_f_opcode:        %d", ns_msg_getflag(msg, ns_f_opcode));
    SPF_debug("ns_f_aa auth ans:   %d", ns_msg_getflag(msg, ns_f_aa));
    SPF_debug("ns_f_tc truncated:  %d", ns_msg_getflag(msg, ns_f_tc));
    SPF_debug("ns_f_rd rec desire: %d", ns_msg_getflag(msg, ns_f_rd));
    SPF_debug("ns_f_ra rec avail:  %d", ns_msg_getflag(msg, ns_f_ra));
    SPF_debug("ns_f_rcode:         %d", ns_msg_getflag(msg, ns_f_rcode));
}

enum class Store { kStored, kSkipped, kFailed };

// Stores one record of the asked type as item c by the storing rules.
Store resolv_store(SPF_dns_rr_t *out, int c, const ns_msg &msg, const ns_rr &rr, int debug) {
    const unsigned char *rdata = ns_rr_rdata(rr);
    size_t rdlen = ns_rr_rdlen(rr);
    char name[kDnsNameBuffer];
    // Host names: PTR data is the name, MX data the preference then the name.
    auto store_name = [&](const unsigned char *at) {
        int err = ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), at, name, sizeof name);
        if (err < 0) {
            if (debug > 1)
                SPF_debug("ns_name_uncompress failed: err = %d  %s (%d)", err, strerror(errno), errno);
            return Store::kFailed;
        }
        size_t len = strlen(name) + 1;
        if (SPF_dns_rr_reserve(out, c, len) != SPF_E_NONE) return Store::kFailed;
        memcpy(out->items[c], name, len);
        return Store::kStored;
    };
    switch (ns_rr_type(rr)) {
        case ns_t_a:
        case ns_t_aaaa: {
            size_t len = ns_rr_type(rr) == ns_t_a ? 4 : 16;
            // A record too short to hold an address is not an address.
            if (rdlen < len) return Store::kSkipped;
            if (SPF_dns_rr_reserve(out, c, len) != SPF_E_NONE) return Store::kFailed;
            memcpy(out->items[c], rdata, len);
            return Store::kStored;
        }
        case ns_t_ptr: return store_name(rdata);
        case ns_t_mx:
            if (rdlen < 3) return Store::kFailed;  // no room for a name after the preference
            return store_name(rdata + 2);
        case ns_t_txt: {
            if (SPF_dns_rr_reserve(out, c, rdlen > 1 ? rdlen : 1) != SPF_E_NONE) return Store::kFailed;
            // The joined text keeps its length: a NUL inside is data.
            out->item_lengths[c] = varden::dns_txt_join(rdata, rdlen, static_cast<char *>(out->items[c]));
            return Store::kStored;
        }
        default: return Store::kSkipped;
    }
}

SPF_dns_rr_t *resolv_lookup(SPF_dns_server_t *spf_dns_server, const char *domain, int rr_type,
                            int should_cache);

ResolvCounters *resolv_counters(SPF_dns_server_t *layer) {
    return layer->lookup == resolv_lookup ? static_cast<ResolvCounters *>(layer->layer_data) : nullptr;
}

// Fits this thread's resolver into what is left of the check's budget for
// one query (dns_resolv_fit), and puts its own settings back afterwards.
// The resolver reads retrans and retry afresh for every query and keeps
// them across reloads of its configuration, so a change for one query is
// safe.
class ResolvTimeout {
  public:
    ResolvTimeout() {
        const varden::ResolvSettings own{_res.retrans, _res.retry};
        set_ = varden::dns_resolv_fit(own, _res.nscount, varden::dns_budget_left_ms());
        if (set_.retrans == own.retrans && set_.retry == own.retry) return;
        own_ = own;
        _res.retrans = set_.retrans;
        _res.retry = set_.retry;
        shortened_ = true;
    }
    // The longest the query may take with the settings in force.
    int64_t limit_ms() const { return varden::dns_resolv_worst_ms({_res.retrans, _res.retry}, _res.nscount); }
    ~ResolvTimeout() {
        // A resolver that reloaded its configuration meanwhile keeps the
        // new settings.
        if (!shortened_ || _res.retrans != set_.retrans || _res.retry != set_.retry) return;
        _res.retrans = own_.retrans;
        _res.retry = own_.retry;
    }
    ResolvTimeout(const ResolvTimeout &) = delete;
    ResolvTimeout &operator=(const ResolvTimeout &) = delete;
    bool shortened() const { return shortened_; }

  private:
    bool shortened_ = false;
    varden::ResolvSettings own_{};
    varden::ResolvSettings set_{};
};

// Counts one query by what the system resolver said.
void resolv_count(ResolvCounters *l, int herrno, bool timed_out) {
    if (l != nullptr) l->count(herrno, timed_out);
}

SPF_dns_rr_t *resolv_lookup(SPF_dns_server_t *spf_dns_server, const char *domain, int rr_type,
                            int should_cache) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    if (domain == nullptr)  // nothing to ask; no caller of the library does this
        return SPF_dns_rr_new_for(spf_dns_server, domain, rr_type, 0, SPF_DNS_NO_RECOVERY);
    ResolvThread *t = resolv_thread();
    if (t == nullptr) return nullptr;
    ResolvCounters *counters = resolv_counters(spf_dns_server);
    int len;
    bool timed_out;
    {
        ResolvTimeout timeout;
        const auto start = std::chrono::steady_clock::now();
        len = res_query(domain, ns_c_in, rr_type, t->answer, static_cast<int>(sizeof t->answer));
        const int64_t took = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start).count();
        // The resolver says TRY_AGAIN both for SERVFAIL answers and for
        // silence; only silence lasts the whole time-out (the slack covers
        // the resolver's own clock readings).
        timed_out = len < 0 && h_errno == TRY_AGAIN && took + kResolvClockSlackMs >= timeout.limit_ms();
        if (timed_out && timeout.shortened()) varden::dns_budget_note_ran_out();
    }
    const bool keep_ttl = varden::dns_answer_ttls;
    if (len < 0) {
        int herr = h_errno;
        resolv_count(counters, herr, timed_out);
        if (spf_dns_server->debug)
            SPF_debug("query failed: err = %d  %s (%d): %s", len, hstrerror(herr), herr, domain);
        if (herr == HOST_NOT_FOUND && spf_dns_server->layer_below != nullptr)
            return SPF_dns_lookup(spf_dns_server->layer_below, domain, rr_type, should_cache);
        SPF_dns_rr_t *failed = SPF_dns_rr_new_for(spf_dns_server, domain, rr_type, 0, herr);
        // The resolver leaves the negative answer in the buffer, without
        // its length.
        if (failed != nullptr && keep_ttl && (herr == HOST_NOT_FOUND || herr == NO_DATA))
            failed->ttl = varden::dns_negative_ttl(t->answer, sizeof t->answer);
        return failed;
    }
    size_t got = static_cast<size_t>(len) < sizeof t->answer ? static_cast<size_t>(len) : sizeof t->answer;
    SPF_dns_rr_t *rr = varden::dns_parse_answer(spf_dns_server, domain, rr_type, t->answer, got,
                                                spf_dns_server->debug, keep_ttl);
    if (rr != nullptr) resolv_count(counters, rr->herrno, false);
    return rr;
}

void resolv_destroy(SPF_dns_server_t *spf_dns_server) {
    SPF_ASSERT_NOTNULL(spf_dns_server);
    delete static_cast<ResolvCounters *>(spf_dns_server->layer_data);
    free(spf_dns_server);
}

}  // namespace

namespace varden {

int64_t dns_resolv_worst_ms(ResolvSettings settings, int nscount) {
    const int servers = nscount > 0 ? nscount : 1;
    // The resolver's wait for a server grows with the server's place in
    // the list, not with the try: retrans for the first, retrans << n
    // shared out among the servers for the n-th (at least a second); every
    // try asks them all again the same way.
    int64_t one_try = 0;
    for (int n = 0; n < servers && n < 8; ++n) {
        int64_t seconds = static_cast<int64_t>(settings.retrans) << n;
        if (n > 0) seconds /= servers;
        one_try += seconds > 0 ? seconds : 1;
    }
    const int tries = settings.retry > 0 ? settings.retry : 1;
    return one_try * tries * 1000;
}

ResolvSettings dns_resolv_fit(ResolvSettings own, int nscount, int64_t left_ms) {
    if (left_ms < 0 || left_ms >= dns_resolv_worst_ms(own, nscount)) return own;
    // The same tries with shorter waits, while a second per try fits.
    for (int retrans = own.retrans - 1; retrans >= 1; --retrans) {
        if (dns_resolv_worst_ms({retrans, own.retry}, nscount) <= left_ms) return {retrans, own.retry};
    }
    const int64_t servers = nscount > 0 ? nscount : 1;
    const int64_t seconds = (left_ms + 1000 * servers - 1) / (1000 * servers);
    return {static_cast<int>(seconds > 0 ? seconds : 1), 1};
}

bool dns_resolv_add_stats(SPF_dns_server_t *layer, DnsLayerStats *out) {
    const ResolvCounters *l = resolv_counters(layer);
    if (l == nullptr) return false;
    l->add_to(out);
    return true;
}

void DnsOutcomeCounters::count(int herrno, bool timed_out) {
    std::atomic<uint64_t> *counter;
    switch (herrno) {
        case SPF_DNS_NETDB_SUCCESS: counter = &answers; break;
        case SPF_DNS_HOST_NOT_FOUND: counter = &nxdomain; break;
        case SPF_DNS_NO_DATA: counter = &no_data; break;
        case SPF_DNS_TRY_AGAIN: counter = timed_out ? &timeouts : &temp_failures; break;
        default: counter = &failures; break;
    }
    counter->fetch_add(1, std::memory_order_relaxed);
}

void DnsOutcomeCounters::add_to(DnsLayerStats *out) const {
    out->answers += answers.load(std::memory_order_relaxed);
    out->nxdomain += nxdomain.load(std::memory_order_relaxed);
    out->no_data += no_data.load(std::memory_order_relaxed);
    out->temp_failures += temp_failures.load(std::memory_order_relaxed);
    out->timeouts += timeouts.load(std::memory_order_relaxed);
    out->failures += failures.load(std::memory_order_relaxed);
}

namespace {

// The length of the DNS message at the start of `m` (at most cap bytes),
// found by walking its sections; 0 when it does not parse.
size_t dns_message_length(const uint8_t *m, size_t cap) {
    if (cap < HFIXEDSZ) return 0;
    const uint8_t *p = m + HFIXEDSZ;
    const uint8_t *eom = m + cap;
    for (int section = 0; section < ns_s_max; ++section) {
        const int count = (m[4 + 2 * section] << 8) | m[5 + 2 * section];
        const int n = ns_skiprr(p, eom, static_cast<ns_sect>(section), count);
        if (n < 0) return 0;
        p += n;
    }
    return static_cast<size_t>(p - m);
}

// The negative-answer TTL of a parsed message: the smaller of the SOA
// record's TTL and its minimum field, 0 without a SOA in the Authority
// section.
long dns_soa_negative_ttl(ns_msg &msg) {
    const int n = ns_msg_count(msg, ns_s_ns);
    for (int j = 0; j < n; ++j) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_ns, j, &rr) < 0) return 0;
        if (ns_rr_type(rr) != ns_t_soa) continue;
        const uint8_t *p = ns_rr_rdata(rr);
        const uint8_t *end = p + ns_rr_rdlen(rr);
        for (int name = 0; name < 2; ++name) {  // MNAME, RNAME
            const int skip = dn_skipname(p, end);
            if (skip < 0) return 0;
            p += skip;
        }
        if (end - p < 20) return 0;
        const long minimum = static_cast<long>(ns_get32(p + 16));
        const long ttl = static_cast<long>(ns_rr_ttl(rr));
        return minimum < ttl ? minimum : ttl;
    }
    return 0;
}

}  // namespace

long dns_negative_ttl(const uint8_t *answer, size_t cap) {
    const size_t length = dns_message_length(answer, cap);
    ns_msg msg;
    if (length == 0 || ns_initparse(answer, static_cast<int>(length), &msg) < 0) return 0;
    return dns_soa_negative_ttl(msg);
}

SPF_dns_rr_t *dns_parse_answer(SPF_dns_server_t *source, const char *domain, int rr_type,
                               const uint8_t *answer, size_t length, int debug, bool keep_ttl) {
    SPF_dns_rr_t *out = SPF_dns_rr_new_for(source, domain, rr_type, 0, SPF_DNS_NETDB_SUCCESS);
    if (out == nullptr) return nullptr;
    ns_msg msg;
    int err = length > kDnsMaxMessage ? -1 : ns_initparse(answer, static_cast<int>(length), &msg);
    if (err < 0) {
        if (debug) SPF_debug("ns_initparse failed: err = %d  %s (%d)", err, strerror(errno), errno);
        return out;
    }
    if (debug > 1) resolv_print_header(msg);
    int n = ns_msg_count(msg, ns_s_an);
    if (debug > 1) SPF_debug("%s:  %d", "Answer", n);
    int c = 0;
    long ttl = -1;  // the smallest TTL of the records read
    for (int j = 0; j < n; ++j) {
        ns_rr rr;
        err = ns_parserr(&msg, ns_s_an, j, &rr);
        if (err < 0) {
            if (debug > 1) SPF_debug("ns_parserr failed: err = %d  %s (%d)", err, strerror(errno), errno);
            return out;  // what was stored so far is not counted
        }
        if (debug > 1)
            SPF_debug("name: %s  type: %d  class: %d  ttl: %d  rdlen: %d",
                      ns_rr_name(rr)[0] != '\0' ? ns_rr_name(rr) : ".", ns_rr_type(rr),
                      ns_rr_class(rr), static_cast<int>(ns_rr_ttl(rr)), ns_rr_rdlen(rr));
        if (ns_rr_rdlen(rr) == 0) continue;
        if (debug > 1) resolv_print_data(msg, rr);
        if ((ns_rr_type(rr) == rr_type || ns_rr_type(rr) == ns_t_cname) &&
            (ttl < 0 || static_cast<long>(ns_rr_ttl(rr)) < ttl))
            ttl = static_cast<long>(ns_rr_ttl(rr));
        if (ns_rr_type(rr) != rr_type) {
            // CNAMEs lead to the records that follow them; anything else
            // in an answer is worth a word whatever the debug level.
            if (ns_rr_type(rr) != ns_t_cname)
                SPF_debug("unexpected rr type: %d   expected: %d", ns_rr_type(rr), rr_type);
            continue;
        }
        Store s = resolv_store(out, c, msg, rr, debug);
        if (s == Store::kFailed) return out;
        if (s == Store::kStored) ++c;
    }
    out->count = c;
    if (c == 0) out->herrno = SPF_DNS_NO_DATA;
    if (keep_ttl) out->ttl = c == 0 ? dns_soa_negative_ttl(msg) : (ttl > 0 ? ttl : 0);
    return out;
}

}  // namespace varden

extern "C" {

static SPF_dns_server_t *dns_resolv_new(SPF_dns_server_t *layer_below, const char *name, int debug) {
    pthread_once(&resolv_once, resolv_make_key);
    SPF_dns_server_t *layer =
            varden::dns_layer_new(resolv_destroy, resolv_lookup, layer_below, name, "resolv", debug);
    if (layer == nullptr) return nullptr;
    layer->layer_data = new (std::nothrow) ResolvCounters{};
    if (layer->layer_data == nullptr || res_init() != 0) {
        resolv_destroy(layer);
        return nullptr;
    }
    return layer;
}

SPF_dns_server_t *SPF_dns_resolv_new(SPF_dns_server_t *layer_below, const char *name, int debug) {
    return varden::guard([&] { return dns_resolv_new(layer_below, name, debug); });
}

}  // extern "C"
