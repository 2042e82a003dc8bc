#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/durable_file.h"
#include "platform/files.h"
#include "platform/storage.h"

namespace kavex::platform {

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

namespace {

// A temporary's name beside the destination, short enough to fit wherever
// the destination's own name does: this process, its namespace's mark and a
// random part, anew for each attempt.
std::string temporaryName() { return temporaryNameOf(::getpid(), namespaceMark(), randomPart()); }

// `make(name)` under a temporary name anew until one is not taken yet:
// 0 (with `taken` the name), the errno of another failure, or EEXIST when
// every attempt met a name that was there.
template <class Make>
int underTemporaryName(std::string& taken, Make make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporaryName();
        const int err = make(name);
        if (err == 0) taken = std::move(name);
        if (err != EEXIST) return err;
    }
    return EEXIST;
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
    return underTemporaryName(temporary_, [&](const std::string& name) {
        fd_.reset(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return fd_.valid() ? 0 : errno;
    });
}

// An unnamed file given a temporary name, for the rename.
int DurableFile::linkAside() {
    const int err = underTemporaryName(
        temporary_, [this](const std::string& name) { return storage().link(fd_.get(), folder_, name.c_str()); });
    if (err == 0) unnamed_ = false;
    return err;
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

namespace {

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

// The file a name stands for: `name` with its links followed, as the kernel
// would follow them, so that the target is what gets replaced, as writing
// through the link would. EACCES in `err` for a link the rule above forbids.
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

mode_t newFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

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
