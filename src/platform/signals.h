// Interrupts and waits: the signals that ask a run to stop, the wake-ups
// threads give each other, and breaking a thread off a call that hangs.
#pragma once

namespace kavex::platform {

// SIGINT, SIGTERM, SIGHUP and SIGQUIT only note the request: the work in
// hand finishes its unit and the run ends with 255. SIGXFSZ is ignored, so a
// file size limit is a failed write like a full disk, and so is SIGPIPE, so
// a closed pipe is a failed write too.
void installInterruptHandling();
bool interruptRequested();
void clearInterrupt();  // for tests that raise the signals themselves
// How often the process was continued after a stop (Ctrl-Z, then fg): what
// it had written on the terminal may have scrolled away meanwhile.
unsigned continuedCount();
// For tests: called in the thread that is about to wait (for input, for room
// to write, for a wake-up), with the descriptor waited for, just before the
// wait is entered; nullptr for none.
void setBeforeWait(void (*hook)(int fd));

// While one lives, the calling thread does not take the interrupt signals,
// nor do the threads it starts: they go to the thread that watches them.
class InterruptsBlocked {
public:
    InterruptsBlocked();
    ~InterruptsBlocked();
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

private:
    unsigned char saved_[128];  // the thread's signal mask before
};

// A wake-up that one thread waits for and any thread gives (an eventfd):
// gifts before the wait are not lost, and several may wake it once. The
// wait also ends when an interrupt is requested, without a race: the
// interrupt signals are let in only inside the wait itself (ppoll).
class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;
    void give() const;
    // Returns on a gift (taken) or a requested interrupt.
    void wait() const;
    // Readable from the first gift on while no wait takes it: a cancel for
    // readFull.
    int descriptor() const { return fd_; }

private:
    int fd_ = -1;
};

// Breaks `thread` (a pthread id) off a blocking call such as a read that
// hangs, with a signal whose handler does nothing: the call fails with
// EINTR, and a transfer that an interrupt may break off then returns.
void wakeThread(unsigned long thread);

}  // namespace kavex::platform
