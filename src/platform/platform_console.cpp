#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/terminal.h"
#include "platform/waiting.h"

namespace kavex::platform {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

unsigned terminalColumns(int fd) {
    struct winsize size {};
    return ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// A terminal that blocks the write must not keep an interrupt waiting.
int writeAll(int fd, const void* data, std::size_t size) { return writeWaiting(fd, data, size, false); }

namespace {
int consoleDescriptor() {
    static const int fd = [] {
        const int tty = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        return tty >= 0 ? tty : 2;
    }();
    return fd;
}
}  // namespace

void writeConsole(std::string_view text) {
    // Nothing is checked here: the console device reports nothing either.
    if (!text.empty()) (void)writeAll(consoleDescriptor(), text.data(), text.size());
}

int readerGone(int fd) {
    struct pollfd out = {fd, POLLOUT, 0};
    if (::poll(&out, 1, 0) != 1) return 0;
    if ((out.revents & POLLERR) != 0) return EPIPE;
    return (out.revents & POLLHUP) != 0 ? EIO : 0;
}

void fillClosedStandardError() {
    if (::fcntl(2, F_GETFD) >= 0 || errno != EBADF) return;
    const int null = ::open("/dev/null", O_WRONLY | O_NOCTTY);
    if (null < 0 || null == 2) return;
    // Lower numbers closed as well keep their place closed.
    (void)::dup2(null, 2);
    (void)::close(null);
}

}  // namespace kavex::platform
