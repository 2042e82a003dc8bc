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

// The seal a drive run puts on sector 0 while the volume is partly
// transformed. Bytes per sector (bytes 11-12) becomes FFFFh, no power of
// two, and sectors per cluster (byte 13) 0: mtools, the FUSE FAT driver
// and the Linux FAT driver each check both before they read anything else
// and refuse the volume, so nothing mounts or writes it between two runs. The seal's own fields take
// the last 64 bytes before the signature, boot code that no geometry field
// reaches; they keep the three replaced bytes, a digest of sector 0 as it
// was, and how far the run had come when it sealed the volume, so the seal
// still tells what was going on when the run's record is lost.
constexpr std::size_t sealAt = 446;
constexpr std::size_t sealBytes = 64;

struct DriveSeal {
    char recorded = 'e';  // 'e' or 'd': the run that transformed [lo, hi)
    char running = 'e';   // the run that put this seal on
    bool cbc = false;
    std::uint64_t lo = 1;
    std::uint64_t hi = 1;
    std::uint64_t regionSectors = 0;
    std::uint64_t originalDigest = 0;  // digest64 of the first 512 bytes as they were
    // Whether the 64 bytes under the seal were all one value (`fill`):
    // then the seal alone gives sector 0 back; otherwise its record does.
    bool coverFilled = false;
    std::uint8_t fill = 0;
    std::uint8_t replaced[3] = {};  // bytes 11-13 as they were
};

// Puts the seal on the first 512 bytes of `sector` (as they were before the
// run: `seal` gets their digest, the fill and the replaced bytes).
void putSeal(std::uint8_t* sector, DriveSeal& seal);

// Whether the first 512 bytes of `sector` carry a seal. When they do, `seal`
// gets it and `original` (512 bytes) sector 0 as it was, the 64 bytes under
// the seal included where the seal can tell them (coverFilled).
bool readSeal(const std::uint8_t* sector, DriveSeal& seal, std::uint8_t* original);

// What names a volume by its sector 0 (512 bytes): the digest of sector 0
// as it was before a run sealed it.
std::uint64_t bootDigest(const std::uint8_t* sector);

// The data area in MB, halves rounded up.
std::uint64_t sizeInMB(std::uint64_t dataSectors, std::uint32_t bytesPerSector);

}  // namespace kavex
