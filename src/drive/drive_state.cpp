#include "drive/drive_state.h"

#include <algorithm>
#include <cstring>

#include "file/work_buffer.h"

namespace kavex {

namespace {

// The bits of FAT entries 0 and 1 that every FAT driver writes and keeps:
// the media byte, then all ones, less the two flag bits of entry 1 that a
// volume not cleanly unmounted has cleared (FAT16, FAT32) and FAT32's
// reserved top nibbles.
struct FatStart {
    std::size_t bytes;
    std::uint8_t mask[8];
    std::uint8_t value[8];  // value[0] is the media byte, filled in
};

FatStart fatStartOf(int fatBits) {
    switch (fatBits) {
        case 12: return {3, {0xFF, 0xFF, 0xFF}, {0, 0xFF, 0xFF}};
        case 16: return {4, {0xFF, 0xFF, 0xFF, 0x3F}, {0, 0xFF, 0xFF, 0x3F}};
        default:
            return {8, {0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x03}, {0, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x03}};
    }
}


// A sector as it stands and as this run would decrypt it.
class SectorPair {
public:
    SectorPair(const Drive& drive, const CipherContext& cipher, const ChainBlock& start, std::uint64_t sector)
        : size_(drive.getSectorSize()), stored_(2 * size_), decrypted_(size_) {
        const bool first = sector <= 1;
        drive.readSectorsOrStop(first ? sector : sector - 1, first ? 1 : 2, stored_.data());
        // In CBC the chain is the cipher block before: the last one of the
        // sector below as the drive holds it, or the start value at sector 1.
        ChainBlock chain{start.value, start.cbc};
        if (!first) {
            std::memcpy(chain.value.data(), stored_.data() + size_ - 8, 8);
            std::memmove(stored_.data(), stored_.data() + size_, size_);
        }
        std::memcpy(decrypted_.data(), stored_.data(), size_);
        cipher.decrypt(decrypted_.data(), size_ / 8, chain);
    }
    const std::uint8_t* stored() const { return stored_.data(); }
    const std::uint8_t* decrypted() const { return decrypted_.data(); }
    std::size_t size() const { return size_; }

    // plain when `test` holds for the sector as it stands, encrypted when it
    // holds for the decrypted form, else neither.
    template <class Test>
    Seen seen(Test test) const {
        if (test(stored())) return Seen::plain;
        if (test(decrypted())) return Seen::encrypted;
        return Seen::neither;
    }

private:
    std::size_t size_;
    WorkBuffer stored_;
    WorkBuffer decrypted_;
};

}  // namespace

bool allZero(const std::uint8_t* data, std::size_t size) {
    return std::all_of(data, data + size, [](std::uint8_t b) { return b == 0; });
}

namespace {

const char* seenWord(Seen s) {
    switch (s) {
        case Seen::plain: return "plain";
        case Seen::encrypted: return "encrypted with this key, mode and start value";
        case Seen::neither: return "neither plain nor encrypted with this key, mode and start value";
    }
    return "";
}

}  // namespace

std::vector<Finding> examineDrive(const Drive& drive, const CipherContext& cipher, const ChainBlock& start,
                                  const std::function<bool(std::uint64_t)>& skip, std::size_t probes) {
    const FatGeometry& g = drive.geometry();
    std::vector<Finding> found;
    const auto look = [&](std::uint64_t sector) { return sector >= 1 && sector < g.totalSectors && !(skip && skip(sector)); };

    const FatStart fat = fatStartOf(g.fatBits);
    for (std::uint32_t copy = 0; copy < g.fats; ++copy) {
        const std::uint64_t sector = g.reservedSectors + copy * g.fatSectors;
        if (!look(sector)) continue;
        const SectorPair pair(drive, cipher, start, sector);
        found.push_back({sector, pair.seen([&](const std::uint8_t* p) {
                             for (std::size_t i = 0; i < fat.bytes; ++i)
                                 if ((p[i] & fat.mask[i]) != (i == 0 ? g.media : fat.value[i])) return false;
                             return true;
                         }),
                         "the start of FAT " + std::to_string(copy + 1)});
    }
    if (g.fsInfoSector != 0 && look(g.fsInfoSector)) {
        const SectorPair pair(drive, cipher, start, g.fsInfoSector);
        found.push_back({g.fsInfoSector, pair.seen([](const std::uint8_t* p) {
                             return std::memcmp(p, "RRaA", 4) == 0 && std::memcmp(p + 484, "rrAa", 4) == 0 &&
                                    p[508] == 0 && p[509] == 0 && p[510] == 0x55 && p[511] == 0xAA;
                         }),
                         "the FSInfo sector"});
    }
    if (g.backupBootSector != 0 && look(g.backupBootSector)) {
        WorkBuffer boot(g.bytesPerSector);
        drive.readSectorsOrStop(0, 1, boot.data());
        const SectorPair pair(drive, cipher, start, g.backupBootSector);
        found.push_back({g.backupBootSector, pair.seen([&](const std::uint8_t* p) {
                             return std::memcmp(p, boot.data(), g.bytesPerSector) == 0;
                         }),
                         "the backup boot sector"});
    }

    // Probes spread evenly over the data area, each in the middle of its share.
    const std::uint64_t first = g.firstDataSector;
    const std::uint64_t span = g.totalSectors > first ? g.totalSectors - first : 0;
    const std::uint64_t count = std::min<std::uint64_t>(probes, span);
    std::uint64_t previous = ~0ull;
    for (std::uint64_t j = 0; j < count; ++j) {
        const std::uint64_t sector = first + (2 * j + 1) * span / (2 * count);
        if (sector == previous || !look(sector)) continue;
        previous = sector;
        const SectorPair pair(drive, cipher, start, sector);
        if (allZero(pair.stored(), pair.size()))
            found.push_back({sector, Seen::plain, "an all-zero sector"});
        else if (allZero(pair.decrypted(), pair.size()))
            found.push_back({sector, Seen::encrypted, "a sector that decrypts to all zero"});
    }
    return found;
}

DriveVerdict judge(const std::vector<Finding>& findings) {
    DriveVerdict v;
    bool neither = false;
    for (const Finding& f : findings) {
        v.anyPlain = v.anyPlain || f.seen == Seen::plain;
        v.anyEncrypted = v.anyEncrypted || f.seen == Seen::encrypted;
        neither = neither || f.seen == Seen::neither;
    }
    using K = DriveVerdict::Kind;
    v.kind = v.anyPlain && v.anyEncrypted ? K::partly : neither ? K::unclear : v.anyEncrypted ? K::encrypted : K::plain;
    return v;
}

std::string describe(const std::vector<Finding>& findings, std::size_t most) {
    std::string text;
    for (const Seen kind : {Seen::encrypted, Seen::plain, Seen::neither}) {
        std::size_t shown = 0;
        std::size_t left = 0;
        for (const Finding& f : findings) {
            if (f.seen != kind) continue;
            if (shown == most) {
                ++left;
                continue;
            }
            ++shown;
            if (!text.empty()) text += "; ";
            text += f.what + " (sector " + std::to_string(f.sector) + ") is " + seenWord(kind);
        }
        if (left > 0) text += " (and " + std::to_string(left) + " more like it)";
    }
    return text;
}

std::optional<Finding> contradiction(const std::vector<Finding>& findings,
                                     const std::function<std::optional<bool>(std::uint64_t)>& encryptedAt) {
    for (const Finding& f : findings) {
        if (f.seen == Seen::neither) continue;
        const std::optional<bool> expected = encryptedAt(f.sector);
        if (expected && *expected != (f.seen == Seen::encrypted)) return f;
    }
    return std::nullopt;
}

}  // namespace kavex
