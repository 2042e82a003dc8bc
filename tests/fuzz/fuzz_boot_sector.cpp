// The FAT boot sector check: the sector's bytes and the size of the target
// they claim to describe; and a run's seal on it, which must give back the
// sector it was put on.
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
        std::uint8_t sealed[512];
        std::memcpy(sealed, data, sizeof sealed);
        kavex::DriveSeal seal;
        kavex::putSeal(sealed, seal);
        kavex::DriveSeal read;
        std::uint8_t original[512];
        if (!kavex::readSeal(sealed, read, original)) __builtin_trap();
        const std::size_t cover = read.coverFilled ? sizeof original : kavex::sealAt;
        if (std::memcmp(original, data, cover) != 0 || read.originalDigest != seal.originalDigest ||
            kavex::bootDigest(sealed) != kavex::bootDigest(data))
            __builtin_trap();
    }
    if (size >= 512) {
        kavex::DriveSeal seal;
        std::uint8_t original[512];
        (void)kavex::readSeal(data, seal, original);
    }
    return 0;
}
