/*
 * Wraps system calls so that they return 0 or an errno value, and gathers them in a table through
 * which callers reach storage. Folder syncing flushes through the table it is given.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/descriptor.h"
#include "platform/files.h"
#include "platform/storage.h"

namespace kavex::platform {

namespace {

int writeAtStorage(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    return writeAt(fd, data, size, offset);
}
int flushAll(int fd) { return ::fsync(fd) != 0 ? errno : 0; }
int renameIn(int fromFolder, const char* from, int toFolder, const char* to) {
    return ::renameat(fromFolder, from, toFolder, to) != 0 ? errno : 0;
}
int linkOpenFile(int fd, int folder, const char* name) {
    // Following this link names the open file itself, even one that has no name yet. An existing
    // target fails with EEXIST and is not replaced.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), folder, name, AT_SYMLINK_FOLLOW) != 0 ? errno : 0;
}

}  // namespace

int flushData(int fd) { return ::fdatasync(fd) != 0 ? errno : 0; }

const StorageOps systemStorage = {writeAtStorage, flushData, flushAll, renameIn, linkOpenFile};

int syncFolder(int folder, const StorageOps& storage, bool unreadableIsFine) {
    // Opened anew because an O_PATH descriptor, as a folder walk may hold, cannot be flushed.
    const Descriptor dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return unreadableIsFine ? 0 : errno;
    const int err = storage.flush(dir.get());
    // EINVAL means the file system cannot sync a folder, which counts as done.
    return err != EINVAL ? err : 0;
}

}  // namespace kavex::platform
