#include "run/work_buffer.h"

#include <cstdlib>

#include "run/run_stop.h"

namespace kavex {

std::uint8_t* takeWorkBuffer() {
    // 64-byte alignment lets the bulk engines use aligned vector loads.
    void* buffer = std::aligned_alloc(64, workBufferSize);
    if (buffer == nullptr) runtimeStop(203, "allocate work buffer of 64000 bytes");
    return static_cast<std::uint8_t*>(buffer);
}

void releaseWorkBuffer(std::uint8_t* buffer) { std::free(buffer); }

}  // namespace kavex
