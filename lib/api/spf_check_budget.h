/*
 * spf_check_budget: the time budget of one query, from its first DNS
 * lookup to its conclusion.
 *
 * What it does: opens the thread's DNS budget (spf_dns_budget) with the
 * server's check_timeout, and the thread's answer lifetimes
 * (spf_dns_lifetimes) with the rule of the server's mode, for the life of
 * the object; at the query's end turns a check that the budget stopped
 * into a temporary error.
 * Owns: the open budget and lifetime scope; nothing else.
 * Trust: nothing from outside.
 * Limits: the server's check_timeout (0: no budget).
 * Errors: a check that ran out gets SPF_E_CHECK_TIMEOUT with an error
 * message in its response instead of the DNS failure it met.
 * Threads: one per query, on the query's thread.
 */
#ifndef VARDEN_LIB_API_SPF_CHECK_BUDGET_H
#define VARDEN_LIB_API_SPF_CHECK_BUDGET_H

#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include "diag/spf_mode_rules.h"
#include "dns/spf_dns_budget.h"
#include "dns/spf_dns_lifetimes.h"

namespace varden {

class CheckBudget {
  public:
    explicit CheckBudget(SPF_server_t *server)
        : server_(server), dns_(server->check_timeout), lifetimes_(mode_rules(server).answer_ttls) {}
    CheckBudget(const CheckBudget &) = delete;
    CheckBudget &operator=(const CheckBudget &) = delete;

    // The query's last step. When the budget refused or cut short a lookup
    // of this check and the check ended without a result or with a
    // temporary error (what a failed lookup leads to), it ends as a
    // temporary error for lack of time: result error, code
    // SPF_E_CHECK_TIMEOUT, an error message in the response; the expiry is
    // counted. Otherwise returns `code` unchanged.
    SPF_errcode_t finish(SPF_response_t *rp, SPF_errcode_t code);

  private:
    SPF_server_t *server_;
    DnsBudget dns_;
    DnsLifetimes lifetimes_;  // the mode's rule for how long answers are kept
};

}  // namespace varden

#endif /* VARDEN_LIB_API_SPF_CHECK_BUDGET_H */
