/*
 * Gathers written units into one span and, once it is a step wide, hands it to a background thread
 * that calls `start_` on it, so the caller need not wait for that call. The thread starts with the
 * first step handed over and lives until `finish`. The mutex guards only the handed span and
 * `ending_`; `from_`, `to_` and `thread_` are used without it, so `written` and `finish` must not
 * overlap.
 */
#include "pipeline/writeback.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "platform/signals.h"

namespace kavex {

// Units per step, rounded down: 10-byte steps of 4-byte units give 2. A unit larger than a step
// gives 0, raised to 1. `unitBytes` must not be 0.
WritebackSteps::WritebackSteps(std::uint64_t unitBytes, std::uint64_t stepBytes,
                               std::function<void(std::uint64_t, std::uint64_t)> start)
    : step_(std::max<std::uint64_t>(1, stepBytes / unitBytes)), start_(std::move(start)) {}

void WritebackSteps::finish() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    if (!thread_.joinable()) return;
    handed_.notify_one();
    thread_.join();
}

void WritebackSteps::written(std::uint64_t first, std::uint64_t count) {
    from_ = std::min(from_, first);
    to_ = std::max(to_, first + count);
    // The width counts gaps too: units 0 and 3 alone span 4.
    if (to_ - from_ < step_) return;
    hand(from_, to_);
    clear();
}

void WritebackSteps::clear() {
    from_ = ~std::uint64_t{0};
    to_ = 0;
}

void WritebackSteps::hand(std::uint64_t first, std::uint64_t end) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (ending_) return;  // finished: the flush takes the rest
        // Steps handed over while the thread is busy merge into one span, so no queue grows.
        handedFrom_ = std::min(handedFrom_, first);
        handedTo_ = std::max(handedTo_, end);
    }
    if (!thread_.joinable()) {
        // Interrupts go to the run's own threads, not to this one.
        const platform::InterruptsBlocked blocked;
        if (!startThread()) {
            // No thread to spare (a process or address-space limit): the step starts here.
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                // Emptied, or a thread started by a later step would start this span again.
                handedFrom_ = ~std::uint64_t{0};
                handedTo_ = 0;
            }
            start_(first, end - first);
            return;
        }
    }
    handed_.notify_one();
}

bool WritebackSteps::startThread() {
    try {
        thread_ = std::thread([this] { startAll(); });
        return true;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    return false;
}

void WritebackSteps::startAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        handed_.wait(lock, [this] { return ending_ || handedTo_ != 0; });
        // Tested before the span is taken: one still waiting at the end is dropped.
        if (ending_) return;
        const std::uint64_t first = handedFrom_, end = handedTo_;
        handedFrom_ = ~std::uint64_t{0};
        handedTo_ = 0;
        // Unlocked so that `hand` never waits for `start_`.
        lock.unlock();
        start_(first, end - first);
        lock.lock();
    }
}

}  // namespace kavex
