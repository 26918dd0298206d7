/*
 * spf_thread_slot: the slot a thread counts or reads in, among a table of
 * per-thread slots.
 *
 * What it does: numbers each thread the first time it asks and gives it
 * that number modulo the table's size, so counters and reader counts
 * spread over lines of their own and threads seldom write a shared line.
 * Owns: one process-wide sequence and one number per thread.
 * Trust: nothing from outside.
 * Limits: more threads than slots share slots; the answer is always in
 * 0..slots-1.
 * Errors: none.
 * Threads: the sequence is a relaxed atomic; a thread's number is its own
 * (thread_local) and never changes, so a slot taken to lock is the slot
 * to unlock.
 */
#ifndef VARDEN_LIB_DIAG_SPF_THREAD_SLOT_H
#define VARDEN_LIB_DIAG_SPF_THREAD_SLOT_H

#include <atomic>

namespace varden {

// This thread's slot among `slots` (1 or more).
inline int thread_slot(int slots) noexcept {
    static std::atomic<unsigned> next{0};
    thread_local const unsigned mine = next.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(mine % static_cast<unsigned>(slots));
}

}  // namespace varden

#endif /* VARDEN_LIB_DIAG_SPF_THREAD_SLOT_H */
