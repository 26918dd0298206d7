/*
 * spf_check_budget: the end of a query that ran out of time (see the
 * header for the contract).
 */
#include "api/spf_check_budget.h"

#include "api/spf_server_counters.h"
#include "diag/spf_internal.h"

namespace varden {

SPF_errcode_t CheckBudget::finish(SPF_response_t *rp, SPF_errcode_t code) {
    if (rp == nullptr || !dns_.ran_out()) return code;
    // A check that still reached its result keeps it: the lookup the
    // budget stopped was not needed for it (an explanation, a host name
    // read as "unknown" the way a failed lookup of it always reads).
    const int result = enum_raw(rp->result);
    if (result != SPF_RESULT_ERROR && result != SPF_RESULT_INVALID) return code;
    if (server_->counters != nullptr)
        server_->counters->check_timeouts.fetch_add(1, std::memory_order_relaxed);
    SPF_response_push_error(rp, SPF_E_CHECK_TIMEOUT, "Time budget of %d ms ran out before the check was done",
                            server_->check_timeout);
    // An error result builds its texts without DNS.
    return SPF_response_conclude(rp, SPF_RESULT_ERROR, SPF_REASON_NONE, SPF_E_CHECK_TIMEOUT);
}

}  // namespace varden
