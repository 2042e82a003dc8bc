#include "pipeline/work_buffer.h"

#include <string>

#include "platform/platform.h"
#include "platform/stop.h"

namespace kavex {

namespace {
// Where the data starts in its pages: 64-byte aligned for the bulk engines'
// vector loads, but off the page boundary, since a buffer at the same offset
// in its pages as the page cache's makes the kernel's copies to and from it
// stall on 4K aliasing (measured: a third slower on all cores).
constexpr std::size_t offsetInPage = 17 * 64;
constexpr std::size_t slack = 4096;
}  // namespace

WorkBuffer::WorkBuffer(std::size_t size) : size_(size) {
    // Pages of their own, kept out of core dumps and swap: the buffer holds
    // plain text.
    base_ = static_cast<std::uint8_t*>(platform::allocateSecret(size + slack));
    if (base_ == nullptr) throw Stop::error(203, "allocate work buffer of " + std::to_string(size) + " bytes");
    data_ = base_ + offsetInPage;
}

WorkBuffer::~WorkBuffer() { platform::releaseSecret(base_, size_ + slack); }

}  // namespace kavex
