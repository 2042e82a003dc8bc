// A regular file written through shared mappings, and the writeback of
// what was written to storage.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavex::platform {

// A range of a regular file mapped shared for writing. Its pages are made
// present (MADV_POPULATE_WRITE) before they are written, so that a store
// never faults: a full or failing file system fails prepare() (EFAULT) where
// a store into a plain mapping would raise SIGBUS. Several threads may prepare,
// write and release ranges of one window at once. Unmapped when it goes;
// what was stored is in the file.
class FileWindow {
public:
    FileWindow() = default;
    ~FileWindow();
    FileWindow(const FileWindow&) = delete;
    FileWindow& operator=(const FileWindow&) = delete;
    // Maps `size` bytes of the file from `offset` (a multiple of the page
    // size; the file may end before). 0 or an errno.
    int open(int fd, std::uint64_t offset, std::size_t size);
    // The address of a file offset inside the window.
    std::uint8_t* at(std::uint64_t offset) const { return base_ + (offset - offset_); }
    // Makes the pages of a range present for writing; the file must reach
    // its end. 0 or an errno.
    int prepare(std::uint64_t offset, std::size_t size) const;
    // Gives back the pages wholly inside a written range: they stay in the
    // file, no longer in this process's memory.
    void release(std::uint64_t offset, std::size_t size) const;

private:
    std::uint8_t* base_ = nullptr;
    std::uint64_t offset_ = 0;
    std::size_t length_ = 0;
};
// Whether `fd`, an empty regular file opened for reading and writing, takes
// file windows (a file system with shared writable mappings, a kernel with
// MADV_POPULATE_WRITE). It is left empty.
bool takesFileWindows(int fd);
// Whether `fd` lies on a file system held in memory (tmpfs, ramfs), where
// pages written through a mapping cost no more than written by write(). On
// a block file system (ext4, xfs, btrfs) each page made present through a
// mapping reads its hole and prepares its blocks one by one, and a run of
// many writers into one mapping is slower than one writer's write().
bool inMemoryFileSystem(int fd);
// Starts the writing of a file's dirty pages in [offset, offset + size) to
// storage, without waiting for it (sync_file_range): a run that writes
// ahead of the disk keeps it busy instead of leaving all of it to the flush
// at the end. Durability still comes from that flush alone.
void startWriteback(int fd, std::uint64_t offset, std::uint64_t size);
// Whether starting the writeback in steps as a run goes pays on `fd`'s file
// system. Measured, 1 GiB: on ext4 and xfs a run takes a third less time
// with it; on btrfs a file run takes a quarter more (its writeback is then
// done by the writer itself, on the run's path); memory file systems have
// none to start.
bool writebackStepsPay(int fd);

}  // namespace kavex::platform
