/*
 * spf_dns_trace: what the DNS layers tell a check's trace.
 *
 * What it does: while a traced check runs on this thread, the dispatcher
 * hands every lookup the check asks (not the layers' own lookups below
 * it) with its answer and time to the sink, and the cache layer notes
 * that it answered from its store. Without a traced check the sink is
 * NULL and a lookup costs one pointer test.
 * Owns: nothing; the sink belongs to the check that set it.
 * Trust: the answers come from strangers; the sink copies what it keeps.
 * Limits: none of its own.
 * Errors: none; a sink must not throw out of dns_answer.
 * Threads: the sink pointer is per thread (thread_local); only the thread
 * that runs the traced check sets, uses and clears it.
 */
#ifndef VARDEN_LIB_DNS_SPF_DNS_TRACE_H
#define VARDEN_LIB_DNS_SPF_DNS_TRACE_H

#include <varden/spf_dns.h>

#include <stdint.h>

namespace varden {

class DnsTraceSink {
  public:
    virtual ~DnsTraceSink() = default;
    // One lookup of the check and its answer.
    virtual void dns_answer(const char *domain, int rr_type, const SPF_dns_rr_t *rr,
                            int64_t elapsed_ms, bool from_cache) = 0;

    // The dispatcher's bookkeeping: how deep in the layer stack the
    // running lookup is, and whether the cache answered it.
    int nesting = 0;
    bool cache_hit = false;
};

// The sink of the traced check running on this thread, or NULL.
extern thread_local DnsTraceSink *dns_trace_sink;

// Called by the cache layer when it answers from its store.
inline void dns_trace_cache_hit() {
    if (DnsTraceSink *sink = dns_trace_sink) sink->cache_hit = true;
}

}  // namespace varden

#endif /* VARDEN_LIB_DNS_SPF_DNS_TRACE_H */
