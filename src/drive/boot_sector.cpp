#include "drive/boot_sector.h"

#include <cstring>

#include "drive/digest.h"
#include "platform/bytes.h"

namespace kavex {

namespace {
using platform::load16;
using platform::load32;
using platform::load64;
using platform::store64;
bool powerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
}  // namespace

std::string readFatGeometry(const std::uint8_t* sector, std::size_t size, std::uint64_t targetBytes,
                            FatGeometry& geometry) {
    if (size < 512) return "the boot sector is too short";
    const std::uint32_t bytesPerSector = load16(sector + 11);
    const std::uint32_t sectorsPerCluster = sector[13];
    const std::uint32_t reserved = load16(sector + 14);
    const std::uint32_t fats = sector[16];
    const std::uint32_t rootEntries = load16(sector + 17);
    std::uint64_t total = load16(sector + 19);
    if (total == 0) total = load32(sector + 32);
    const std::uint32_t media = sector[21];
    const std::uint32_t fatSize16 = load16(sector + 22);
    std::uint64_t fatSize = fatSize16;
    if (fatSize == 0) fatSize = load32(sector + 36);

    if (!powerOfTwo(bytesPerSector) || bytesPerSector < 512 || bytesPerSector > 4096)
        return "bytes per sector is not a power of two from 512 to 4096";
    if (!powerOfTwo(sectorsPerCluster)) return "sectors per cluster is not a power of two";
    if (reserved == 0) return "no reserved sectors";
    if (fats == 0) return "no file allocation table";
    if (fats > 4) return "more than four file allocation tables";
    if (media != 0xF0 && media < 0xF8) return "the media byte is not F0h or F8h-FFh";
    if (fatSize == 0) return "the file allocation table has no size";
    // A FAT32 volume (no 16-bit FAT size) keeps its 16-bit size fields at 0.
    if (fatSize16 == 0 && (load16(sector + 19) != 0 || rootEntries != 0))
        return "a FAT32 volume with 16-bit size fields set";
    if (total == 0) return "the volume has no sectors";
    if (total * bytesPerSector > targetBytes) return "the volume is larger than its drive";
    const std::uint64_t rootSectors = (rootEntries * 32ull + bytesPerSector - 1) / bytesPerSector;
    const std::uint64_t firstData = reserved + fats * fatSize + rootSectors;
    if (firstData >= total) return "the volume has no data area";

    const std::uint64_t clusters = (total - firstData) / sectorsPerCluster;
    // A FAT driver mounts no volume without a cluster; a run over one would
    // rewrite its FAT and root area alone.
    if (clusters == 0) return "the volume has no data clusters";

    geometry.bytesPerSector = bytesPerSector;
    geometry.sectorsPerCluster = sectorsPerCluster;
    geometry.firstDataSector = firstData;
    geometry.dataSectors = clusters * sectorsPerCluster;
    geometry.totalSectors = firstData + geometry.dataSectors;
    geometry.reservedSectors = reserved;
    geometry.fats = fats;
    geometry.fatSectors = fatSize;
    // The driver's rule: no 16-bit FAT size means FAT32; otherwise the
    // cluster count tells FAT12 from FAT16.
    geometry.fatBits = fatSize16 == 0 ? 32 : clusters > 4084 ? 16 : 12;
    geometry.media = static_cast<std::uint8_t>(media);
    geometry.fsInfoSector = 0;
    geometry.backupBootSector = 0;
    geometry.clusters = clusters;
    geometry.rootSectors = rootSectors;
    geometry.rootCluster = geometry.fatBits == 32 ? load32(sector + 44) : 0;
    if (geometry.fatBits == 32) {
        const auto inReserved = [&](std::uint32_t s) { return s != 0 && s != 0xFFFF && s < reserved ? s : 0u; };
        geometry.fsInfoSector = inReserved(load16(sector + 48));
        geometry.backupBootSector = inReserved(load16(sector + 50));
        if (geometry.backupBootSector == geometry.fsInfoSector) geometry.backupBootSector = 0;
    }
    return {};
}

bool readPartitionTable(const std::uint8_t* sector, PartitionEntry entries[4]) {
    if (sector[510] != 0x55 || sector[511] != 0xAA) return false;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* e = sector + 446 + 16 * i;
        // The boot flag is 00h or 80h in a table; other values mean this is
        // a boot sector's code, not a table.
        if (e[0] != 0x00 && e[0] != 0x80) return false;
        entries[i].type = e[4];
        entries[i].start = std::uint64_t{load32(e + 8)} * 512;
        entries[i].size = std::uint64_t{load32(e + 12)} * 512;
    }
    return true;
}

std::string partitionHint(const std::uint8_t* sector, std::uint64_t targetBytes) {
    PartitionEntry entries[4];
    if (!readPartitionTable(sector, entries)) return {};
    std::string hint;
    for (int i = 0; i < 4; ++i) {
        const PartitionEntry& e = entries[i];
        const char* kind = nullptr;
        switch (e.type) {
            case 0x01: kind = "FAT12"; break;
            case 0x04: case 0x06: case 0x0E: kind = "FAT16"; break;
            case 0x0B: case 0x0C: kind = "FAT32"; break;
            default: break;
        }
        if (kind == nullptr || e.size == 0 || e.start == 0 || e.start + e.size > targetBytes) continue;
        if (!hint.empty()) hint += "; ";
        // An entry at sector 2048 with 16384 sectors gives offset=1048576 and 8192 KiB; a part of
        // a KiB counts as a whole one.
        hint += "partition=" + std::to_string(i + 1) + " or offset=" + std::to_string(e.start) + " (" + kind + ", " +
                std::to_string((e.size + 1023) / 1024) + " KiB)";
    }
    return hint;
}

namespace {
constexpr char sealMagic[8] = {'K', 'A', 'V', 'E', 'X', 'R', 'U', 'N'};
constexpr std::uint8_t sealVersion = 1;
}  // namespace

void putSeal(std::uint8_t* sector, DriveSeal& seal) {
    std::uint8_t* f = sector + sealAt;
    seal.originalDigest = digest64(sector, 512);
    seal.coverFilled = true;
    seal.fill = f[0];
    for (std::size_t i = 1; i < sealBytes; ++i) seal.coverFilled = seal.coverFilled && f[i] == f[0];
    std::memcpy(seal.replaced, sector + 11, 3);
    // Not 0: with no sector size at all mtools takes the volume for one
    // without a BPB and guesses its geometry from the FAT's media byte.
    sector[11] = 0xFF;
    sector[12] = 0xFF;
    sector[13] = 0;
    std::memset(f, 0, sealBytes);
    std::memcpy(f, sealMagic, 8);
    f[8] = sealVersion;
    f[9] = static_cast<std::uint8_t>(seal.recorded);
    f[10] = seal.cbc ? 1 : 0;
    f[11] = static_cast<std::uint8_t>(seal.running);
    f[12] = seal.coverFilled ? 1 : 0;
    f[13] = seal.fill;
    std::memcpy(f + 14, seal.replaced, 3);
    store64(f + 24, seal.lo);
    store64(f + 32, seal.hi);
    store64(f + 40, seal.regionSectors);
    store64(f + 48, seal.originalDigest);
    store64(f + 56, digest64(f, 56));
}

bool readSeal(const std::uint8_t* sector, DriveSeal& seal, std::uint8_t* original) {
    const std::uint8_t* f = sector + sealAt;
    const auto direction = [](std::uint8_t c) { return c == 'e' || c == 'd'; };
    if (std::memcmp(f, sealMagic, 8) != 0 || f[8] != sealVersion || load64(f + 56) != digest64(f, 56) ||
        !direction(f[9]) || !direction(f[11]) || f[10] > 1 || f[12] > 1 || load16(sector + 11) != 0xFFFF ||
        sector[13] != 0)
        return false;
    seal.recorded = static_cast<char>(f[9]);
    seal.cbc = f[10] == 1;
    seal.running = static_cast<char>(f[11]);
    seal.coverFilled = f[12] == 1;
    seal.fill = f[13];
    std::memcpy(seal.replaced, f + 14, 3);
    seal.lo = load64(f + 24);
    seal.hi = load64(f + 32);
    seal.regionSectors = load64(f + 40);
    seal.originalDigest = load64(f + 48);
    std::memcpy(original, sector, 512);
    std::memcpy(original + 11, seal.replaced, 3);
    if (seal.coverFilled) std::memset(original + sealAt, seal.fill, sealBytes);
    return true;
}

std::uint64_t bootDigest(const std::uint8_t* sector) {
    DriveSeal seal;
    std::uint8_t original[512];
    return readSeal(sector, seal, original) ? seal.originalDigest : digest64(sector, 512);
}

std::uint64_t sizeInMB(std::uint64_t dataSectors, std::uint32_t bytesPerSector) {
    if (bytesPerSector == 0) return 0;
    const std::uint64_t sectorsPerMB = 1048576 / bytesPerSector;
    const std::uint64_t q = dataSectors / sectorsPerMB;
    // With 512-byte sectors a MB is 2048 sectors: 3071 sectors give 1, while 3072 leave a
    // remainder of 1024 and give 2.
    return dataSectors % sectorsPerMB >= sectorsPerMB / 2 ? q + 1 : q;
}

}  // namespace kavex
