/*
 * spf_dns_lifetimes: how long the answers of the check running on this
 * thread may be kept, as the DNS layers see it.
 *
 * What it does: a check opens a DnsLifetimes scope with its mode's rule
 * (ModeRules::answer_ttls); while it is open with the rule on, the
 * resolver layer keeps each answer's TTL and the cache layer keeps every
 * answer for exactly that long. Lookups outside any check (a program
 * asking a layer itself) follow the layers' own rules: TTL 0 from the
 * resolver, the cache's floors and selective rule.
 * Owns: one flag per thread; a scope restores the flag it found.
 * Trust: nothing from outside.
 * Limits: none.
 * Errors: none.
 * Threads: the flag is per thread (thread_local), so checks of different
 * modes may run side by side.
 */
#ifndef VARDEN_LIB_DNS_SPF_DNS_LIFETIMES_H
#define VARDEN_LIB_DNS_SPF_DNS_LIFETIMES_H

namespace varden {

extern thread_local bool dns_answer_ttls;

class DnsLifetimes {
  public:
    explicit DnsLifetimes(bool answer_ttls) : saved_(dns_answer_ttls) { dns_answer_ttls = answer_ttls; }
    ~DnsLifetimes() { dns_answer_ttls = saved_; }
    DnsLifetimes(const DnsLifetimes &) = delete;
    DnsLifetimes &operator=(const DnsLifetimes &) = delete;

  private:
    bool saved_;
};

}  // namespace varden

#endif /* VARDEN_LIB_DNS_SPF_DNS_LIFETIMES_H */
