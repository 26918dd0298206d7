/*
 * spf_dns_budget: the per-thread time budget of a check (see the header
 * for the contract).
 */
#include "dns/spf_dns_budget.h"

#include <varden/spf_dns.h>

#include <atomic>
#include <chrono>

namespace varden {

namespace {

// Keeps one deadline and one spent flag per thread. Opening a DnsBudget saves both in the object
// and may tighten the deadline; closing puts them back, so scopes must close in reverse order of
// opening. Code below asks for the time left and notes a stop, which marks the innermost scope.
struct BudgetState {
    bool active = false;
    int64_t deadline = 0;  // on the budget's clock
    bool ran_out = false;
};

thread_local BudgetState budget_state;
thread_local const int *budget_called_off = nullptr;  // SPF_dns_watch_called_off's flag

bool called_off() {
    return budget_called_off != nullptr && __atomic_load_n(budget_called_off, __ATOMIC_RELAXED) != 0;
}

int64_t budget_steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::atomic<int64_t (*)()> budget_clock{budget_steady_ms};

}  // namespace

int64_t dns_budget_now_ms() { return budget_clock.load(std::memory_order_relaxed)(); }

void dns_budget_set_clock(int64_t (*now_ms)()) {
    budget_clock.store(now_ms != nullptr ? now_ms : budget_steady_ms, std::memory_order_relaxed);
}

DnsBudget::DnsBudget(int ms)
    : saved_active_(budget_state.active), saved_deadline_(budget_state.deadline),
      saved_ran_out_(budget_state.ran_out) {
    BudgetState &s = budget_state;
    // Cleared even when ms opens nothing; the destructor merges the saved flag back.
    s.ran_out = false;
    if (ms <= 0) return;
    int64_t deadline = dns_budget_now_ms() + ms;
    // With 300 ms left outside, opening 500 keeps the outer deadline, while opening 100 replaces
    // it.
    if (!s.active || deadline < s.deadline) s.deadline = deadline;
    s.active = true;
}

DnsBudget::~DnsBudget() {
    BudgetState &s = budget_state;
    // An enclosing check whose deadline this one shared has run out too.
    const bool shared = saved_active_ && s.deadline == saved_deadline_;
    const bool mine = s.ran_out;
    s.active = saved_active_;
    s.deadline = saved_deadline_;
    // An inner 100 ms budget spent inside an outer 300 leaves the outer flag as it was.
    s.ran_out = saved_ran_out_ || (mine && shared);
}

bool DnsBudget::ran_out() const { return budget_state.ran_out; }

int64_t dns_budget_left_ms() {
    // Tested first, so a called-off thread gets 0 even with no budget open.
    if (called_off()) return 0;
    const BudgetState &s = budget_state;
    if (!s.active) return -1;
    int64_t left = s.deadline - dns_budget_now_ms();
    return left > 0 ? left : 0;
}

void dns_budget_note_ran_out() {
    if (budget_state.active) budget_state.ran_out = true;
}

}  // namespace varden

const int *SPF_dns_watch_called_off(const int *called_off) {
    const int *before = varden::budget_called_off;
    // The pointer is kept, so the flag must outlive the watch.
    varden::budget_called_off = called_off;
    return before;
}
