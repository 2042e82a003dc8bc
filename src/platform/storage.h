// Where durable files, a drive's record and private folders reach storage.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavex::platform {

// The calls by which durable files, a drive's record and the folders that
// hold them reach storage, as a seam: the system's, or a test's that keeps
// what was written apart from what was made durable and cuts the power.
// They run once per slot, flush or name, never per block. Each returns 0 or
// an errno.
struct StorageOps {
    int (*writeAt)(int fd, const void* data, std::size_t size, std::uint64_t offset);
    int (*flushData)(int fd);  // the data, and what is needed to read it back (fdatasync)
    int (*flush)(int fd);      // all of a file, or the names in a folder (fsync)
    int (*rename)(int fromFolder, const char* from, int toFolder, const char* to);
    int (*link)(int fd, int folder, const char* name);  // the open file `fd` under a name too
};
extern const StorageOps systemStorage;

// Flushes a file's data (and what is needed to read it back) to storage.
int flushData(int fd);

// Makes the names in `folder` reach storage; a file system that cannot sync
// a folder (EINVAL) has nothing more to give. `unreadableIsFine`: a folder
// this process may not open for reading (write and search permission
// suffice to create in it) has no descriptor to sync it by, and that is no
// failure.
int syncFolder(int folder, const StorageOps& storage, bool unreadableIsFine);

}  // namespace kavex::platform
