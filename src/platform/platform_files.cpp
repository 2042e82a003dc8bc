#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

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

// errno to the DOS numbering of runtime stops:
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

std::string errorText(int err) { return std::strerror(err); }

}  // namespace kavex::platform

#include <fcntl.h>
#include <unistd.h>

namespace kavex::platform {

int openForReading(const std::string& name, int& fd) {
    // O_NONBLOCK keeps a FIFO from stalling the open; it is cleared again so
    // that reads of regular files behave as usual.
    fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return 0;
}

int createTruncated(const std::string& name, int& fd) {
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd < 0 ? errno : 0;
}

namespace {
void fillStatus(const struct stat& st, FileStatus& status) {
    status.regular = S_ISREG(st.st_mode);
    status.directory = S_ISDIR(st.st_mode);
    status.blockDevice = S_ISBLK(st.st_mode);
    status.size = static_cast<std::uint64_t>(st.st_size);
    status.device = static_cast<std::uint64_t>(st.st_dev);
    status.inode = static_cast<std::uint64_t>(st.st_ino);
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

int readFull(int fd, void* data, std::size_t size, std::size_t& got) {
    auto* p = static_cast<std::uint8_t*>(data);
    got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, p + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

int currentPosition(int fd, std::uint64_t& position) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return errno;
    position = static_cast<std::uint64_t>(at);
    return 0;
}

int truncateAt(int fd, std::uint64_t length) {
    if (::lseek(fd, static_cast<off_t>(length), SEEK_SET) < 0) return errno;
    return ::ftruncate(fd, static_cast<off_t>(length)) != 0 ? errno : 0;
}

int closeFile(int fd) { return ::close(fd) != 0 && errno != EINTR ? errno : 0; }

}  // namespace kavex::platform
