// The FAT boot sector (sector 0) as the source of a drive's geometry. A
// sector is accepted only when it passes the checks the Linux FAT driver
// makes; the sectors behind the last whole cluster are outside the drive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavex {

struct FatGeometry {
    std::uint32_t bytesPerSector = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint64_t firstDataSector = 0;
    std::uint64_t dataSectors = 0;   // sectors per cluster x whole clusters
    std::uint64_t totalSectors = 0;  // first data sector + data sectors
    // Where the volume keeps plain text a drive check can recognise.
    std::uint32_t reservedSectors = 0;
    std::uint32_t fats = 0;
    std::uint64_t fatSectors = 0;  // of one FAT copy
    int fatBits = 0;               // 12, 16 or 32, as the Linux FAT driver decides
    std::uint8_t media = 0;
    std::uint32_t fsInfoSector = 0;      // FAT32: 0 when there is none
    std::uint32_t backupBootSector = 0;  // FAT32: 0 when there is none
};

// Reads the geometry from `sector` (at least 512 bytes) of a target of
// `targetBytes` bytes. Returns "" or what is wrong with the sector.
std::string readFatGeometry(const std::uint8_t* sector, std::size_t size, std::uint64_t targetBytes,
                            FatGeometry& geometry);

// The data area in MB, halves rounded up.
std::uint64_t sizeInMB(std::uint64_t dataSectors, std::uint32_t bytesPerSector);

}  // namespace kavex
