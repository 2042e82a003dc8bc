// The FAT boot sector check: the sector's bytes and the size of the target
// they claim to describe.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "drive/boot_sector.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t targetBytes = ~std::uint64_t{0};
    if (size > 512 + 8) std::memcpy(&targetBytes, data + 512, 8);
    kavex::FatGeometry geometry;
    if (kavex::readFatGeometry(data, size, targetBytes, geometry).empty()) {
        // What the drivers rely on for an accepted sector.
        if (geometry.totalSectors * geometry.bytesPerSector > targetBytes || geometry.bytesPerSector % 8 != 0 ||
            geometry.totalSectors <= geometry.firstDataSector || geometry.dataSectors == 0)
            __builtin_trap();
        (void)kavex::sizeInMB(geometry.dataSectors, geometry.bytesPerSector);
    }
    return 0;
}
