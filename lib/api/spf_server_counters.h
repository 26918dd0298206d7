/*
 * spf_server_counters: what a server keeps besides its public fields: its
 * own counters (the DNS layers keep theirs), its compiled-record cache and
 * the settings that have no field in the public layout.
 *
 * What it does: the counters read by SPF_server_get_stats, and the record
 * cache that SPF_server_get_record and the checks share.
 * Owns: the record cache (NULL while it is turned off); the server owns
 * the block (made with the server, freed with it).
 * Threads: plain atomics with relaxed order: every counter stands alone,
 * and counting must cost a check next to nothing. The settings are
 * written while the server is being configured and only read after. The record cache does
 * its own locking; the pointer changes only while the server is being
 * configured, before requests exist.
 */
#ifndef VARDEN_LIB_API_SPF_SERVER_COUNTERS_H
#define VARDEN_LIB_API_SPF_SERVER_COUNTERS_H

#include "api/spf_record_cache.h"

#include <atomic>
#include <memory>

struct SPF_server_counters {
    std::atomic<unsigned long long> check_timeouts{0};
    std::unique_ptr<varden::RecordCache> records;
    // Whether a walk asks the records of its include and redirect targets
    // ahead (SPF_server_set_fetch_ahead). Set before requests exist.
    bool fetch_ahead = true;
};

#endif /* VARDEN_LIB_API_SPF_SERVER_COUNTERS_H */
