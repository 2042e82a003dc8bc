// The drive record's parse, under a fixed key. Each input is read twice:
// as a whole record file, as it stands, of the volume its header names;
// and as the fields of a file made from it, whose marks, version, volume
// and key check are put in place and whose slots are whole, so that the
// slots' counts and bodies are reached instead of a mismatched mark.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cipher/context.h"
#include "drive/drive.h"
#include "drive/drive_record.h"
#include "platform/bytes.h"

namespace {

// Where the record's fields lie (drive_record.cpp), the file header's and
// a slot's.
constexpr std::size_t fileHeaderBytes = 4096;
constexpr std::size_t fileVolumeAt = 12;   // after the mark (8) and the version (4)
constexpr std::size_t fileRegionAt = 32;   // after the volume (8 + 8 + 4)
constexpr std::size_t slotHeaderBytes = 256;
constexpr std::size_t slotVolumeAt = 16;   // after the mark and the sequence number
constexpr std::size_t slotRegionAt = 36;
constexpr std::size_t slotCheckAt = 46;    // after the direction and the mode
constexpr std::uint32_t version = 3;
constexpr std::uint64_t maxRegionBytes = std::uint64_t{1} << 30;

const kavex::CipherContext& cipher() {
    static const kavex::CipherContext context(kavex::KeyBlock{'F', 'u', 'z', 'z', 'K', 'e', 'y', '!'},
                                              kavex::fastestEngine());
    return context;
}

void parse(const std::vector<std::uint8_t>& file, const kavex::DriveIdentity& volume) {
    const kavex::RecordKey key(cipher(), kavex::ChainBlock{kavex::Block{}, true}, volume);
    kavex::DriveRecord::Loaded loaded;
    const kavex::DriveRecord::Found found = kavex::parseRecordFile(file.data(), file.size(), volume, key, loaded);
    // What the run relies on for a header it takes: regions no larger than
    // any run makes; and for a slot, its digests within the slot.
    const unsigned __int128 regionBytes =
        static_cast<unsigned __int128>(loaded.place.regionSectors) * volume.sectorSize;
    if (regionBytes > maxRegionBytes) __builtin_trap();
    if (found == kavex::DriveRecord::Found::unusable) return;
    if (loaded.place.regionSectors == 0) __builtin_trap();
    const std::uint64_t slot = kavex::recordSlotBytes(loaded.place.regionSectors, volume.sectorSize);
    if (loaded.state.sums.size() + loaded.state.directories.size() > (slot - slotHeaderBytes) / 8) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < fileRegionAt + 8) return 0;
    kavex::DriveIdentity volume;
    volume.sectorZeroDigest = kavex::platform::load64(data + fileVolumeAt);
    volume.totalSectors = kavex::platform::load64(data + fileVolumeAt + 8);
    // Sector sizes as a drive has them.
    volume.sectorSize = 512u << (data[fileVolumeAt + 16] & 3);

    std::vector<std::uint8_t> file(data, data + size);
    kavex::platform::store32(file.data() + fileVolumeAt + 16, volume.sectorSize);
    parse(file, volume);

    // The made file: the input's bytes from its start into the file header,
    // the two slots' headers and then their bodies, as far as they go;
    // regions small enough for whole slots of a few dozen KiB.
    const std::uint64_t regionSectors = 1 + kavex::platform::load64(data + fileRegionAt) % 64;
    const std::uint64_t slotBytes = kavex::recordSlotBytes(regionSectors, volume.sectorSize);
    file.assign(fileHeaderBytes + 2 * slotBytes, 0);
    std::size_t from = 0;
    const auto fill = [&](std::size_t at, std::size_t n) {
        const std::size_t take = std::min(n, size - from);
        std::memcpy(file.data() + at, data + from, take);
        from += take;
    };
    fill(0, 64);
    std::memcpy(file.data(), "KAVEXREC", 8);
    kavex::platform::store32(file.data() + 8, version);
    kavex::platform::store32(file.data() + fileVolumeAt + 16, volume.sectorSize);
    kavex::platform::store64(file.data() + fileRegionAt, regionSectors);
    const kavex::RecordKey key(cipher(), kavex::ChainBlock{kavex::Block{}, true}, volume);
    for (std::size_t k = 0; k < 2; ++k) {
        std::uint8_t* slot = file.data() + fileHeaderBytes + k * slotBytes;
        fill(fileHeaderBytes + k * slotBytes, slotHeaderBytes);
        std::memcpy(slot, "KAVEXSLT", 8);
        std::memcpy(slot + slotVolumeAt, file.data() + fileVolumeAt, 20);
        kavex::platform::store64(slot + slotRegionAt, regionSectors);
        std::memcpy(slot + slotCheckAt, key.check().data(), 8);
    }
    for (std::size_t k = 0; k < 2 && from < size; ++k)
        fill(fileHeaderBytes + k * slotBytes + slotHeaderBytes, slotBytes - slotHeaderBytes);
    parse(file, volume);
    return 0;
}
