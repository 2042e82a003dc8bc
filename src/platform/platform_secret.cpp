#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/machine.h"
#include "platform/secret_memory.h"
#include "platform/stop.h"

namespace kavex::platform {

void wipe(void* data, std::size_t size) { ::explicit_bzero(data, size); }

__attribute__((noinline)) void wipeDeadStack() {
    // Deeper than the way of any key text: the command line, a key file, the prompt.
    constexpr std::size_t depth = 64 * 1024;
    unsigned char area[depth];
    wipe(area, depth);
    // The compiler must not take the array away as unused.
    asm volatile("" : : "r"(area) : "memory");
}

void keepSecretsFromDumps() { (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

namespace {
std::size_t pagesOf(std::size_t size) { return (size + pageSize() - 1) / pageSize() * pageSize(); }
}  // namespace

void* allocateSecret(std::size_t size) {
    const std::size_t bytes = pagesOf(size == 0 ? 1 : size);
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return nullptr;
    (void)::madvise(data, bytes, MADV_DONTDUMP);
    (void)::mlock(data, bytes);  // refused beyond the locked-memory limit: the dump advice still holds
    return data;
}

void releaseSecret(void* data, std::size_t size) {
    if (data == nullptr) return;
    const std::size_t bytes = pagesOf(size == 0 ? 1 : size);
    wipe(data, bytes);
    (void)::munlock(data, bytes);
    (void)::munmap(data, bytes);
}

namespace {
// Where the data starts in its pages: 64-byte aligned for the bulk engines'
// vector loads, but off the page boundary, since a buffer at the same offset
// in its pages as the page cache's makes the kernel's copies to and from it
// stall on 4K aliasing (measured: a third slower on all cores).
constexpr std::size_t offsetInPage = 17 * 64;
constexpr std::size_t slack = 4096;
}  // namespace

WorkBuffer::WorkBuffer(std::size_t size) : size_(size) {
    base_ = static_cast<std::uint8_t*>(allocateSecret(size + slack));
    if (base_ == nullptr) throw Stop::error(203, "allocate work buffer of " + std::to_string(size) + " bytes");
    data_ = base_ + offsetInPage;
}

WorkBuffer::~WorkBuffer() { releaseSecret(base_, size_ + slack); }

}  // namespace kavex::platform
