// DNS layers: a cache hit (one thread, and eight threads on one layer),
// lookups of ever new names through a cache with a small limit, and the
// parsing of a typical TXT answer.
#include <varden/spf_dns.h>

#include <benchmark/benchmark.h>

#include "dns/dns_wire.h"
#include "dns/spf_dns_internal.h"

#include <stdlib.h>

#include <string>
#include <vector>

namespace {

// One cache layer over an in-memory layer, shared by every benchmark thread.
SPF_dns_server_t *shared_cache() {
    static SPF_dns_server_t *cache = [] {
        SPF_dns_server_t *zone = SPF_dns_zone_new(nullptr, nullptr, 0);
        SPF_dns_zone_load_text(zone,
                               "example.test TXT \"v=spf1 ip4:192.0.2.0/24 include:_spf.example.test ~all\"\n"
                               "example.test TXT \"google-site-verification=abcdefghijklmnopqrstuvwxyz012345\"\n",
                               nullptr);
        SPF_dns_server_t *c = SPF_dns_cache_new(zone, nullptr, 0, 8);
        SPF_dns_rr_free(SPF_dns_lookup(c, "example.test", SPF_DNS_RR_TXT, 1));
        return c;
    }();
    return cache;
}

void BM_CacheHit(benchmark::State &state) {
    SPF_dns_server_t *cache = shared_cache();
    for (auto _ : state) {
        SPF_dns_rr_t *rr = SPF_dns_lookup(cache, "example.test", SPF_DNS_RR_TXT, 1);
        benchmark::DoNotOptimize(rr->items[0]);
        SPF_dns_rr_free(rr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheHit)->Threads(1)->Threads(8)->UseRealTime();

// A layer below that says every name does not exist, at the cost of one
// container: what a flood of made-up sender domains gets from DNS.
SPF_dns_rr_t *nxdomain_lookup(SPF_dns_server_t *self, const char *domain, int rr_type, int) {
    return SPF_dns_rr_new_for(self, domain, rr_type, 0, SPF_DNS_HOST_NOT_FOUND);
}
void nxdomain_destroy(SPF_dns_server_t *self) { free(self); }
SPF_dns_server_t *nxdomain_layer() {
    auto *l = static_cast<SPF_dns_server_t *>(calloc(1, sizeof(SPF_dns_server_t)));
    l->lookup = nxdomain_lookup;
    l->destroy = nxdomain_destroy;
    l->name = "nxdomain";
    return l;
}

constexpr int kDistinctLimit = 4096;
constexpr int kDistinctNames = 1 << 20;

const std::vector<std::string> &distinct_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        v.reserve(kDistinctNames);
        for (int k = 0; k < kDistinctNames; ++k) v.push_back("d" + std::to_string(k) + ".flood.test");
        return v;
    }();
    return names;
}

// TXT lookups of names never asked before through a cache holding at most
// kDistinctLimit entries. Arg 0: from an empty table up to the limit (the
// table is emptied between rounds, outside the timing); arg 1: a full
// table, every store pushing out the oldest entry; arg 2: hits on names of
// a full table.
void BM_CacheDistinctNames(benchmark::State &state) {
    const std::vector<std::string> &names = distinct_names();
    const int mode = static_cast<int>(state.range(0));
    SPF_dns_server_t *cache = SPF_dns_cache_new(nxdomain_layer(), nullptr, 0, 8);
    SPF_dns_cache_set_max_entries(cache, kDistinctLimit);
    size_t next = 0;
    auto ask = [&](size_t k) {
        SPF_dns_rr_t *rr = SPF_dns_lookup(cache, names[k % names.size()].c_str(), SPF_DNS_RR_TXT, 1);
        benchmark::DoNotOptimize(rr->herrno);
        SPF_dns_rr_free(rr);
    };
    if (mode != 0)
        for (; next < kDistinctLimit; ++next) ask(next);
    int filled = 0;
    for (auto _ : state) {
        if (mode == 0 && filled == kDistinctLimit) {
            state.PauseTiming();
            SPF_dns_free(cache);
            cache = SPF_dns_cache_new(nxdomain_layer(), nullptr, 0, 8);
            SPF_dns_cache_set_max_entries(cache, kDistinctLimit);
            filled = 0;
            state.ResumeTiming();
        }
        ask(mode == 2 ? next++ % kDistinctLimit : next++);
        ++filled;
    }
    varden::DnsCacheFigures f{};
    varden::dns_cache_figures(cache, &f);
    state.counters["entries"] = f.entries;
    state.counters["buckets"] = f.table_size;
    SPF_dns_free(cache);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheDistinctNames)->ArgName("full")->Arg(0)->Arg(1)->Arg(2);

// An answer as a mail domain publishes it: the SPF record beside two
// verification records, names compressed.
vt::Bytes typical_txt_answer() {
    return vt::Msg::query_reply("example.test", SPF_DNS_RR_TXT, 3)
        .rr(SPF_DNS_RR_TXT, vt::text("\x45v=spf1 ip4:192.0.2.0/24 ip4:198.51.100.0/24 include:_spf.example.test"
                                     "\x05 ~all"))
        .rr(SPF_DNS_RR_TXT, vt::text("\x43google-site-verification=abcdefghijklmnopqrstuvwxyz0123456789ABCDEF"))
        .rr(SPF_DNS_RR_TXT, vt::text("\x29" "MS=ms12345678 and another verification..."))
        .b;
}

void BM_ParseTxtAnswer(benchmark::State &state) {
    vt::Bytes m = typical_txt_answer();
    for (auto _ : state) {
        SPF_dns_rr_t *rr =
            varden::dns_parse_answer(nullptr, "example.test", SPF_DNS_RR_TXT, m.data(), m.size(), 0);
        benchmark::DoNotOptimize(rr->count);
        SPF_dns_rr_free(rr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseTxtAnswer);

}  // namespace
