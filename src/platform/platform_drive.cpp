#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "platform/descriptor.h"
#include "platform/drive_target.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/storage.h"

namespace kavex::platform {

namespace {

bool isNumber(const char* name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

// The loop device whose backing file is this image, by device and inode
// (whatever name it was attached under, and however it is named now).
bool backsLoopDevice(const struct stat& image, std::string& loopName) {
    DIR* dir = ::opendir("/sys/block");
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("loop", 0) != 0) continue;
        const Descriptor loop(::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!loop.valid()) continue;
        struct loop_info64 info {};
        const bool attached = ::ioctl(loop.get(), LOOP_GET_STATUS64, &info) == 0;
        if (attached && info.lo_device == image.st_dev && info.lo_inode == image.st_ino) {
            loopName = "/dev/" + name;
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

bool heldByAnotherProcess(const struct stat& target, std::string& holder);

// A loop device's backing file, opened and locked as an image run locks it:
// 0 (also for a device that is no loop device) or EBUSY with `why` set.
int lockBackingFile(int device, const std::string& path, DriveTarget& target, std::string& why) {
    struct loop_info64 info {};
    if (::ioctl(device, LOOP_GET_STATUS64, &info) != 0) return 0;  // no loop device
    target.loop = true;
    target.backingDevice = info.lo_device;
    target.backingInode = info.lo_inode;
    struct stat st {};
    if (::fstat(device, &st) != 0) return 0;
    // The backing file's whole name (the status holds only its first 63 bytes).
    std::ifstream named("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                        std::to_string(minor(st.st_rdev)) + "/loop/backing_file");
    std::string backing;
    std::getline(named, backing);
    struct stat file {};
    Descriptor fd(backing.empty() ? -1 : ::open(backing.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    // Not reachable by its name (removed or renamed, another name of it in
    // use): a run through another name holds it open, found by device and
    // inode.
    if (!fd.valid() || ::fstat(fd.get(), &file) != 0 || file.st_dev != info.lo_device || file.st_ino != info.lo_inode) {
        struct stat image {};
        image.st_mode = S_IFREG;
        image.st_dev = static_cast<dev_t>(info.lo_device);
        image.st_ino = static_cast<ino_t>(info.lo_inode);
        if (std::string holder; heldByAnotherProcess(image, holder)) {
            why = "'" + path + "' is busy (its backing file is open in " + holder + ")";
            return EBUSY;
        }
        return 0;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        why = "'" + path + "' is busy (its backing file '" + backing + "' is locked by another program)";
        return EBUSY;
    }
    target.backingFd = std::move(fd);
    return 0;
}

// Another process with a descriptor on the target: its number and name.
bool heldByAnotherProcess(const struct stat& target, std::string& holder) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    const std::string self = std::to_string(::getpid());
    bool found = false;
    while (const dirent* entry = ::readdir(proc)) {
        if (!isNumber(entry->d_name) || self == entry->d_name) continue;
        const std::string fds = std::string("/proc/") + entry->d_name + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        if (dir == nullptr) continue;
        while (const dirent* fd = ::readdir(dir)) {
            struct stat st {};
            if (!isNumber(fd->d_name) || ::stat((fds + "/" + fd->d_name).c_str(), &st) != 0) continue;
            const bool same = S_ISBLK(target.st_mode) ? S_ISBLK(st.st_mode) && st.st_rdev == target.st_rdev
                                                      : st.st_dev == target.st_dev && st.st_ino == target.st_ino;
            if (!same) continue;
            std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            holder = "process " + std::string(entry->d_name) + " (" + name + ")";
            found = true;
            break;
        }
        ::closedir(dir);
        if (found) break;
    }
    ::closedir(proc);
    return found;
}

}  // namespace

// A target that ends before its sectors do gives a read fault (EIO).
const SectorServices systemSectorServices = {readAt, writeAt, flushData};

namespace {

// A block device opened: its size and sectors, writable, its loop backing
// file locked. 0 or an errno (`why` says what); `holder` names another
// process that has it open.
int takeBlockDevice(const std::string& path, const struct stat& st, DriveTarget& target, std::string& why,
                    std::string& holder) {
    std::uint64_t bytes = 0;
    int sectorSize = 0;
    int readOnly = 0;
    if (::ioctl(target.fd.get(), BLKGETSIZE64, &bytes) != 0 || ::ioctl(target.fd.get(), BLKSSZGET, &sectorSize) != 0) {
        why = "'" + path + "' does not tell its size";
        return errno;
    }
    if (::ioctl(target.fd.get(), BLKROGET, &readOnly) == 0 && readOnly != 0) {
        why = "'" + path + "' is read-only";
        return EROFS;
    }
    if (lockBackingFile(target.fd.get(), path, target, why) != 0) return EBUSY;
    target.size = bytes;
    target.logicalSectorSize = static_cast<std::uint32_t>(sectorSize);
    target.device = 0;
    target.inode = static_cast<std::uint64_t>(st.st_rdev);
    (void)heldByAnotherProcess(st, holder);
    return 0;
}

// An image file opened: locked, backing no loop device, its size and
// identity. As above.
int takeImage(const std::string& path, const struct stat& st, DriveTarget& target, std::string& why,
              std::string& holder) {
    if (::flock(target.fd.get(), LOCK_EX | LOCK_NB) != 0) {
        why = "'" + path + "' is busy (locked by another program)";
        return EBUSY;
    }
    if (std::string loop; backsLoopDevice(st, loop)) {
        why = "'" + path + "' is busy (it backs " + loop + ")";
        return EBUSY;
    }
    target.size = static_cast<std::uint64_t>(st.st_size);
    target.device = static_cast<std::uint64_t>(st.st_dev);
    target.inode = static_cast<std::uint64_t>(st.st_ino);
    // A write lease is granted only while no other descriptor is open on
    // the file, whoever holds it; it is given back at once. Granted, no one
    // else has the image open and /proc need not be searched.
    if (::fcntl(target.fd.get(), F_SETLEASE, F_WRLCK) == 0) {
        (void)::fcntl(target.fd.get(), F_SETLEASE, F_UNLCK);
        return 0;
    }
    // Refused (another descriptor is open), or not offered by this file
    // system: /proc names the holder where it can.
    const bool refused = errno == EAGAIN;
    if (!heldByAnotherProcess(st, holder) && refused) holder = "another process";
    return 0;
}

}  // namespace

const char* const runLockFolder = "/run/lock";

namespace {

// The image file behind a loop device may be out of reach of a lock on the
// file itself (its name removed, another loop device on it): a lock file
// named by its device and inode, in a folder all users share, excludes the
// runs through loop devices on it. Opened read-only, without
// following a link, so another user's file of that name serves as well.
int takeRunLock(const std::string& path, std::uint64_t device, std::uint64_t inode, DriveTarget& target,
                std::string& why) {
    char name[96];
    std::snprintf(name, sizeof name, "%s/kavex-%llx-%llx.lock", runLockFolder, static_cast<unsigned long long>(device),
                  static_cast<unsigned long long>(inode));
    // The run that lets it go removes the file: a lock taken on a file no
    // longer under its name is taken again on the new one.
    for (;;) {
        Descriptor lock(::open(name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
        if (!lock.valid()) return errno == ENOENT ? 0 : errno;  // no such folder here: no lock to share
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            why = "'" + path + "' is busy (another run holds its file's lock '" + name + "')";
            return EBUSY;
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(lock.get(), &held) != 0) return errno;
        if (::lstat(name, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            target.runLock = std::move(lock);
            target.runLockPath = name;
            return 0;
        }
    }
}

}  // namespace

void releaseRunLock(DriveTarget& target) {
    if (!target.runLock.valid()) return;
    (void)::unlink(target.runLockPath.c_str());
    target.runLock.reset();
}

int openDriveTarget(const std::string& path, DriveTarget& target, std::string& why) {
    // O_EXCL without O_CREAT holds a block device exclusively and means
    // nothing for a file; O_NONBLOCK keeps a FIFO from stalling the open.
    target.fd.reset(::open(path.c_str(), O_RDWR | O_EXCL | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!target.fd.valid()) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            why = "'" + path + "' cannot be found (" + errorText(err) + ")";
        else if (err == EBUSY)
            why = "'" + path + "' is busy (mounted or in use)";
        else
            why = "'" + path + "' cannot be opened for writing (" + errorText(err) + ")";
        return err;
    }
    const auto fail = [&](int err, std::string reason) {
        target.fd.reset();
        target.backingFd.reset();
        why = std::move(reason);
        return err;
    };
    struct stat st {};
    if (::fstat(target.fd.get(), &st) != 0) return fail(errno, "'" + path + "' cannot be examined");
    target.blockDevice = S_ISBLK(st.st_mode);
    if (!target.blockDevice && !S_ISREG(st.st_mode))
        return fail(EINVAL, "'" + path + "' is neither a disk image nor a block device");
    const int flags = ::fcntl(target.fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(target.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    std::string holder;
    std::string problem;
    const int err = target.blockDevice ? takeBlockDevice(path, st, target, problem, holder)
                                       : takeImage(path, st, target, problem, holder);
    if (err != 0) return fail(err, problem);
    if (!holder.empty()) return fail(EBUSY, "'" + path + "' is busy (open in " + holder + ")");
    // An image opened by a name is locked itself (takeImage); a loop
    // device's file may have none left.
    if (target.loop) {
        if (const int locked = takeRunLock(path, target.backingDevice, target.backingInode, target, problem);
            locked != 0) {
            if (problem.empty()) problem = "'" + path + "': its run lock cannot be taken (" + errorText(locked) + ")";
            target.runLock.reset();
            return fail(locked, problem);
        }
    }
    return 0;
}

int identifyTarget(const std::string& path, std::uint64_t& device, std::uint64_t& inode, Descriptor& fd) {
    fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return errno;
    struct loop_info64 info {};
    if (S_ISBLK(st.st_mode) && ::ioctl(fd.get(), LOOP_GET_STATUS64, &info) == 0) {
        device = info.lo_device;
        inode = info.lo_inode;
    } else if (S_ISBLK(st.st_mode)) {
        device = 0;
        inode = static_cast<std::uint64_t>(st.st_rdev);
    } else {
        device = static_cast<std::uint64_t>(st.st_dev);
        inode = static_cast<std::uint64_t>(st.st_ino);
    }
    return 0;
}

std::uint64_t modificationStamp(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

}  // namespace kavex::platform
