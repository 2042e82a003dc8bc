// The floor of a run on tmpfs: the source copied into a new file the way the
// tool writes there, without the cipher. Eight threads each read their own
// 512 KiB chunks, make the destination's pages present through windows of
// their own (128 MiB each, mapped as they reach them), copy into them and
// let them go. What is left of a run's time above this is the tool's own.
//
//   copy_floor SOURCE DESTINATION
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t chunkBytes = std::size_t{512} << 10;
constexpr unsigned threads = 8;
constexpr std::size_t windowBytes = std::size_t{128} << 20;

int fail(const char* what) {
    std::fprintf(stderr, "copy_floor: %s: %s\n", what, std::strerror(errno));
    return 1;
}

bool readAt(int fd, char* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t got = ::pread(fd, data, size, offset);
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: copy_floor SOURCE DESTINATION\n");
        return 2;
    }
    const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(argv[1]);
    struct stat status {};
    if (::fstat(in, &status) != 0) return fail(argv[1]);
    const auto size = static_cast<std::size_t>(status.st_size);
    const int out = ::open(argv[2], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return fail(argv[2]);
    if (size == 0) return ::close(out) == 0 ? 0 : fail(argv[2]);
    if (::ftruncate(out, static_cast<off_t>(size)) != 0) return fail(argv[2]);

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            std::vector<char> buffer(chunkBytes);
            char* window = nullptr;
            std::size_t windowAt = 0;
            const auto stop = [&] {
                if (window != nullptr) ::munmap(window, windowBytes);
            };
            for (;;) {
                const std::size_t offset = next.fetch_add(1) * chunkBytes;
                if (offset >= size) return stop();
                const std::size_t n = std::min(chunkBytes, size - offset);
                // Chunks never cross a window: both sizes are powers of two.
                if (window == nullptr || offset / windowBytes != windowAt / windowBytes) {
                    stop();
                    windowAt = offset / windowBytes * windowBytes;
                    void* mapped = ::mmap(nullptr, windowBytes, PROT_READ | PROT_WRITE, MAP_SHARED, out,
                                          static_cast<off_t>(windowAt));
                    window = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
                }
                char* const at = window == nullptr ? nullptr : window + (offset - windowAt);
                if (at == nullptr || !readAt(in, buffer.data(), n, static_cast<off_t>(offset)) ||
                    ::madvise(at, n, MADV_POPULATE_WRITE) != 0) {
                    failed = true;
                    return stop();
                }
                std::memcpy(at, buffer.data(), n);
                // The pages stay in the file; only this mapping lets them go.
                const std::size_t whole = n / 4096 * 4096;
                if (whole > 0) ::madvise(at, whole, MADV_DONTNEED);
            }
        });
    for (auto& worker : workers) worker.join();
    if (failed) return fail("copy");
    if (::close(out) != 0) return fail(argv[2]);
    return 0;
}
