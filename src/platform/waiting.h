// Waits for a descriptor that can hold a transfer up (a pipe, a FIFO, a
// terminal, a socket) that an interrupt ends at whatever instant it comes.
// For the platform files only.
#pragma once

#include <signal.h>

#include <cerrno>
#include <cstddef>

namespace kavex::platform {

// While one lives, the interrupt signals wait, blocked, in this thread, and
// a wait lets them in only inside itself (ppoll): one that comes between a
// look at the flag and the wait ends the wait instead of being slept
// through.
class HeldInterrupts {
public:
    HeldInterrupts();
    ~HeldInterrupts();
    HeldInterrupts(const HeldInterrupts&) = delete;
    HeldInterrupts& operator=(const HeldInterrupts&) = delete;
    const sigset_t& open() const { return open_; }

private:
    sigset_t open_;  // the thread's mask before
};

// Lets held signals in again while it lives: for a call that cannot be
// made without waiting, which a signal then breaks off.
class InterruptsLetIn {
public:
    explicit InterruptsLetIn(const HeldInterrupts& held);
    ~InterruptsLetIn();
    InterruptsLetIn(const InterruptsLetIn&) = delete;
    InterruptsLetIn& operator=(const InterruptsLetIn&) = delete;

private:
    sigset_t held_;
};

// Waits until `fd` is ready for `events` (or fails or hangs up, which the
// transfer after it tells). Also ends on an interrupt, whichever thread
// takes the signal. Returns 0 when ready; ECANCELED once `cancel` (an event
// descriptor, or -1) is given; EINTR once an interrupt is requested, or,
// with `heedRequested` false (a text written after an interrupt), once
// another signal comes.
int awaitReady(int fd, short events, int cancel, const HeldInterrupts& held, bool heedRequested = true);

// writeFull and writeAll: `heedEarlier` false lets a text begun after an
// interrupt be written (what the run says it left).
int writeWaiting(int fd, const void* data, std::size_t size, bool heedEarlier);

// Whether a transfer on `fd` can wait for another process: anything but a
// regular file or a block device.
bool transferMayWait(int fd);

// The result of a transfer that may wait: a descriptor left non-blocking
// (by whoever opened it) reports EAGAIN, which is no failure but a call to
// wait and try again, as EINTR is.
inline long waitAgainOnEmpty(long moved) {
    if (moved < 0 && errno == EAGAIN) errno = EINTR;
    return moved;
}

}  // namespace kavex::platform
