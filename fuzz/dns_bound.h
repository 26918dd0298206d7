/*
 * dns_bound: the most DNS queries one check may send, derived from the
 * evaluation limits; the work-bounds test and the whole-check fuzz target
 * hold every check to it.
 *
 * The limit on DNS-using mechanisms holds for the whole check, include
 * trees and redirect chains alike, and is tested before each mechanism:
 * the mechanism that reaches the limit still runs, so at most
 * kMaxDnsMechs + 1 of them are evaluated. Each sends at most
 * 1 + max(kMaxMxNames, kMaxPtrNames) queries (mx: the MX list, then one
 * address lookup per exchange; ptr: the PTR list, then one confirmation per
 * name; a, exists, include, redirect: one). Besides them a check sends the
 * query for the first record, once per request the lookups of the
 * validated client name behind %{p} (a PTR list and one confirmation per
 * name), and one explanation TXT lookup per evaluation that concludes with
 * fail, softfail or none: the top one and one per include. An include is a
 * counted mechanism of one query where an mx may take six, so its
 * explanation lookup still fits the per-mechanism allowance; one
 * explanation lookup is left over.
 *
 * This ignores the local policy: a request that applies it evaluates the
 * server's policy record as well.
 */
#ifndef VARDEN_FUZZ_DNS_BOUND_H
#define VARDEN_FUZZ_DNS_BOUND_H

#include "diag/spf_limits.h"

namespace fuzz {

constexpr long kMaxNamesPerMech =
    varden::kMaxMxNames > varden::kMaxPtrNames ? varden::kMaxMxNames : varden::kMaxPtrNames;
constexpr long kMaxEvaluatedDnsMechs = varden::kMaxDnsMechs + 1;
constexpr long kMaxQueriesPerCheck = 1                                        // first record
                                     + kMaxEvaluatedDnsMechs * (1 + kMaxNamesPerMech)
                                     + 1                                      // explanation
                                     + (1 + varden::kMaxPtrNames);            // %{p}
static_assert(kMaxQueriesPerCheck == 74, "the bound the limits give");

// In the RFC 7208 mode the limit of kRfcMaxDnsTerms is tested before each
// DNS-using term, so no more of them run. Each sends at most
// 1 + kRfcMaxMxNames queries (mx: more names are permerror before any
// address lookup; ptr: kRfcMaxPtrNames confirmations), and its domain-spec
// may hold %{p}, which the mode looks up for each expansion (a PTR list
// and kRfcMaxPtrNames confirmations). Only the top evaluation is
// explained, once: the exp domain and its text may each expand %{p}, and
// the TXT lookup is one more query.
constexpr long kRfcPtrWalk = 1 + varden::kRfcMaxPtrNames;
constexpr long kRfcMaxQueriesPerCheck = 1                                   // first record
                                        + varden::kRfcMaxDnsTerms *
                                              (1 + varden::kRfcMaxMxNames + kRfcPtrWalk)
                                        + 1 + 2 * kRfcPtrWalk;              // explanation
static_assert(kRfcMaxQueriesPerCheck == 244, "the bound the RFC 7208 limits give");

}  // namespace fuzz

#endif /* VARDEN_FUZZ_DNS_BOUND_H */
