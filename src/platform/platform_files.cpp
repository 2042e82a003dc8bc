#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/platform.h"
#include "platform/transfer.h"
#include "platform/waiting.h"

namespace kavex::platform {

namespace {
bool directoryOfPathExists(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return true;
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

// errno to the DOS numbering of runtime stops. One rule tells a drive from
// a file: a drive's sectors fail as a device does (deviceErrorCode), so a
// refused write there is the medium's write protection (150) and any other
// failed transfer the device's fault; a file's refused write is access
// denied (5), as the file system refuses it to this user.
//   2 file not found        ENOENT (3 when a directory of the path is missing)
//   3 path not found        ENOTDIR, ENAMETOOLONG, ELOOP
//   4 too many open files   EMFILE, ENFILE
//   5 access denied         EACCES, EPERM, EISDIR, EROFS, ETXTBSY
//   6 invalid handle        EBADF
//   8 not enough memory     ENOMEM
//  12 invalid access code   EINVAL
//  15 invalid drive         ENXIO, ENODEV
//  17 not same device       EXDEV
//  32 sharing violation     EBUSY
//  33 lock violation        EAGAIN, EWOULDBLOCK
//  80 file exists           EEXIST
// 101 disk write error      ENOSPC, EDQUOT, EFBIG
// 156 seek error            ESPIPE, EOVERFLOW
// 160 write fault           EPIPE
// 160/161 write/read fault EIO, by the direction of the transfer
// 162 hardware failure      anything else
int dosErrorCode(int err, const std::string& path, bool writing) {
    switch (err) {
        case ENOENT: return directoryOfPathExists(path) ? 2 : 3;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP: return 3;
        case EMFILE:
        case ENFILE: return 4;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
        case ETXTBSY: return 5;
        case EBADF: return 6;
        case ENOMEM: return 8;
        case EINVAL: return 12;
        case ENXIO:
        case ENODEV: return 15;
        case EXDEV: return 17;
        case EBUSY: return 32;
        case EAGAIN: return 33;
        case EEXIST: return 80;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return 101;
        case ESPIPE:
        case EOVERFLOW: return 156;
        case EPIPE: return 160;
        case EIO: return writing ? 160 : 161;
        default: return 162;
    }
}

// A drive's sector transfers, as DOS device errors (150 + the device's code):
// 150 write-protected      EROFS, EACCES, EPERM (writing)
// 152 drive not ready      ENOMEDIUM, ENXIO, ENODEV
// 101 disk write error     ENOSPC, EDQUOT (an image's file system full)
// 160/161 write/read fault anything else, by the direction of the transfer
int deviceErrorCode(int err, bool writing) {
    switch (err) {
        case EROFS:
        case EACCES:
        case EPERM:
            if (writing) return 150;
            break;
        case ENOMEDIUM:
        case ENXIO:
        case ENODEV: return 152;
        case ENOSPC:
        case EDQUOT:
            if (writing) return 101;
            break;
        default: break;
    }
    return writing ? 160 : 161;
}

std::string errorText(int err) { return std::strerror(err); }

}  // namespace kavex::platform

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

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

// ---- File windows --------------------------------------------------------------

FileWindow::~FileWindow() {
    if (base_ != nullptr) (void)::munmap(base_, length_);
}

int FileWindow::open(int fd, std::uint64_t offset, std::size_t size) {
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (base == MAP_FAILED) return errno;
    base_ = static_cast<std::uint8_t*>(base);
    offset_ = offset;
    length_ = size;
    return 0;
}

int FileWindow::prepare(std::uint64_t offset, std::size_t size) const {
    const std::uint64_t start = offset / pageSize() * pageSize();
    // A page that cannot be had fails as EFAULT, whether the file system is
    // full or failing: a positioned write of the range tells which.
    return ::madvise(at(start), offset + size - start, MADV_POPULATE_WRITE) != 0 ? errno : 0;
}

void FileWindow::release(std::uint64_t offset, std::size_t size) const {
    const std::uint64_t start = (offset + pageSize() - 1) / pageSize() * pageSize();
    const std::uint64_t end = (offset + size) / pageSize() * pageSize();
    // A shared mapping's dirty pages stay in the file when they are let go.
    if (end > start) (void)::madvise(at(start), end - start, MADV_DONTNEED);
}

namespace {

constexpr unsigned long tmpfsType = 0x01021994;
constexpr unsigned long ramfsType = 0x858458f6;
constexpr unsigned long btrfsType = 0x9123683e;

// The type of `fd`'s file system, or 0.
unsigned long fileSystemType(int fd) {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 ? static_cast<unsigned long>(fs.f_type) : 0;
}

}  // namespace

bool inMemoryFileSystem(int fd) {
    const unsigned long type = fileSystemType(fd);
    return type == tmpfsType || type == ramfsType;
}

bool writebackStepsPay(int fd) {
    const unsigned long type = fileSystemType(fd);
    return type != 0 && type != tmpfsType && type != ramfsType && type != btrfsType;
}

void startWriteback(int fd, std::uint64_t offset, std::uint64_t size) {
    // Only a hint: a file system that takes none has the flush at the end.
    (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(size), SYNC_FILE_RANGE_WRITE);
}

bool takesFileWindows(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return false;
    bool works = false;
    if (resizeFile(fd, 1) == 0) {
        FileWindow window;
        works = window.open(fd, 0, pageSize()) == 0 && window.prepare(0, 1) == 0;
    }
    return resizeFile(fd, 0) == 0 && works;
}

int closeFile(int fd) { return ::close(fd) != 0 && errno != EINTR ? errno : 0; }

// ---- Temporaries' names ----------------------------------------------------------

namespace {

// Hex digits of a temporary's name: the mark's and the random part's.
constexpr std::size_t markDigits = 16;
constexpr std::size_t randomDigits = 12;

std::uint64_t computeNamespaceMark() {
    struct stat ns {};
    if (::stat("/proc/self/ns/pid", &ns) != 0) return 0;
    char host[256] = {};
    (void)::gethostname(host, sizeof host - 1);
    // FNV-1a over the host's name and the namespace's inode.
    std::uint64_t mark = 14695981039346656037ull;
    const auto mix = [&mark](std::uint8_t byte) { mark = (mark ^ byte) * 1099511628211ull; };
    for (const char* c = host; *c != '\0'; ++c) mix(static_cast<std::uint8_t>(*c));
    for (int shift = 0; shift < 64; shift += 8) mix(static_cast<std::uint8_t>(ns.st_ino >> shift));
    return mark != 0 ? mark : 1;
}

std::uint64_t randomPart() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value) {
        // No entropy yet (early boot): the clock is enough for a name that
        // O_EXCL guards and that is made anew for each attempt.
        struct timespec ts {};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        value = static_cast<std::uint64_t>(ts.tv_nsec) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(ts.tv_sec);
    }
    return value;
}

std::string hexDigits(std::uint64_t value, std::size_t digits) {
    std::string text(digits, '0');
    for (std::size_t i = digits; i-- > 0; value >>= 4) text[i] = "0123456789abcdef"[value & 15];
    return text;
}

// Whether `name` is a temporary's, exactly as temporaryNameOf makes them,
// and whose: anything else that starts the same way is some other file.
bool isTemporaryName(const std::string& name, long& pid, std::uint64_t& mark) {
    static constexpr std::string_view prefix = ".kavex-";
    if (name.rfind(prefix, 0) != 0) return false;
    std::size_t at = prefix.size();
    const std::size_t digitsFrom = at;
    while (at < name.size() && at - digitsFrom < 9 && name[at] >= '0' && name[at] <= '9') ++at;
    if (at == digitsFrom || name[digitsFrom] == '0') return false;
    const auto hexRun = [&name](std::size_t from, std::size_t count) {
        if (name.size() < from + count) return false;
        for (std::size_t i = from; i < from + count; ++i)
            if ((name[i] < '0' || name[i] > '9') && (name[i] < 'a' || name[i] > 'f')) return false;
        return true;
    };
    const std::size_t markFrom = at + 1, randomFrom = markFrom + markDigits + 1;
    if (name.size() != randomFrom + randomDigits || name[at] != '-' || name[randomFrom - 1] != '-' ||
        !hexRun(markFrom, markDigits) || !hexRun(randomFrom, randomDigits))
        return false;
    pid = std::stol(name.substr(digitsFrom, at - digitsFrom));
    mark = std::stoull(name.substr(markFrom, markDigits), nullptr, 16);
    return true;
}

}  // namespace

std::uint64_t namespaceMark() {
    static const std::uint64_t mark = computeNamespaceMark();
    return mark;
}

std::string temporaryNameOf(long pid, std::uint64_t mark, std::uint64_t random) {
    return ".kavex-" + std::to_string(pid) + "-" + hexDigits(mark, markDigits) + "-" + hexDigits(random, randomDigits);
}

// ---- PendingFile ---------------------------------------------------------------

namespace {

// The file a name stands for: a symbolic link is followed to its target, so
// that the target is what gets replaced, as writing through the link would.
// The folder a path names its last part in.
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The kernel's rule for links in sticky folders that others may write
// (fs.protected_symlinks): such a link is followed only when it is the
// caller's or the folder's own, so that another user's planted link cannot
// steer a run into a file of the caller's.
bool mayFollow(const std::string& link, const struct stat& st) {
    struct stat folder {};
    if (::stat(folderOf(link).c_str(), &folder) != 0) return true;
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    return !shared || st.st_uid == ::geteuid() || st.st_uid == folder.st_uid;
}

// `name` with its links followed, as the kernel would follow them; EACCES
// in `err` for a link the rule above forbids.
std::string followLinks(const std::string& name, int& err) {
    err = 0;
    std::string path = name;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (!mayFollow(path, st)) {
            err = EACCES;
            return path;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0) return path;
        target[n] = '\0';
        const auto slash = path.rfind('/');
        path = target[0] == '/' || slash == std::string::npos ? std::string(target)
                                                               : path.substr(0, slash + 1) + target;
    }
    return path;
}

// A temporary's name beside the destination, short enough to fit wherever
// the destination's own name does: this process, its namespace's mark and a
// random part, anew for each attempt.
std::string temporaryName() { return temporaryNameOf(::getpid(), namespaceMark(), randomPart()); }

mode_t newFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

namespace {

int writeAtStorage(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    return writeAt(fd, data, size, offset);
}
int flushAll(int fd) { return ::fsync(fd) != 0 ? errno : 0; }
int renameIn(int fromFolder, const char* from, int toFolder, const char* to) {
    return ::renameat(fromFolder, from, toFolder, to) != 0 ? errno : 0;
}
int linkOpenFile(int fd, int folder, const char* name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), folder, name, AT_SYMLINK_FOLLOW) != 0 ? errno : 0;
}

}  // namespace

const StorageOps systemStorage = {writeAtStorage, flushData, flushAll, renameIn, linkOpenFile};

namespace {

// Makes the names in `folder` reach storage; a file system that cannot sync
// a folder (EINVAL) has nothing more to give. `unreadableIsFine`: a folder
// this process may not open for reading (write and search permission
// suffice to create in it) has no descriptor to sync it by, and that is no
// failure.
int syncFolder(int folder, const StorageOps& storage, bool unreadableIsFine) {
    const Descriptor dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return unreadableIsFine ? 0 : errno;
    const int err = storage.flush(dir.get());
    return err != EINVAL ? err : 0;
}

// Temporaries that runs no longer alive left in `directory` (a kill; with
// unnamed files, in the instant between a temporary's name and the
// destination's): those of this user, named by a process of this host and
// PID namespace that is gone. Where the namespace cannot be told, none is
// taken for ours.
void removeLeftovers(int directory) {
    if (namespaceMark() == 0) return;
    const int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        long pid = 0;
        std::uint64_t mark = 0;
        if (!isTemporaryName(name, pid, mark) || mark != namespaceMark() || pid == ::getpid()) continue;
        struct stat st {};
        if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) (void)::unlinkat(directory, name.c_str(), 0);
    }
    ::closedir(dir);
}

}  // namespace

// ---- DurableFile -------------------------------------------------------------

void DurableFile::abandon() {
    fd_.reset();
    if (!temporary_.empty()) (void)::unlinkat(folder_, temporary_.c_str(), 0);
    temporary_.clear();
    unnamed_ = false;
}

int DurableFile::create(int folder, const Seams& seams) {
    abandon();
    folder_ = folder;
    seams_ = seams;
    removeLeftovers(folder);
    fd_.reset(seams.unnamed ? ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600) : -1);
    if (fd_.valid()) {
        unnamed_ = true;
        return 0;
    }
    if (seams.unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    // No unnamed files here: a named one, made anew (O_EXCL, so a link or
    // file planted at the name is never written through).
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporaryName();
        fd_.reset(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd_.valid()) {
            temporary_ = name;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// An unnamed file given a temporary name, for the rename.
int DurableFile::linkAside() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporaryName();
        const int err = storage().link(fd_.get(), folder_, name.c_str());
        if (err == 0) {
            temporary_ = name;
            unnamed_ = false;
            return 0;
        }
        if (err != EEXIST) return err;
    }
    return EEXIST;
}

// Some file systems (NFS, FUSE) report a write they deferred only at a
// close: a copy of the descriptor is closed before the file is named, so
// that such a failure is the commit's, with the old file still in place.
int DurableFile::closeCopy() const {
    const int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno;
    const int result = seams_.close != nullptr ? seams_.close(copy) : ::close(copy);
    return result != 0 && errno != EINTR ? errno : 0;
}

int DurableFile::place(const std::string& name, bool replacing, bool onlyNew) {
    // The contents first: a name that reached storage before them could
    // stand for an empty or partial file after a power cut.
    if (const int err = storage().flush(fd_.get()); err != 0) return err;
    if (const int err = closeCopy(); err != 0) return err;
    if (unnamed_) {
        const int err = replacing ? EEXIST : storage().link(fd_.get(), folder_, name.c_str());
        if (err == 0)
            unnamed_ = false;
        else if (err != EEXIST || (onlyNew && !replacing))
            return err;
        else if (const int aside = linkAside(); aside != 0)
            return aside;
    }
    if (!temporary_.empty() && seams_.named != nullptr) seams_.named();
    if (!temporary_.empty() && onlyNew && !replacing) {
        // A second link, which a name taken meanwhile refuses, then the
        // temporary's name goes; without links (vfat), the rename.
        const int err = storage().link(fd_.get(), folder_, name.c_str());
        if (err == EEXIST) return err;
        if (err == 0) {
            (void)::unlinkat(folder_, temporary_.c_str(), 0);
            temporary_.clear();
        }
    }
    if (!temporary_.empty()) {
        if (const int err = storage().rename(folder_, temporary_.c_str(), folder_, name.c_str()); err != 0) return err;
        temporary_.clear();
    }
    // The new name must reach storage too.
    return syncFolder(folder_, storage(), true);
}

// ---- PendingFile ---------------------------------------------------------------

void PendingFile::abandon() {
    directFd_.reset();
    file_.abandon();
    directory_.reset();
    seen_.reset();
}

int PendingFile::openDevice(const std::string& path) {
    // O_NONBLOCK so that a FIFO put in its place meanwhile fails instead of
    // waiting for a reader.
    directFd_.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!directFd_.valid()) return errno;
    struct stat st {};
    if (::fstat(directFd_.get(), &st) != 0) return errno;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return ESPIPE;
    const int flags = ::fcntl(directFd_.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(directFd_.get(), F_SETFL, flags & ~O_NONBLOCK);
    direct_ = true;
    return 0;
}

int PendingFile::open(const std::string& name, const Seams& seams) {
    seams_ = seams;
    int refused = 0;
    const std::string path = followLinks(name, refused);
    if (refused != 0) return refused;
    struct stat old {};
    const bool exists = ::stat(path.c_str(), &old) == 0;
    // Only a name that is not there is a new file: a link loop or a folder
    // that cannot be searched is refused, as cp refuses it.
    if (!exists && errno != ENOENT) return errno;
    if (exists && (S_ISFIFO(old.st_mode) || S_ISSOCK(old.st_mode))) return ESPIPE;
    if (exists && !S_ISREG(old.st_mode) && !S_ISDIR(old.st_mode)) return openDevice(path);
    if (exists && S_ISDIR(old.st_mode)) return EISDIR;
    if (exists) {
        // A file that may not be written, or only appended to, is refused
        // now, not after the whole source was encrypted.
        if (::access(path.c_str(), W_OK) != 0) return errno;
        const Descriptor probe(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        int flags = 0;
        const bool flagged = probe.valid() && ::ioctl(probe.get(), FS_IOC_GETFLAGS, &flags) == 0;
        if (flagged && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) return EPERM;
    }
    const auto slash = path.rfind('/');
    base_ = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base_.empty()) return EISDIR;
    // Write and search permission suffice, as for cp: the folder need not
    // be readable.
    directory_.reset(::open(folderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory_.valid()) return errno;
    // What the name holds as the run starts, seen from the folder it goes
    // into and never through a link: the commit takes that, or refuses.
    seen_.reset(::openat(directory_.get(), base_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat seen {};
    replacing_ = seen_.valid() && ::fstat(seen_.get(), &seen) == 0;
    if (replacing_ != exists || (exists && (seen.st_dev != old.st_dev || seen.st_ino != old.st_ino))) return EAGAIN;
    // Another user's file in a sticky folder is theirs to replace only: the
    // rename at the end would be refused after the whole run.
    struct stat folder {};
    if (replacing_ && ::fstat(directory_.get(), &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 &&
        seen.st_uid != ::geteuid() && folder.st_uid != ::geteuid() && ::geteuid() != 0)
        return EPERM;
    // An unnamed file needs no name until the end: a name the directory
    // cannot hold is refused now, before anything is written.
    if (const long longest = ::fpathconf(directory_.get(), _PC_NAME_MAX);
        longest > 0 && base_.size() > static_cast<std::size_t>(longest))
        return ENAMETOOLONG;
    return file_.create(directory_.get(), {seams.unnamed, seams.storage, seams.close, seams.named});
}

bool PendingFile::unreachable() const {
    if (file_.unnamed()) return true;
    struct stat st {};
    return ::fstat(file_.fd(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

namespace {
// What the file system or this process's rights refuse to hold or show:
// left out, as cp --preserve=xattr leaves it.
bool attributeRefused(int err) { return err == ENOTSUP || err == EPERM || err == EACCES || err == ENODATA; }

// The extended attributes of the file at `from` (a descriptor's name in
// /proc, so the inode itself) onto `to`: the user's, and security and
// trusted ones where this process may set them. ACLs (system.*) are left
// out: they could open the file wider than the mode the rules give.
int copyExtendedAttributes(const std::string& from, int to) {
    std::vector<char> names;
    for (;;) {
        const ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
        if (size <= 0) return size == 0 || attributeRefused(errno) ? 0 : errno;
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::listxattr(from.c_str(), names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) return attributeRefused(errno) ? 0 : errno;
    }
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        if (std::strncmp(name, "system.", 7) == 0) continue;
        const ssize_t size = ::getxattr(from.c_str(), name, nullptr, 0);
        if (size < 0) {
            if (attributeRefused(errno)) continue;
            return errno;
        }
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::getxattr(from.c_str(), name, value.data(), value.size());
        if (got < 0) {
            if (attributeRefused(errno) || errno == ERANGE) continue;  // gone or changed meanwhile
            return errno;
        }
        if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0 && !attributeRefused(errno))
            return errno;
    }
    return 0;
}
}  // namespace

int PendingFile::commit() {
    if (direct_) return closeFile(directFd_.release());
    // The file it replaces as it is now (another process may have made one
    // meanwhile): its mode, and its owner and group where this process may
    // set them; a new file gets the mode the umask gives.
    // A file system that holds no modes (a FUSE FAT, some network ones)
    // says so with ENOSYS, EOPNOTSUPP or EPERM; the file is then as it can
    // be there, as cp leaves it.
    const int fd = file_.fd();
    const auto setMode = [this, fd](mode_t mode) {
        mode &= static_cast<mode_t>(~(077 & ~groupAndOthers_));
        const int result = seams_.setMode != nullptr ? seams_.setMode(fd, mode) : ::fchmod(fd, mode);
        static_assert(sizeof(mode_t) <= sizeof(unsigned));
        const int err = result != 0 ? errno : 0;
        return err == ENOSYS || err == EOPNOTSUPP || err == EPERM ? 0 : err;
    };
    struct stat now {};
    const bool present = ::fstatat(directory_.get(), base_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (!present && errno != ENOENT) return errno;
    struct stat then {};
    const bool seen = present && seen_.valid() && ::fstat(seen_.get(), &then) == 0 && now.st_dev == then.st_dev &&
                      now.st_ino == then.st_ino;
    // Only the file seen at the start gives its attributes, read through
    // the descriptor held on it (never through the name).
    Descriptor from(seen ? seen_.release() : -1);
    seen_.reset();
    // In a folder others may write, whatever came to the name meanwhile may
    // be another user's: their link or file would make the output theirs.
    struct stat folder {};
    const bool shared = ::fstat(directory_.get(), &folder) == 0 && (folder.st_mode & (S_ISVTX | S_IWOTH)) != 0;
    if (present && !seen && (shared || !S_ISREG(now.st_mode))) return EEXIST;
    replacing_ = present;
    if (present) {
        if (::fchown(fd, now.st_uid, now.st_gid) != 0) {
            // Not this process's to give (another user's file): the mode still carries over.
        }
        if (const int err = setMode(now.st_mode & 07777); err != 0) return err;
        // After the owner: a change of owner clears file capabilities.
        if (from.valid() && S_ISREG(now.st_mode)) {
            if (const int err = copyExtendedAttributes("/proc/self/fd/" + std::to_string(from.get()), fd); err != 0)
                return err;
        }
    } else if (const int err = setMode(newFileMode()); err != 0) {
        return err;
    }
    if (const int err = file_.place(base_, replacing_, shared); err != 0) return err;
    // Its close was met before the name was given; the file stands now.
    (void)closeFile(file_.release().release());
    return 0;
}

}  // namespace kavex::platform

namespace kavex::platform {

int openPrivateFolder(const std::string& path, bool create, Descriptor& folder, std::string& why,
                      const StorageOps& storage) {
    Descriptor at(::open(path.rfind('/', 0) == 0 ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid()) return errno;
    std::vector<std::string> parts;
    for (std::size_t from = 0; from <= path.size();) {
        const std::size_t slash = std::min(path.find('/', from), path.size());
        if (slash > from && path.compare(from, slash - from, ".") != 0) parts.push_back(path.substr(from, slash - from));
        from = slash + 1;
    }
    std::string reached = path.rfind('/', 0) == 0 ? "" : ".";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        reached += "/" + parts[i];
        struct stat st {};
        if (::fstatat(at.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !create) return errno;
            if (::mkdirat(at.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) return errno;
            // The new level's name reaches storage through its parent.
            if (const int err = syncFolder(at.get(), storage, false); err != 0) return err;
            if (::fstatat(at.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        }
        const bool link = S_ISLNK(st.st_mode);
        if (link && (last || (st.st_uid != ::geteuid() && st.st_uid != 0))) {
            why = "'" + reached + "' is a symbolic link" + (last ? "" : " of another user's");
            return ELOOP;
        }
        Descriptor next(::openat(at.get(), parts[i].c_str(),
                                 (last ? O_RDONLY | O_NOFOLLOW : O_PATH) | O_DIRECTORY | O_CLOEXEC));
        if (!next.valid()) return errno;
        struct stat opened {};
        if (::fstat(next.get(), &opened) != 0) return errno;
        // Switched between the look and the open: not the folder looked at.
        if (!link && (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) {
            why = "'" + reached + "' changed while it was opened";
            return EAGAIN;
        }
        if (last) {
            if (opened.st_uid != ::geteuid() && opened.st_uid != 0) {
                why = "'" + reached + "' belongs to another user";
                return EPERM;
            }
            if ((opened.st_mode & 022) != 0) {
                why = "others may write into '" + reached + "'";
                return EPERM;
            }
        }
        at = std::move(next);
    }
    folder = std::move(at);
    return 0;
}

int lockInFolder(int folder, const std::string& name, Descriptor& lock) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        Descriptor fd(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (!fd.valid()) return errno;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? EBUSY : errno;
        // Removed by the holder before this lock was had: lock the new one.
        struct stat locked {};
        struct stat named {};
        if (::fstat(fd.get(), &locked) != 0) return errno;
        if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != locked.st_ino ||
            named.st_dev != locked.st_dev)
            continue;
        lock = std::move(fd);
        return 0;
    }
    return EBUSY;
}

int openPrivateFile(int folder, const std::string& name, bool writing, Descriptor& fd, std::string& why) {
    const int access = writing ? O_WRONLY : O_RDONLY;
    fd.reset(::openat(folder, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    const int err = fd.valid() ? 0 : errno;
    if (err == ELOOP) why = "it is a symbolic link";
    if (err != 0) return err;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) why = "it is not a regular file";
    else if (st.st_uid != ::geteuid() && st.st_uid != 0) why = "it belongs to another user";
    else if ((st.st_mode & 022) != 0) why = "others may write it";
    else return 0;
    fd.reset();
    return EPERM;
}

int removeFromFolder(int folder, const std::string& name, const StorageOps& storage) {
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    return syncFolder(folder, storage, false);
}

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

int flushData(int fd) { return ::fdatasync(fd) != 0 ? errno : 0; }

bool runsAsRoot() { return ::geteuid() == 0; }

void unlockInFolder(int folder, const std::string& name, Descriptor& lock) {
    if (!lock.valid()) return;
    (void)::unlinkat(folder, name.c_str(), 0);
    lock.reset();
}

}  // namespace kavex::platform
