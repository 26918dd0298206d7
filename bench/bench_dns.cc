// DNS layers: a cache hit (one thread, and eight threads on one layer) and
// the parsing of a typical TXT answer.
#include <varden/spf_dns.h>

#include <benchmark/benchmark.h>

#include "dns/dns_wire.h"
#include "dns/spf_dns_internal.h"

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
