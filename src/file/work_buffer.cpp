#include "file/work_buffer.h"

#include <string>

#include "platform/platform.h"
#include "platform/stop.h"

namespace kavex {

WorkBuffer::WorkBuffer(std::size_t size) : size_(size) {
    // Pages of their own (aligned for the bulk engines' vector loads), kept
    // out of core dumps and swap: the buffer holds plain text.
    data_ = static_cast<std::uint8_t*>(platform::allocateSecret(size));
    if (data_ == nullptr) throw Stop::error(203, "allocate work buffer of " + std::to_string(size) + " bytes");
}

WorkBuffer::~WorkBuffer() { platform::releaseSecret(data_, size_); }

}  // namespace kavex
