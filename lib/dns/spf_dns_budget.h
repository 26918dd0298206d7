/*
 * spf_dns_budget: the time budget of the check running on this thread, as
 * the DNS layers see it.
 *
 * What it does: a check opens a DnsBudget for its whole run; while it is
 * open, the dispatcher refuses every lookup once the budget is spent and
 * the resolver layer gives each lookup at most what is left as its
 * time-out. Whether a lookup was refused or cut short by the budget is
 * noted, so that the check can end as "ran out of time" rather than as an
 * ordinary temporary DNS failure. A caller whose answer nobody waits for
 * any more may also call this thread's checks off
 * (SPF_dns_watch_called_off): once its flag is set, the budget counts as
 * spent, so the check ends at its next lookup.
 * Owns: one small state per thread (no allocation); a scope restores the
 * state it found when it closes, so checks may nest (the inner one never
 * outlives the outer one's deadline).
 * Trust: nothing from outside; the budget is the program's setting.
 * Limits: none of its own.
 * Errors: none.
 * Threads: the state is per thread (the called-off flag a thread watches
 * is read atomically, as another thread sets it); the clock hook is process-wide and
 * set by tests before checks run.
 */
#ifndef VARDEN_LIB_DNS_SPF_DNS_BUDGET_H
#define VARDEN_LIB_DNS_SPF_DNS_BUDGET_H

#include <stdint.h>

namespace varden {

// Milliseconds on the budget's clock (a steady clock unless a test has
// replaced it).
int64_t dns_budget_now_ms();

// Replaces the budget's clock (NULL: the steady clock again). For tests.
void dns_budget_set_clock(int64_t (*now_ms)());

// The budget of one check, from construction to destruction, on the
// constructing thread. ms <= 0 opens no budget of its own (an enclosing
// one still holds).
class DnsBudget {
  public:
    explicit DnsBudget(int ms);
    ~DnsBudget();
    DnsBudget(const DnsBudget &) = delete;
    DnsBudget &operator=(const DnsBudget &) = delete;

    // True once a lookup of this check was refused or cut short by the
    // budget.
    bool ran_out() const;

  private:
    bool saved_active_;
    int64_t saved_deadline_;
    bool saved_ran_out_;
};

// What is left of this thread's budget in milliseconds: -1 when no budget
// is open, 0 when it is spent or the thread's checks are called off.
int64_t dns_budget_left_ms();

// Notes that the budget stopped a lookup of this thread's check.
void dns_budget_note_ran_out();

}  // namespace varden

#endif /* VARDEN_LIB_DNS_SPF_DNS_BUDGET_H */
