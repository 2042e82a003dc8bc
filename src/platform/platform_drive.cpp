#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/platform.h"
#include "platform/transfer.h"

namespace kavex::platform {

namespace {

// A target that ends before its sectors do gives a read fault.
int readAtFully(int fd, void* data, std::size_t size, std::uint64_t offset) {
    return transferAll(static_cast<std::uint8_t*>(data), size, EIO,
                       [fd, offset](std::uint8_t* p, std::size_t n, std::size_t done) {
                           return ::pread(fd, p, n, static_cast<off_t>(offset + done));
                       });
}

int writeAtFully(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    return transferAll(static_cast<std::uint8_t*>(const_cast<void*>(data)), size, ENOSPC,
                       [fd, offset](std::uint8_t* p, std::size_t n, std::size_t done) {
                           return ::pwrite(fd, p, n, static_cast<off_t>(offset + done));
                       });
}

int flushData(int fd) { return ::fdatasync(fd) != 0 ? errno : 0; }

// The image backs a loop device when a loop device names it (by device and
// inode, whatever path it was attached under).
bool backsLoopDevice(const struct stat& image, std::string& loopName) {
    DIR* dir = ::opendir("/sys/block");
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("loop", 0) != 0) continue;
        std::ifstream in("/sys/block/" + name + "/loop/backing_file");
        std::string backing;
        if (!std::getline(in, backing)) continue;
        struct stat st {};
        if (::stat(backing.c_str(), &st) == 0 && st.st_dev == image.st_dev && st.st_ino == image.st_ino) {
            loopName = "/dev/" + name;
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

const SectorServices systemSectorServices = {readAtFully, writeAtFully, flushData};

int openDriveTarget(const std::string& path, DriveTarget& target, std::string& why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        why = "'" + path + "' cannot be found (" + errorText(err) + ")";
        return err;
    }
    target.blockDevice = S_ISBLK(st.st_mode);
    if (!target.blockDevice && !S_ISREG(st.st_mode)) {
        why = "'" + path + "' is neither a disk image nor a block device";
        return EINVAL;
    }
    const int flags = O_RDWR | O_CLOEXEC | (target.blockDevice ? O_EXCL : 0);
    target.fd = ::open(path.c_str(), flags);
    if (target.fd < 0) {
        const int err = errno;
        why = err == EBUSY ? "'" + path + "' is busy (mounted or in use)"
                           : "'" + path + "' cannot be opened for writing (" + errorText(err) + ")";
        return err;
    }
    const auto fail = [&](int err, std::string reason) {
        ::close(target.fd);
        target.fd = -1;
        why = std::move(reason);
        return err;
    };
    if (target.blockDevice) {
        std::uint64_t bytes = 0;
        int sectorSize = 0;
        if (::ioctl(target.fd, BLKGETSIZE64, &bytes) != 0 || ::ioctl(target.fd, BLKSSZGET, &sectorSize) != 0)
            return fail(errno, "'" + path + "' does not tell its size");
        target.size = bytes;
        target.logicalSectorSize = static_cast<std::uint32_t>(sectorSize);
    } else {
        if (::flock(target.fd, LOCK_EX | LOCK_NB) != 0)
            return fail(EBUSY, "'" + path + "' is busy (locked by another program)");
        std::string loop;
        if (backsLoopDevice(st, loop)) return fail(EBUSY, "'" + path + "' is busy (it backs " + loop + ")");
        target.size = static_cast<std::uint64_t>(st.st_size);
    }
    return 0;
}

}  // namespace kavex::platform
