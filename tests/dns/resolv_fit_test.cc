// How a lookup's waits are fitted into what is left of a check's budget:
// the resolver's own settings while they fit (at the limit and above),
// the same tries with shorter waits below it, one try per server when not
// even a second per try fits.
#include <gtest/gtest.h>

#include <string>

#include "dns/spf_dns_internal.h"

namespace {

using varden::ResolvSettings;

std::string show(ResolvSettings s) {
    return "retrans=" + std::to_string(s.retrans) + " retry=" + std::to_string(s.retry);
}

TEST(ResolvFit, WorstCaseFollowsTheResolversSchedule) {
    const struct {
        ResolvSettings settings;
        int servers;
        int64_t ms;
    } cases[] = {
        {{2, 2}, 1, 4000},   // the tests' resolv.conf: 2 s, then 2 s again
        {{5, 2}, 1, 10000},  // the system default: 5 s per try
        {{5, 2}, 2, 20000},  // 5 s for the first server, 10 s shared out for the second
        {{2, 3}, 4, 27000},  // 2 s, then 4/4, 8/4 and 16/4 s: 2 + 1 + 2 + 4, three times
        {{1, 3}, 3, 9000},   // never less than a second per server and try
        {{3, 1}, 0, 3000},   // no server listed counts as one
    };
    for (const auto &c : cases)
        EXPECT_EQ(varden::dns_resolv_worst_ms(c.settings, c.servers), c.ms)
            << show(c.settings) << " servers=" << c.servers;
}

TEST(ResolvFit, ShortensOnlyWhatDoesNotFit) {
    const struct {
        const char *name;
        ResolvSettings own;
        int servers;
        int64_t left_ms;
        ResolvSettings want;
    } cases[] = {
        {"no budget", {5, 2}, 1, -1, {5, 2}},
        {"exactly the resolver's time", {5, 2}, 1, 10000, {5, 2}},
        {"a millisecond less", {5, 2}, 1, 9999, {4, 2}},
        {"the shortest waits with every try", {5, 2}, 1, 2000, {1, 2}},
        {"one try, rounded up", {5, 2}, 1, 1999, {2, 1}},
        {"a millisecond", {5, 2}, 1, 1, {1, 1}},
        {"two servers", {5, 2}, 2, 19999, {4, 2}},
        {"two servers, one try each", {5, 2}, 2, 3999, {2, 1}},
        {"the tests' resolver, a 2 s budget", {2, 2}, 1, 1990, {2, 1}},
        {"the tests' resolver, in time", {2, 2}, 1, 4000, {2, 2}},
        {"the tests' resolver, just short", {2, 2}, 1, 3999, {1, 2}},
    };
    for (const auto &c : cases) {
        ResolvSettings got = varden::dns_resolv_fit(c.own, c.servers, c.left_ms);
        EXPECT_EQ(show(got), show(c.want)) << c.name;
        // What is shortened never waits past what is left, but for the
        // single try's rounding to the second.
        if (c.left_ms >= 0 && got.retry > 1) {
            EXPECT_LE(varden::dns_resolv_worst_ms(got, c.servers), c.left_ms) << c.name;
        }
    }
}

}  // namespace
