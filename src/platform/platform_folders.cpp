/*
 * Reaches a folder by walking its path level by level through descriptors, then locks, opens and
 * removes files by name relative to a folder descriptor. Each check is made on what was opened, so
 * a path renamed meanwhile cannot redirect later steps. The int results are 0 or an errno value,
 * and `why` gets a text only where a check here refuses.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "platform/private_folder.h"
#include "platform/storage.h"

namespace kavex::platform {

int openPrivateFolder(const std::string& path, bool create, Descriptor& folder, std::string& why,
                      const StorageOps& storage) {
    Descriptor at(::open(path.rfind('/', 0) == 0 ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid()) return errno;
    std::vector<std::string> parts;
    // Empty parts and "." are dropped: "a//./b" gives "a" and "b". ".." stays a part and is looked
    // up like a name.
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
            // EEXIST means another process made the level first; the second look below then judges
            // it like one found.
            if (::mkdirat(at.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) return errno;
            // The new level's name reaches storage through its parent.
            if (const int err = syncFolder(at.get(), storage, false); err != 0) return err;
            if (::fstatat(at.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        }
        const bool link = S_ISLNK(st.st_mode);
        // A link on the way is followed only if this user or root owns it; as the last part it is
        // refused whoever owns it.
        if (link && (last || (st.st_uid != ::geteuid() && st.st_uid != 0))) {
            why = "'" + reached + "' is a symbolic link" + (last ? "" : " of another user's");
            return ELOOP;
        }
        // O_PATH needs no read permission on the levels passed through; the last is opened for
        // reading.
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
            // Write permission for group or others refuses the folder: 0775 & 022 is 020, while
            // 0755 & 022 is 0.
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

// Never waits for a holder: a held lock gives EBUSY at once. Only a file whose name went or
// changed meanwhile is tried again, at most eight times.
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
    // O_NONBLOCK keeps a FIFO under this name from hanging the open before its type can be
    // checked. Without O_CREAT the file must already exist.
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

// A file already gone counts as removed, yet the folder is still synced, since an earlier removal
// may not have reached storage.
int removeFromFolder(int folder, const std::string& name, const StorageOps& storage) {
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    return syncFolder(folder, storage, false);
}

void unlockInFolder(int folder, const std::string& name, Descriptor& lock) {
    // Without the lock the file may be another holder's, so its name stays. With it, the name goes
    // before the lock: the other way round, a process locking in between would lose its name, and
    // a third could lock a new file beside it.
    if (!lock.valid()) return;
    (void)::unlinkat(folder, name.c_str(), 0);
    lock.reset();
}

}  // namespace kavex::platform
