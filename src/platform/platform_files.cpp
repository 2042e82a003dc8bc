#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "platform/files.h"
#include "platform/secret_memory.h"
#include "platform/signals.h"
#include "platform/transfer.h"
#include "platform/waiting.h"

namespace kavex::platform {

int openForReading(const std::string& name, int& fd) {
    // O_NONBLOCK keeps a FIFO from stalling the open; it is cleared again so
    // that reads of regular files behave as usual.
    fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return 0;
}

namespace {
void fillStatus(const struct stat& st, FileStatus& status) {
    status.regular = S_ISREG(st.st_mode);
    status.directory = S_ISDIR(st.st_mode);
    status.blockDevice = S_ISBLK(st.st_mode);
    status.characterDevice = S_ISCHR(st.st_mode);
    status.fifoOrSocket = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    status.size = static_cast<std::uint64_t>(st.st_size);
    status.device = static_cast<std::uint64_t>(st.st_dev);
    status.inode = static_cast<std::uint64_t>(st.st_ino);
    status.deviceNumber = static_cast<std::uint64_t>(st.st_rdev);
    status.mode = static_cast<unsigned>(st.st_mode & 07777);
}
}  // namespace

int statusOf(int fd, FileStatus& status) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    fillStatus(st, status);
    return 0;
}

int statusOfName(const std::string& name, FileStatus& status) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return errno;
    fillStatus(st, status);
    return 0;
}

bool isControllingTerminalDevice(const FileStatus& status) {
    return status.characterDevice && status.deviceNumber == makedev(5, 0);
}

bool isNullDevice(const FileStatus& status) { return status.characterDevice && status.deviceNumber == makedev(1, 3); }

int readFull(int fd, void* data, std::size_t size, std::size_t& got, int cancel) {
    got = 0;
    constexpr int ended = -1;  // the end of the file: not a failure here
    // A regular file or disk never makes a read wait for a writer. A read
    // that hangs there anyway (a network or FUSE file) and is broken off
    // after an interrupt returns EINTR instead of waiting on. Any other
    // source is read only once it has input, so that the read itself never
    // waits: the wait before it is the one an interrupt ends.
    const bool waits = transferMayWait(fd);
    std::optional<HeldInterrupts> held;
    if (waits) held.emplace();
    const int err = transferAll(
        static_cast<std::uint8_t*>(data), size, ended,
        [&](std::uint8_t* p, std::size_t n, std::size_t done) -> ssize_t {
            if (waits) {
                if (const int stop = awaitReady(fd, POLLIN, cancel, *held); stop != 0) return errno = stop, -1;
            }
            const ssize_t moved = waitAgainOnEmpty(::read(fd, p, n));
            if (moved > 0) got = done + static_cast<std::size_t>(moved);
            return moved;
        },
        true);
    return err == ended ? 0 : err;
}

int readFullAt(int fd, void* data, std::size_t size, std::uint64_t offset, std::size_t& got) {
    got = 0;
    constexpr int ended = -1;
    const int err = transferAll(
        static_cast<std::uint8_t*>(data), size, ended,
        [fd, offset, &got](std::uint8_t* p, std::size_t n, std::size_t done) -> ssize_t {
            const ssize_t moved = ::pread(fd, p, n, static_cast<off_t>(offset + done));
            if (moved > 0) got = done + static_cast<std::size_t>(moved);
            return moved;
        },
        true);
    return err == ended ? 0 : err;
}

void Descriptor::reset(int fd) {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = fd;
}

int duplicateDescriptor(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

int redirectDescriptor(int from, int to) {
    while (::dup2(from, to) < 0)
        if (errno != EINTR && errno != EBUSY) return errno;
    return 0;
}

bool fileExists(const std::string& name) { return ::access(name.c_str(), F_OK) == 0; }

int mayWrite(const std::string& name) { return ::access(name.c_str(), W_OK) == 0 ? 0 : errno; }

std::string temporaryFolder() {
    const char* named = std::getenv("TMPDIR");
    return named != nullptr && named[0] == '/' ? named : "/tmp";
}

int openUnnamedTemporary(const std::string& folder, int& fd) {
    fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return 0;
    // No unnamed files there: a named one, unlinked at once.
    std::string name = folder + "/.kavex-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    (void)::unlink(name.c_str());
    return 0;
}

namespace {
// `fd` opened the file, pipe or terminal `other` is: the same one, or the
// controlling terminal by its general name where `other` is a terminal.
bool sameOpenFile(int fd, int other) {
    struct stat a {};
    struct stat b {};
    if (::fstat(fd, &a) != 0 || ::fstat(other, &b) != 0) return false;
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
    return S_ISCHR(a.st_mode) && a.st_rdev == makedev(5, 0) && ::isatty(other) != 0;
}
}  // namespace

int readFirstLine(const std::string& name, SecretText& line, bool& found, std::size_t limit, int excluded) {
    line.clear();
    line.reserve(limit + 1);  // a CR besides; no growth, so no copy of the text is left behind
    found = false;
    int opened = -1;
    // A FIFO is not waited for in the open, where no interrupt could end
    // the wait, but for its first byte.
    if (const int err = openForReading(name, opened); err != 0) return err;
    const Descriptor fd(opened);
    if (excluded >= 0 && sameOpenFile(fd.get(), excluded)) return lineFromExcluded;
    const bool waits = transferMayWait(fd.get());
    struct stat st {};
    const bool byteByByte = ::fstat(fd.get(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    SecretText block(byteByByte ? 1 : 512, '\0');
    const HeldInterrupts held;
    for (;;) {
        if (interruptRequested()) return EINTR;
        if (waits)
            if (const int err = awaitReady(fd.get(), POLLIN, -1, held); err != 0) return err;
        const ssize_t n = ::read(fd.get(), block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno;
        }
        if (n == 0) break;
        found = true;
        const auto* end = static_cast<const char*>(std::memchr(block.data(), '\n', static_cast<std::size_t>(n)));
        const auto take = static_cast<std::size_t>(end != nullptr ? end - block.data() : n);
        if (line.size() + take > limit + 1) return lineTooLong;
        line.append(std::string_view(block.data(), take));
        if (end != nullptr) break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line.size() > limit ? lineTooLong : 0;
}

int writeFull(int fd, const void* data, std::size_t size) { return writeWaiting(fd, data, size, true); }

int writeWaiting(int fd, const void* data, std::size_t size, bool heedEarlier) {
    auto* const bytes = static_cast<std::uint8_t*>(const_cast<void*>(data));
    if (!transferMayWait(fd))
        // A network file system's write that blocks is broken off by an
        // interrupt; a signal that cut a write short is heard before the
        // next one.
        return transferAll(
            bytes, size, ENOSPC,
            [fd, heedEarlier](std::uint8_t* p, std::size_t n, std::size_t) -> ssize_t {
                if (heedEarlier && interruptRequested()) return errno = EINTR, -1;
                return ::write(fd, p, n);
            },
            true);
    // A pipe whose reader stopped reading, a terminal: the wait for room is
    // the one an interrupt ends, and the write after it never waits. Where
    // the system cannot be told so per call (RWF_NOWAIT: pipes, sockets),
    // the write goes through a non-blocking description of this process's
    // own (the caller's flags stay as they are). Without one, a pipe takes
    // at most what has room for certain (one pipe buffer), and anything
    // else the write with the interrupts let in, so that one breaks off a
    // write that still waits. A text begun after an interrupt (what the run
    // says it left) never waits at all: what finds no room is dropped, so
    // that a stopped terminal or a full pipe cannot hold the end of the run.
    const bool heed = heedEarlier || !interruptRequested();
    struct stat st {};
    const bool pipe = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    bool nowait = true;
    Descriptor own;
    const HeldInterrupts held;
    return transferAll(
        bytes, size, ENOSPC,
        [&](std::uint8_t* p, std::size_t n, std::size_t) -> ssize_t {
            if (!heed) {
                struct pollfd room {fd, POLLOUT, 0};
                if (::poll(&room, 1, 0) != 1) return errno = EAGAIN, -1;
            } else if (const int stop = awaitReady(fd, POLLOUT, -1, held); stop != 0) {
                return errno = stop, -1;
            }
            if (nowait) {
                struct iovec part {p, n};
                const ssize_t moved = ::pwritev2(fd, &part, 1, -1, RWF_NOWAIT);
                if (moved >= 0 || errno != EOPNOTSUPP) return waitAgainOnEmpty(moved);
                nowait = false;
                const std::string self = "/proc/self/fd/" + std::to_string(fd);
                own.reset(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            }
            if (own.valid()) return waitAgainOnEmpty(::write(own.get(), p, n));
            if (pipe) return waitAgainOnEmpty(::write(fd, p, std::min<std::size_t>(n, PIPE_BUF)));
            const InterruptsLetIn open(held);
            return waitAgainOnEmpty(::write(fd, p, n));
        },
        true);
}

int writeAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    return transferAll(static_cast<std::uint8_t*>(const_cast<void*>(data)), size, ENOSPC,
                       [fd, offset](std::uint8_t* p, std::size_t n, std::size_t done) {
                           return ::pwrite(fd, p, n, static_cast<off_t>(offset + done));
                       });
}

int readAt(int fd, void* data, std::size_t size, std::uint64_t offset) {
    return transferAll(static_cast<std::uint8_t*>(data), size, EIO,
                       [fd, offset](std::uint8_t* p, std::size_t n, std::size_t done) {
                           return ::pread(fd, p, n, static_cast<off_t>(offset + done));
                       });
}

int currentPosition(int fd, std::uint64_t& position) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return errno;
    position = static_cast<std::uint64_t>(at);
    return 0;
}

int resizeFile(int fd, std::uint64_t length) {
    return ::ftruncate(fd, static_cast<off_t>(length)) != 0 ? errno : 0;
}

bool isDanglingLink(const std::string& name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(name.c_str(), &st) != 0 && errno == ENOENT;
}

int setFileMode(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)) != 0 ? errno : 0; }

int truncateAt(int fd, std::uint64_t length) {
    if (::lseek(fd, static_cast<off_t>(length), SEEK_SET) < 0) return errno;
    return resizeFile(fd, length);
}

int closeFile(int fd) { return ::close(fd) != 0 && errno != EINTR ? errno : 0; }

std::vector<std::string> namesInFolder(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

std::vector<std::string> userHomes() {
    std::vector<std::string> homes;
    const auto add = [&homes](std::string home) {
        while (home.size() > 1 && home.back() == '/') home.pop_back();
        if (home.size() > 1 && home[0] == '/' && std::find(homes.begin(), homes.end(), home) == homes.end())
            homes.push_back(std::move(home));
    };
    ::setpwent();
    while (const passwd* user = ::getpwent())  // NOLINT(concurrency-mt-unsafe): read before any thread starts
        if (user->pw_dir != nullptr) add(user->pw_dir);
    ::endpwent();
    for (const std::string& name : namesInFolder("/home"))
        if (name != "." && name != "..") add("/home/" + name);
    return homes;
}

bool isPlainFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace kavex::platform
