// Whole checks: request, sender query with every text, response release,
// on the in-memory layer behind the cache layer, for the record shapes
// mail servers meet most. items_per_second is checks per second; with one
// thread that is per core. Every answer is cached after the first check,
// so this measures the library, not DNS.
// The binary counts its allocations (malloc, calloc, realloc, operator new
// all reach malloc here): each shape reports allocs, the mean number per
// check, so a change to the cached path shows what it saves.
#include <varden/spf_dns.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>
#include <varden/spf_trace.h>

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

// The counting allocator: glibc lets a program replace malloc and its
// relatives, and the library's calls (and glibc's own, strdup included)
// then come here. The count is per thread, so counting costs no shared
// cache line.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}
namespace {
thread_local unsigned long long t_allocs = 0;
}
extern "C" {
void *malloc(size_t n) {
    ++t_allocs;
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
    ++t_allocs;
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
    ++t_allocs;
    return __libc_realloc(p, n);
}
void free(void *p) { __libc_free(p); }
}

namespace {

// Zone text shared by every shape (the zone format of tests/dns/zones).
constexpr const char kZone[] = R"(
ip4list.bench.test  TXT "v=spf1 ip4:198.51.100.0/28 ip4:198.51.100.64/27 ip4:203.0.113.0/26" " ip4:203.0.113.128/25 ip4:192.0.2.128/26 ip4:192.0.2.0/25 -all"

amx.bench.test      TXT "v=spf1 a mx -all"
amx.bench.test      A   198.51.100.1
amx.bench.test      MX  10 mx1.amx.bench.test
amx.bench.test      MX  20 mx2.amx.bench.test
mx1.amx.bench.test  A   198.51.100.2
mx2.amx.bench.test  A   192.0.2.10

tree.bench.test     TXT "v=spf1 include:a.tree.bench.test include:b.tree.bench.test -all"
a.tree.bench.test   TXT "v=spf1 include:a1.tree.bench.test -all"
a1.tree.bench.test  TXT "v=spf1 include:a2.tree.bench.test -all"
a2.tree.bench.test  TXT "v=spf1 ip4:198.51.100.0/24 -all"
b.tree.bench.test   TXT "v=spf1 include:b1.tree.bench.test -all"
b1.tree.bench.test  TXT "v=spf1 include:b2.tree.bench.test -all"
b2.tree.bench.test  TXT "v=spf1 ip4:192.0.2.0/24 -all"

exists.bench.test   TXT "v=spf1 exists:%{ir}.%{l1r+-}._spf.%{d} -all"
10.2.0.192.user._spf.exists.bench.test A 127.0.0.2

exp.bench.test      TXT "v=spf1 mx:mx1.amx.bench.test -all exp=why.%{d}"
why.exp.bench.test  TXT "%{i} is not one of %{d}'s senders; see http://%{d}/spf for %{s}"
)";

struct Bench {
    SPF_server_t *server = nullptr;

    explicit Bench(bool fetch_ahead = true) {
        server = SPF_server_new(SPF_DNS_RESOLV, 0);
        SPF_dns_free(server->resolver);
        SPF_dns_server_t *zone = SPF_dns_zone_new(nullptr, nullptr, 0);
        int line = 0;
        if (SPF_dns_zone_load_text(zone, kZone, &line) != SPF_E_NONE) {
            fprintf(stderr, "bench zone: bad line %d\n", line);
            abort();
        }
        server->resolver = SPF_dns_cache_new(zone, nullptr, 0, 8);
        SPF_server_set_receiving_domain(server, "mx.example.net");
        SPF_server_set_fetch_ahead(server, fetch_ahead);
    }
    ~Bench() { SPF_server_free(server); }
};

Bench &bench() {
    static Bench b;
    return b;
}
// The same zone on a server that asks nothing ahead: what looking for
// targets to ask ahead costs a check whose answers are all cached.
Bench &bench_without_fetching_ahead() {
    static Bench b(false);
    return b;
}

// One check as a mail server runs it; the result is checked once so a
// broken shape cannot pass for a fast one.
// With trace set, the check collects its trace and writes it as JSON, as
// vardend does for trace=1.
void check(benchmark::State &state, const char *sender, SPF_result_t want, bool trace = false,
           SPF_server_t *server = bench().server) {
    bool first = true;
    const unsigned long long allocs_before = t_allocs;
    for (auto _ : state) {
        SPF_request_t *sr = SPF_request_new(server);
        SPF_request_parse_client_ipv4(sr, "192.0.2.10");
        SPF_request_set_helo(sr, "mail.example.org");
        SPF_request_set_sender(sr, sender);
        if (trace) SPF_request_set_trace(sr, 1);
        SPF_response_t *rp = nullptr;
        SPF_request_query_sender(sr, &rp);
        if (trace) benchmark::DoNotOptimize(SPF_trace_json(SPF_response_get_trace(rp)));
        if (first) {
            first = false;
            if (SPF_response_get_result(rp) != want) {
                state.SkipWithError(SPF_result_name(SPF_response_get_result(rp)));
            }
        }
        benchmark::DoNotOptimize(SPF_response_get_received_header(rp));
        SPF_response_destroy(rp);
        SPF_request_free(sr);
    }
    // The first check of a shape fills the caches; over many it is lost.
    state.counters["allocs"] = benchmark::Counter(
        static_cast<double>(t_allocs - allocs_before) / static_cast<double>(state.iterations()),
        benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
}

void BM_CheckIp4List(benchmark::State &state) {
    check(state, "user@ip4list.bench.test", SPF_RESULT_PASS);
}
void BM_CheckAAndMx(benchmark::State &state) {
    check(state, "user@amx.bench.test", SPF_RESULT_PASS);
}
void BM_CheckIncludeTreeDepth3(benchmark::State &state) {
    check(state, "user@tree.bench.test", SPF_RESULT_PASS);
}
void BM_CheckExistsWithMacros(benchmark::State &state) {
    check(state, "user@exists.bench.test", SPF_RESULT_PASS);
}
void BM_CheckFailWithExplanation(benchmark::State &state) {
    check(state, "user@exp.bench.test", SPF_RESULT_FAIL);
}
void BM_CheckIncludeTreeNoFetchAhead(benchmark::State &state) {
    check(state, "user@tree.bench.test", SPF_RESULT_PASS, false, bench_without_fetching_ahead().server);
}
// The include tree again with its trace collected and written as JSON: the
// price of asking for a trace (without one, the hooks cost a pointer test).
void BM_CheckIncludeTreeTraced(benchmark::State &state) {
    check(state, "user@tree.bench.test", SPF_RESULT_PASS, true);
}

// 1, 4 and 8 threads share the one server: checks per second should grow
// with the threads on a machine with that many idle cores.
BENCHMARK(BM_CheckIp4List)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_CheckAAndMx)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_CheckIncludeTreeDepth3)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_CheckIncludeTreeNoFetchAhead)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_CheckExistsWithMacros)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_CheckFailWithExplanation)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_CheckIncludeTreeTraced)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
