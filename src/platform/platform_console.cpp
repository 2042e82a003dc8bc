#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace kavex::platform {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

int writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0) {
            // A terminal that blocks the write must not keep an interrupt waiting.
            if (errno == EINTR && !interruptRequested()) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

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

}  // namespace kavex::platform
