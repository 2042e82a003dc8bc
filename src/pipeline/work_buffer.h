// The drivers' data buffer: 64000 bytes are 8000 blocks, or 125 sectors of
// 512 bytes. Taken when a driver starts, released when it ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavex {

inline constexpr std::size_t workBufferSize = 64000;

class WorkBuffer {
public:
    // Runtime stop 203 when the memory cannot be had.
    explicit WorkBuffer(std::size_t size = workBufferSize);
    ~WorkBuffer();
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* base_;  // the pages, from allocateSecret
    std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace kavex
