// The mtools configuration reader: any text, the letter from its first byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "drive/drive_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)kavex::findDriveLine(text, static_cast<char>(data[0]));
    return 0;
}
