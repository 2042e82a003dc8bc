#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "platform/descriptor.h"
#include "platform/secret_memory.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/waiting.h"

namespace kavex::platform {

namespace {
// Set by the handler on whichever thread takes the signal and read by every
// thread of a run: an atomic, which a handler may use where it is lock-free.
std::atomic<int> requested{0};
static_assert(std::atomic<int>::is_always_lock_free);
// An event the handler gives with the flag, so that a wait in any thread
// ends on it, not only one in the thread that takes the signal. It is this
// process's own: a child forked without exec makes its own.
std::atomic<int> interruptEvent{-1};
std::atomic<pid_t> interruptEventOwner{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);
std::atomic<void (*)(int)> beforeWait{nullptr};
// The terminal as it was before a QuietTerminal, for the signal handlers.
struct termios savedTerminal {};
volatile sig_atomic_t terminalQuiet = 0;
volatile sig_atomic_t terminalFd = 0;
// How often the process was continued after a stop.
std::atomic<unsigned> continues{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

constexpr int interruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t interruptSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : interruptSignals) sigaddset(&set, sig);
    return set;
}

// Blocks the interrupt signals in this thread and returns the mask before,
// for a ppoll to let them in atomically and for the restore.
sigset_t holdInterrupts() {
    const sigset_t block = interruptSet();
    sigset_t open;
    (void)::pthread_sigmask(SIG_BLOCK, &block, &open);
    return open;
}

void restoreTerminal() {
    if (terminalQuiet) (void)::tcsetattr(terminalFd, TCSANOW, &savedTerminal);
}

void quietenTerminal() {
    if (!terminalQuiet) return;
    struct termios quiet = savedTerminal;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    // TCSANOW: what was typed ahead stays to be read.
    (void)::tcsetattr(terminalFd, TCSANOW, &quiet);
}

// The interrupt event, where this process has one, else -1.
int ownInterruptEvent() { return interruptEventOwner == ::getpid() ? interruptEvent.load() : -1; }

void giveInterruptEvent() {
    const std::uint64_t one = 1;
    if (const int fd = ownInterruptEvent(); fd >= 0) (void)!::write(fd, &one, sizeof one);
}

void onInterrupt(int) {
    // The interrupted code may be about to read errno (a write broken off).
    const int saved = errno;
    requested = 1;
    giveInterruptEvent();
    // Echo comes back at once, whatever the interrupted code still does.
    restoreTerminal();
    errno = saved;
}

// Ctrl-Z: the shell gets its terminal back with echo, then the default stop.
void onSuspend(int) {
    const int saved = errno;
    restoreTerminal();
    (void)::signal(SIGTSTP, SIG_DFL);
    // SIGTSTP is blocked inside its own handler: unblocked, the raise stops
    // the process here, until it is continued.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGTSTP);
    (void)::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    (void)::raise(SIGTSTP);
    struct sigaction again {};
    again.sa_handler = onSuspend;
    sigemptyset(&again.sa_mask);
    (void)::sigaction(SIGTSTP, &again, nullptr);
    quietenTerminal();
    errno = saved;
}

// Continued (also after SIGSTOP, when the shell may have reset the modes).
void onContinue(int) {
    const int saved = errno;
    continues.fetch_add(1, std::memory_order_relaxed);
    quietenTerminal();
    errno = saved;
}
}  // namespace

int readInputLine(SecretText& line, bool& eof, int fd) {
    line.clear();
    // Room first: a key fits without growing.
    line.reserve(4096);
    eof = false;
    const HeldInterrupts held;
    int err = 0;
    for (;;) {
        if ((err = awaitReady(fd, POLLIN, -1, held)) != 0) break;
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            // A terminal or pipe left non-blocking says so when it is empty.
            if (errno == EINTR || errno == EAGAIN) continue;
            err = errno;
            break;
        }
        if (n == 0) {
            eof = true;
            break;
        }
        if (c == '\n') break;
        line.push_back(c);
    }
    if (err != 0) return err;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return 0;
}

HeldInterrupts::HeldInterrupts() : open_(holdInterrupts()) {}

HeldInterrupts::~HeldInterrupts() { (void)::pthread_sigmask(SIG_SETMASK, &open_, nullptr); }

InterruptsLetIn::InterruptsLetIn(const HeldInterrupts& held) {
    (void)::pthread_sigmask(SIG_SETMASK, &held.open(), &held_);
}

InterruptsLetIn::~InterruptsLetIn() { (void)::pthread_sigmask(SIG_SETMASK, &held_, nullptr); }

int awaitReady(int fd, short events, int cancel, const HeldInterrupts& held, bool heedRequested) {
    for (;;) {
        if (heedRequested && requested != 0) return EINTR;
        if (const auto hook = beforeWait.load()) hook(fd);
        // A text written after an interrupt does not wait for the event
        // that stays given; a new signal still breaks its wait off.
        struct pollfd waits[3] = {
            {fd, events, 0}, {cancel, POLLIN, 0}, {heedRequested ? ownInterruptEvent() : -1, POLLIN, 0}};
        if (::ppoll(waits, 3, nullptr, &held.open()) < 0) {
            if (errno != EINTR) return errno;
            if (!heedRequested) return EINTR;
            continue;
        }
        if ((waits[1].revents & POLLIN) != 0) return ECANCELED;
        if (waits[0].revents != 0) return 0;
        // Only the interrupt event: the flag says so above.
    }
}

bool transferMayWait(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode));
}

void setBeforeWait(void (*hook)(int fd)) { beforeWait = hook; }

Descriptor openTerminalInput() {
    Descriptor fd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (fd.valid() && !::isatty(fd.get())) fd.reset();
    return fd;
}

QuietTerminal::QuietTerminal(int fd) {
    if (::tcgetattr(fd, &savedTerminal) != 0) return;
    terminalFd = fd;
    terminalQuiet = 1;
    quietenTerminal();
    quiet_ = true;
}

QuietTerminal::~QuietTerminal() {
    if (!quiet_) return;
    restoreTerminal();
    terminalQuiet = 0;
}

namespace {
// A standard descriptor the caller closed would be the number the next
// open takes (the interrupt event, a temporary, the destination's folder),
// and the data would be read from or written to that. It is held by a
// descriptor that fails every read and write, as a closed one does.
void holdClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int held = ::open("/dev/null", O_PATH);
        if (held >= 0 && held != fd) (void)::close(held);
    }
}

}  // namespace

void installInterruptHandling() {
    holdClosedStandardDescriptors();
    if (interruptEventOwner != ::getpid()) {
        const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Without one, a wait still ends in the thread that takes the signal.
        interruptEvent = event;
        interruptEventOwner = event >= 0 ? ::getpid() : 0;
        if (requested != 0) giveInterruptEvent();
    }
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read at a prompt returns so that the run can end.
    action.sa_handler = onInterrupt;
    for (int sig : interruptSignals) (void)::sigaction(sig, &action, nullptr);
    action.sa_handler = onSuspend;
    (void)::sigaction(SIGTSTP, &action, nullptr);
    action.sa_handler = onContinue;
    (void)::sigaction(SIGCONT, &action, nullptr);
    (void)::signal(SIGXFSZ, SIG_IGN);
    // A closed pipe for the texts or the data is a failed write, which the
    // run reports, not a death by signal.
    (void)::signal(SIGPIPE, SIG_IGN);
}

bool interruptRequested() { return requested != 0; }

unsigned continuedCount() { return continues.load(std::memory_order_relaxed); }

namespace {
void onWake(int) {}
}  // namespace

void wakeThread(unsigned long thread) {
    // No SA_RESTART: the blocked call returns instead of being made again.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = onWake;
    (void)::sigaction(SIGURG, &action, nullptr);
    (void)::pthread_kill(static_cast<pthread_t>(thread), SIGURG);
}

void clearInterrupt() {
    requested = 0;
    std::uint64_t count = 0;
    if (const int fd = ownInterruptEvent(); fd >= 0) (void)!::read(fd, &count, sizeof count);
}

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

WakeEvent::~WakeEvent() { ::close(fd_); }

void WakeEvent::give() const {
    const std::uint64_t one = 1;
    // Only a counter at its limit refuses, and that wakes the wait anyway.
    (void)!::write(fd_, &one, sizeof one);
}

void WakeEvent::wait() const {
    const HeldInterrupts held;
    if (awaitReady(fd_, POLLIN, -1, held) == 0) {
        std::uint64_t count = 0;
        (void)!::read(fd_, &count, sizeof count);
    }
    // Else an interrupt, or nothing to wait with: the caller looks again.
}

InterruptsBlocked::InterruptsBlocked() {
    static_assert(sizeof(sigset_t) <= sizeof saved_);
    sigset_t block = interruptSet();
    sigaddset(&block, SIGTSTP);
    sigaddset(&block, SIGCONT);
    sigset_t old;
    (void)::pthread_sigmask(SIG_BLOCK, &block, &old);
    std::memcpy(saved_, &old, sizeof old);
}

InterruptsBlocked::~InterruptsBlocked() {
    sigset_t old;
    std::memcpy(&old, saved_, sizeof old);
    (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace kavex::platform
