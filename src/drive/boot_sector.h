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
    std::uint64_t clusters = 0;          // whole data clusters, numbered from 2
    std::uint64_t rootSectors = 0;       // FAT12/16: the fixed root directory, just before the data area
    std::uint32_t rootCluster = 0;       // FAT32: the root directory's first cluster
};

// Reads the geometry from `sector` (at least 512 bytes) of a target of
// `targetBytes` bytes. Returns "" or what is wrong with the sector.
std::string readFatGeometry(const std::uint8_t* sector, std::size_t size, std::uint64_t targetBytes,
                            FatGeometry& geometry);

// An MBR primary partition (number 1-4) of a whole-disk image, in bytes.
struct PartitionEntry {
    std::uint8_t type = 0;  // 0: an empty entry
    std::uint64_t start = 0;
    std::uint64_t size = 0;
};

// Whether `sector` (512 bytes) is a partition table; `entries` gets its four
// primary entries.
bool readPartitionTable(const std::uint8_t* sector, PartitionEntry entries[4]);

// For a sector 0 that holds no FAT volume: when it is a partition table with
// FAT partitions inside a target of `targetBytes`, the drive-line options
// that reach each ("partition=1 or offset=1048576 (FAT16, 8 MiB)"), else "".
std::string partitionHint(const std::uint8_t* sector, std::uint64_t targetBytes);

// The data area in MB, halves rounded up.
std::uint64_t sizeInMB(std::uint64_t dataSectors, std::uint32_t bytesPerSector);

}  // namespace kavex
