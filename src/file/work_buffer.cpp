#include "file/work_buffer.h"

#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "platform/stop.h"

namespace kavex {

WorkBuffer::WorkBuffer(std::size_t size) : size_(size) {
    // 64-byte alignment lets the bulk engines use aligned vector loads; the
    // size is rounded up to it as aligned_alloc asks.
    data_ = static_cast<std::uint8_t*>(std::aligned_alloc(64, (size + 63) / 64 * 64));
    if (data_ == nullptr) throw Stop::error(203, "allocate work buffer of " + std::to_string(size) + " bytes");
}

WorkBuffer::~WorkBuffer() {
    // The buffer held plain text.
    platform::wipe(data_, size_);
    std::free(data_);
}

}  // namespace kavex
