#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/transfer.h"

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
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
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

namespace {

// Waits until `fd` can be read or `cancel` is given: 1, 0 for the cancel,
// or -1 with errno (EINTR for a signal).
int waitForInput(int fd, int cancel) {
    struct pollfd both[2] = {{fd, POLLIN, 0}, {cancel, POLLIN, 0}};
    if (::poll(both, 2, -1) < 0) return -1;
    return (both[1].revents & POLLIN) != 0 ? 0 : 1;
}

}  // namespace

int readFull(int fd, void* data, std::size_t size, std::size_t& got, int cancel) {
    got = 0;
    constexpr int ended = -1;  // the end of the file: not a failure here
    // A regular file or disk never makes a read wait for a writer.
    struct stat st {};
    const bool waits = cancel >= 0 && ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
    // A read that hangs (a network or FUSE file) and is broken off after an
    // interrupt returns EINTR instead of waiting on.
    const int err = transferAll(
        static_cast<std::uint8_t*>(data), size, ended,
        [fd, cancel, waits, &got](std::uint8_t* p, std::size_t n, std::size_t done) -> ssize_t {
            if (waits) {
                const int ready = waitForInput(fd, cancel);
                if (ready < 0) return -1;
                if (ready == 0) return errno = ECANCELED, -1;
            }
            const ssize_t moved = ::read(fd, p, n);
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

int openUnnamedTemporary(int& fd) {
    const char* named = std::getenv("TMPDIR");
    const std::string folder = named != nullptr && named[0] == '/' ? named : "/tmp";
    fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return 0;
    // No unnamed files there: a named one, unlinked at once.
    std::string name = folder + "/.kavex-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    (void)::unlink(name.c_str());
    return 0;
}

int readFirstLine(const std::string& name, SecretText& line, bool& found, std::size_t limit) {
    line.clear();
    line.reserve(limit);  // no growth, so no copy of the text is left behind
    found = false;
    const Descriptor fd(::open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    int err = 0;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd.get(), &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        found = true;
        if (c == '\n') break;
        if (line.size() < limit) line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return err;
}

int writeFull(int fd, const void* data, std::size_t size) {
    // A pipe whose reader stopped reading, a terminal, a network file
    // system: a write that blocks is broken off by an interrupt.
    // A signal that cut a write short is heard before the next one.
    return transferAll(
        static_cast<std::uint8_t*>(const_cast<void*>(data)), size, ENOSPC,
        [fd](std::uint8_t* p, std::size_t n, std::size_t) -> ssize_t {
            if (interruptRequested()) return errno = EINTR, -1;
            return ::write(fd, p, n);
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

// A temporary's name beside the destination: short, so that it fits
// wherever the destination's own name does.
std::string temporaryName(int attempt) {
    return ".kavex-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
}

mode_t newFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

namespace {

// Makes the names in `folder` reach storage (`sync` in place of fsync, for
// tests); a file system that cannot sync a folder (EINVAL) has nothing more
// to give. `unreadableIsFine`: a folder this process may not open for
// reading (write and search permission suffice to create in it) has no
// descriptor to sync it by, and that is no failure.
int syncFolder(int folder, int (*sync)(int), bool unreadableIsFine) {
    const Descriptor dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return unreadableIsFine ? 0 : errno;
    const int result = sync != nullptr ? sync(dir.get()) : ::fsync(dir.get());
    return result != 0 && errno != EINVAL ? errno : 0;
}

// Temporaries that runs no longer alive left in `directory`: ours (by
// owner), named .kavex-PID-N by a process that is gone.
void removeLeftovers(int directory) {
    const int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(".kavex-", 0) != 0) continue;
        const std::string rest = name.substr(7);
        const auto dash = rest.find('-');
        if (dash == std::string::npos || dash == 0) continue;
        char* end = nullptr;
        const long pid = std::strtol(rest.c_str(), &end, 10);
        if (end != rest.c_str() + dash || pid <= 0) continue;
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
    fd_.reset(seams.unnamed ? ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600) : -1);
    if (fd_.valid()) {
        unnamed_ = true;
        return 0;
    }
    if (seams.unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    // No unnamed files here: a named one, made anew (O_EXCL, so a link or
    // file planted at the name is never written through).
    removeLeftovers(folder);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporaryName(attempt);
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
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temporaryName(attempt);
        if (::linkat(AT_FDCWD, self.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temporary_ = name;
            unnamed_ = false;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

int DurableFile::place(const std::string& name, bool replacing) {
    if (::fsync(fd_.get()) != 0) return errno;
    if (unnamed_) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
        if (!replacing && ::linkat(AT_FDCWD, self.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            unnamed_ = false;
        else if (!replacing && errno != EEXIST)
            return errno;
        else if (const int err = linkAside(); err != 0)
            return err;
    }
    if (!temporary_.empty()) {
        if (::renameat(folder_, temporary_.c_str(), folder_, name.c_str()) != 0) return errno;
        temporary_.clear();
    }
    // The new name must reach storage too.
    return syncFolder(folder_, seams_.syncFolder, true);
}

// ---- PendingFile ---------------------------------------------------------------

void PendingFile::abandon() {
    directFd_.reset();
    file_.abandon();
    directory_.reset();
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
    replacing_ = exists;
    // Write and search permission suffice, as for cp: the folder need not
    // be readable.
    directory_.reset(::open(folderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory_.valid()) return errno;
    // An unnamed file needs no name until the end: a name the directory
    // cannot hold is refused now, before anything is written.
    if (const long longest = ::fpathconf(directory_.get(), _PC_NAME_MAX);
        longest > 0 && base_.size() > static_cast<std::size_t>(longest))
        return ENAMETOOLONG;
    return file_.create(directory_.get(), {seams.unnamed, seams.syncFolder});
}

bool PendingFile::unreachable() const {
    if (file_.unnamed()) return true;
    struct stat st {};
    return ::fstat(file_.fd(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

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
        const int result = seams_.setMode != nullptr ? seams_.setMode(fd, mode) : ::fchmod(fd, mode);
        static_assert(sizeof(mode_t) <= sizeof(unsigned));
        const int err = result != 0 ? errno : 0;
        return err == ENOSYS || err == EOPNOTSUPP || err == EPERM ? 0 : err;
    };
    struct stat now {};
    if (::fstatat(directory_.get(), base_.c_str(), &now, 0) == 0 && S_ISREG(now.st_mode)) {
        replacing_ = true;
        if (::fchown(fd, now.st_uid, now.st_gid) != 0) {
            // Not this process's to give (another user's file): the mode still carries over.
        }
        if (const int err = setMode(now.st_mode & 07777); err != 0) return err;
    } else if (const int err = setMode(newFileMode()); err != 0) {
        return err;
    }
    if (const int err = file_.place(base_, replacing_); err != 0) return err;
    return closeFile(file_.release().release());
}

}  // namespace kavex::platform

namespace kavex::platform {

int openPrivateFolder(const std::string& path, bool create, Descriptor& folder, std::string& why) {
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
            if (const int err = syncFolder(at.get(), nullptr, false); err != 0) return err;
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

int removeFromFolder(int folder, const std::string& name) {
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    return syncFolder(folder, nullptr, false);
}

std::vector<std::string> namesInFolder(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

int flushData(int fd) { return ::fdatasync(fd) != 0 ? errno : 0; }

bool runsAsRoot() { return ::geteuid() == 0; }

void unlockInFolder(int folder, const std::string& name, Descriptor& lock) {
    if (!lock.valid()) return;
    (void)::unlinkat(folder, name.c_str(), 0);
    lock.reset();
}

}  // namespace kavex::platform
