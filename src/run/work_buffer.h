// The drivers' one data buffer: 8000 blocks, or 125 sectors of 512 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavex {

inline constexpr std::size_t workBufferSize = 64000;

// Runtime stop 203 when the memory cannot be had.
std::uint8_t* takeWorkBuffer();
void releaseWorkBuffer(std::uint8_t* buffer);

}  // namespace kavex
