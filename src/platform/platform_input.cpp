#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace kavex::platform {

namespace {
struct termios savedTerminal {};
volatile sig_atomic_t echoIsOff = 0;
volatile sig_atomic_t held = 0;
volatile sig_atomic_t pending = 0;

void onInterrupt(int) {
    if (held) {
        pending = 1;
        return;
    }
    if (echoIsOff) (void)::tcsetattr(0, TCSANOW, &savedTerminal);
    ::_exit(255);
}
}  // namespace

int readInputLine(std::string& line, bool& eof) {
    line.clear();
    eof = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(0, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) {
            eof = true;
            break;
        }
        if (c == '\n') break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return 0;
}

bool echoOff() {
    if (::tcgetattr(0, &savedTerminal) != 0) return false;
    struct termios quiet = savedTerminal;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    echoIsOff = 1;
    if (::tcsetattr(0, TCSAFLUSH, &quiet) != 0) {
        echoIsOff = 0;
        return false;
    }
    return true;
}

void echoOn() {
    if (echoIsOff) (void)::tcsetattr(0, TCSAFLUSH, &savedTerminal);
    echoIsOff = 0;
}

void installInterruptHandling() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) (void)::sigaction(sig, &action, nullptr);
}

void holdInterrupts() { held = 1; }

bool interruptPending() { return pending != 0; }

bool releaseInterrupts() {
    held = 0;
    return pending != 0;
}

}  // namespace kavex::platform
