// The container header check: any bytes, any claimed container size.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "file/container.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t containerSize = size;
    if (size >= 8) std::memcpy(&containerSize, data + size - 8, 8);  // a size the file system might report
    if (containerSize < size) containerSize = size;
    const kavex::HeaderCheck check = kavex::checkContainerHeader(data, size < 10 ? size : 10, containerSize);
    if (check == kavex::HeaderCheck::valid) (void)kavex::restoredLength(containerSize, data[9]);
    return 0;
}
