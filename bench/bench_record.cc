// Compiling and stringifying records: a typical record and one of 60
// mechanisms. Compiling must cost far less than the DNS work it saves.
#include <varden/spf_record.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string>

namespace {

// The two literals join into one string, so the space after mx is what keeps it apart from
// include.
const char kTypical[] =
    "v=spf1 ip4:192.0.2.0/24 ip4:198.51.100.0/24 ip6:2001:db8::/32 a mx "
    "include:_spf.example.com exists:%{ir}.%{v}._spf.%{d2} ~all";

// 60 mechanisms that fit the 511-byte block: ip4 ranges, a and mx with CIDR
// lengths, and a few includes.
std::string sixty_mechanisms() {
    std::string text = "v=spf1";
    // Each group of four gives one ip4, one a, one ?mx and one include or -ptr. The a lengths
    // cycle through 17, 21, 25 and 29.
    for (int i = 0; i < 60; i++) {
        switch (i % 4) {
        case 0: text += " ip4:198.51." + std::to_string(i) + ".0/24"; break;
        case 1: text += " a/" + std::to_string(16 + i % 16); break;
        case 2: text += " ?mx"; break;
        // Of the 15 values that get here, 3, 15, 27, 39 and 51 become includes and the other ten
        // -ptr.
        default: text += i % 12 == 3 ? " include:s.example" : " -ptr"; break;
        }
    }
    return text + " -all";
}

void compile_once(benchmark::State &state, const char *text) {
    // A zeroed server has no resolver, so the timing holds no DNS work.
    SPF_server_t server{};
    SPF_response_t *rp = SPF_response_create(nullptr);
    for (auto _ : state) {
        SPF_record_t *r = nullptr;
        SPF_errcode_t err = SPF_compile_record(&server, rp, &r, text);
        if (err != SPF_E_NONE) state.SkipWithError("record does not compile");
        benchmark::DoNotOptimize(r);
        // Freed in each pass, so the figure covers compile and release together.
        SPF_record_free(r);
    }
    SPF_response_destroy(rp);
}

void stringify_once(benchmark::State &state, const char *text) {
    SPF_server_t server{};
    SPF_response_t *rp = SPF_response_create(nullptr);
    SPF_record_t *r = nullptr;
    // An error set before the loop keeps its body from running, so a null record is not
    // stringified.
    if (SPF_compile_record(&server, rp, &r, text) != SPF_E_NONE) state.SkipWithError("record does not compile");
    // Both outlive the passes: only the first call starts from a null buffer, and one free after
    // the loop suffices.
    char *buf = nullptr;
    size_t len = 0;
    for (auto _ : state) {
        SPF_errcode_t err = SPF_record_stringify(r, &buf, &len);
        benchmark::DoNotOptimize(err);
        benchmark::DoNotOptimize(buf);
    }
    free(buf);
    SPF_record_free(r);
    SPF_response_destroy(rp);
}

void BM_CompileTypical(benchmark::State &state) { compile_once(state, kTypical); }
void BM_StringifyTypical(benchmark::State &state) { stringify_once(state, kTypical); }
void BM_Compile60(benchmark::State &state) {
    // Built before the timed loop, and kept alive here while the callee uses its pointer.
    std::string text = sixty_mechanisms();
    compile_once(state, text.c_str());
}
void BM_Stringify60(benchmark::State &state) {
    std::string text = sixty_mechanisms();
    stringify_once(state, text.c_str());
}

BENCHMARK(BM_CompileTypical);
BENCHMARK(BM_StringifyTypical);
BENCHMARK(BM_Compile60);
BENCHMARK(BM_Stringify60);

}  // namespace
