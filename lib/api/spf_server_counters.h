/*
 * spf_server_counters: what a server counts besides its DNS layers.
 *
 * What it does: the counters a server keeps of its own (the DNS layers
 * keep theirs), read by SPF_server_get_stats.
 * Owns: nothing; the server owns the block (made with the server, freed
 * with it).
 * Threads: plain atomics with relaxed order: every counter stands alone,
 * and counting must cost a check next to nothing.
 */
#ifndef VARDEN_LIB_API_SPF_SERVER_COUNTERS_H
#define VARDEN_LIB_API_SPF_SERVER_COUNTERS_H

#include <atomic>

struct SPF_server_counters {
    std::atomic<unsigned long long> check_timeouts{0};
};

#endif /* VARDEN_LIB_API_SPF_SERVER_COUNTERS_H */
