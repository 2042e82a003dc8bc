#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_window.h"
#include "platform/files.h"
#include "platform/machine.h"

namespace kavex::platform {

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

}  // namespace kavex::platform
