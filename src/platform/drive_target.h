// A drive's image file or block device, opened for whole-drive work, and
// the transfers of its sectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/descriptor.h"

namespace kavex::platform {

// An image file or a block device opened for whole-drive work and ours
// alone: opened first and then checked through the descriptor (so a name
// switched meanwhile changes nothing), a block device with O_EXCL in that
// open (a mounted one is busy), an image with flock. Refused: an image that
// backs a loop device (found by device and inode), a target another process
// holds open (named), and a target that cannot be written. A loop device's
// backing file is locked as well, so that a run on the image and a run on
// its loop device exclude each other whatever their order.
struct DriveTarget {
    Descriptor fd;
    Descriptor backingFd;                  // a loop device's backing file, locked
    bool blockDevice = false;
    std::uint64_t size = 0;                // bytes
    std::uint32_t logicalSectorSize = 0;   // block devices only
    std::uint64_t device = 0;              // image: its file system's device; block device: 0
    std::uint64_t inode = 0;               // image: its inode; block device: its device number
    // A loop device's backing file, by device and inode, whatever its name.
    bool loop = false;
    std::uint64_t backingDevice = 0;
    std::uint64_t backingInode = 0;
    // A loop device's run lock, by its file's device and inode
    // (runLockFolder): held while the target is open, whichever loop
    // device reaches the file.
    Descriptor runLock;
    std::string runLockPath;
};

// Lets the run lock go and removes its file, which the next run makes anew.
void releaseRunLock(DriveTarget& target);

// Where the run locks of loop devices' files are kept, for every user alike.
extern const char* const runLockFolder;

// Returns 0 or an errno; `why` then says what stands in the way.
int openDriveTarget(const std::string& path, DriveTarget& target, std::string& why);

// When the regular file behind `fd` was last modified, in nanoseconds
// since the epoch (0 for a block device, whose node does not tell): a
// write by another program between two looks shows in it.
std::uint64_t modificationStamp(int fd);

// What `path` names now, as DriveTarget's device and inode (a loop device's
// backing file's), opened for reading without waiting in `fd`; 0 or an errno.
int identifyTarget(const std::string& path, std::uint64_t& device, std::uint64_t& inode, Descriptor& fd);

// The sector transfers, as a seam: a drive is opened with these services or
// with a test's, which fail at a chosen sector. Each returns 0 or an errno.
struct SectorServices {
    int (*readAt)(int fd, void* data, std::size_t size, std::uint64_t offset);
    int (*writeAt)(int fd, const void* data, std::size_t size, std::uint64_t offset);
    int (*flush)(int fd);
};
extern const SectorServices systemSectorServices;

}  // namespace kavex::platform
