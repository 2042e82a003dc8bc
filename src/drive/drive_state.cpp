#include "drive/drive_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "platform/bytes.h"
#include "platform/secret_memory.h"

namespace kavex {

using platform::WorkBuffer;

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

const char* seenWord(Seen s) {
    switch (s) {
        case Seen::plain: return "plain";
        case Seen::encrypted: return "encrypted with this key, mode and start value";
        case Seen::neither: return "neither plain nor encrypted with this key, mode and start value";
    }
    return "";
}

using platform::load16;
using platform::load32;

// The value of FAT entry `e` in a FAT whose bytes from `base` are at `p`.
std::uint32_t fatEntry(const std::uint8_t* p, std::uint64_t base, std::uint64_t e, int bits) {
    switch (bits) {
        case 12: {
            const std::uint64_t at = e * 3 / 2 - base;
            const std::uint32_t pair = load16(p + at);
            return (e & 1) != 0 ? pair >> 4 : pair & 0x0FFF;
        }
        case 16: return load16(p + (e * 2 - base));
        default: return load32(p + (e * 4 - base));
    }
}

constexpr const char* shortNameForbidden = "\"*+,./:;<=>?[\\]|";

bool shortNameShape(const std::uint8_t* e) {
    if (std::memcmp(e, ".          ", 11) == 0 || std::memcmp(e, "..         ", 11) == 0) return (e[11] & 0x10) != 0;
    if (e[0] == ' ') return false;
    for (int i = 0; i < 11; ++i) {
        const std::uint8_t c = e[i];
        if (i == 0 && c == 0x05) continue;  // a name whose first byte is E5h
        if (c < 0x20 || c == 0x7F || std::strchr(shortNameForbidden, c) != nullptr) return false;
    }
    return true;
}

}  // namespace

bool allZero(const std::uint8_t* data, std::size_t size) {
    return std::all_of(data, data + size, [](std::uint8_t b) { return b == 0; });
}

ShapeTest fatSectorShape(const std::uint8_t* sector, const FatGeometry& g, std::uint64_t index) {
    const std::uint64_t bytes = g.bytesPerSector;
    const std::uint64_t begin = index * bytes;
    const std::uint64_t end = begin + bytes;
    // Entries wholly inside the sector, from 2 to the last cluster's.
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // one past
    switch (g.fatBits) {
        case 12:
            first = (2 * begin + 2) / 3;
            last = (2 * (end - 1)) / 3;  // entry e ends at byte 3e/2 + 1
            break;
        case 16: first = begin / 2, last = end / 2; break;
        default: first = begin / 4, last = end / 4; break;
    }
    first = std::max<std::uint64_t>(first, 2);
    last = std::min<std::uint64_t>(last, g.clusters + 2);
    if (first >= last) return ShapeTest::tooWeak;
    // Free, a cluster of the volume, or one of the nine bad and end marks.
    const int bits = g.fatBits == 32 ? 32 : g.fatBits;
    const double valid = static_cast<double>(g.clusters + 10);
    const double chance = static_cast<double>(last - first) * std::log2(valid / std::ldexp(1.0, bits));
    if (chance > -64.0) return ShapeTest::tooWeak;
    const std::uint32_t top = g.fatBits == 12 ? 0xFFF : g.fatBits == 16 ? 0xFFFF : 0x0FFFFFFF;
    for (std::uint64_t e = first; e < last; ++e) {
        const std::uint32_t v = fatEntry(sector, begin, e, g.fatBits);
        if (v == 0 || (v >= 2 && v <= g.clusters + 1) || (v >= top - 8 && v <= top)) continue;
        return ShapeTest::fails;
    }
    return ShapeTest::passes;
}

bool directorySectorShape(const std::uint8_t* sector, std::size_t size) {
    bool ended = false;
    bool live = false;
    for (std::size_t at = 0; at + 32 <= size; at += 32) {
        const std::uint8_t* e = sector + at;
        if (ended) {
            if (e[0] != 0) return false;
            continue;
        }
        if (e[0] == 0) {
            ended = true;
            continue;
        }
        if (e[0] == 0xE5) continue;
        const std::uint8_t attributes = e[11];
        if (attributes == 0x0F) {
            // A long-name piece: its order number, no type, no cluster.
            const std::uint8_t order = e[0] & 0x3F;
            if ((e[0] & 0x80) != 0 || order == 0 || order > 20 || e[12] != 0 || e[26] != 0 || e[27] != 0)
                return false;
        } else if ((attributes & 0xC0) != 0 || !shortNameShape(e)) {
            return false;
        }
        live = true;
    }
    return live;
}

namespace {

// Where a sector lies in the volume, for the shape it must have.
enum class Place : std::uint8_t { other, fat, directory };

// Reads runs of sectors with the one before them, and gives each as it
// stands and as this run would decrypt it. In CBC the chain of a sector is
// the last cipher block of the sector below as the drive holds it, or the
// start value at sector 1.
class SectorLook {
public:
    SectorLook(const Drive& drive, const CipherContext& cipher, const ChainBlock& start)
        : drive_(drive), cipher_(cipher), start_(start), size_(drive.getSectorSize()),
          capacity_(std::max<std::size_t>(1, (std::size_t{1} << 20) / size_)), stored_((capacity_ + 1) * size_),
          decrypted_(capacity_ * size_) {}

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return size_; }

    void load(std::uint64_t first, std::uint64_t count) {
        count = std::min<std::uint64_t>(count, capacity_);
        first_ = first;
        ChainBlock chain{start_.value, start_.cbc};
        if (first <= 1) {
            drive_.readSectorsOrStop(first, static_cast<std::uint32_t>(count), stored_.data() + size_);
        } else {
            drive_.readSectorsOrStop(first - 1, static_cast<std::uint32_t>(count + 1), stored_.data());
            std::memcpy(chain.value.data(), stored_.data() + size_ - 8, 8);
        }
        std::memcpy(decrypted_.data(), stored_.data() + size_, count * size_);
        cipher_.decrypt(decrypted_.data(), count * size_ / 8, chain);
    }
    const std::uint8_t* stored(std::uint64_t sector) const { return stored_.data() + (sector - first_ + 1) * size_; }
    const std::uint8_t* decrypted(std::uint64_t sector) const { return decrypted_.data() + (sector - first_) * size_; }

    // plain when `test` holds for the sector as it stands, encrypted when it
    // holds for the decrypted form, else neither.
    template <class Test>
    Seen seen(std::uint64_t sector, Test test) const {
        if (test(stored(sector))) return Seen::plain;
        if (test(decrypted(sector))) return Seen::encrypted;
        return Seen::neither;
    }

private:
    const Drive& drive_;
    const CipherContext& cipher_;
    const ChainBlock& start_;
    std::size_t size_;
    std::size_t capacity_;
    std::uint64_t first_ = 0;
    WorkBuffer stored_;
    WorkBuffer decrypted_;
};

class Examiner {
public:
    Examiner(const Drive& drive, const CipherContext& cipher, const ChainBlock& start, std::uint64_t regionSectors)
        : g_(drive.geometry()), drive_(drive), cipher_(cipher), start_(start), look_(drive, cipher, start),
          regionSectors_(regionSectors) {}

    Examination run(std::size_t maxDirectories) {
        knownPlainText();
        otherModes();
        fatCopies();
        directories(maxDirectories);
        startValue();
        spread();
        filesShownPlain();
        return std::move(result_);
    }

private:
    void add(std::uint64_t sector, Seen seen, std::string what) {
        result_.findings.push_back({sector, seen, std::move(what)});
    }

    bool fatStartShape(const std::uint8_t* p) const {
        const FatStart fat = fatStartOf(g_.fatBits);
        for (std::size_t i = 0; i < fat.bytes; ++i)
            if ((p[i] & fat.mask[i]) != (i == 0 ? g_.media : fat.value[i])) return false;
        return true;
    }

    void knownPlainText() {
        for (std::uint32_t copy = 0; copy < g_.fats; ++copy) {
            const std::uint64_t sector = fatBegin(copy);
            look_.load(sector, 1);
            add(sector, look_.seen(sector, [&](const std::uint8_t* p) { return fatStartShape(p); }),
                "the start of FAT " + std::to_string(copy + 1));
        }
        if (g_.fsInfoSector != 0) {
            look_.load(g_.fsInfoSector, 1);
            add(g_.fsInfoSector, look_.seen(g_.fsInfoSector, [](const std::uint8_t* p) {
                    return std::memcmp(p, "RRaA", 4) == 0 && std::memcmp(p + 484, "rrAa", 4) == 0 && p[508] == 0 &&
                           p[509] == 0 && p[510] == 0x55 && p[511] == 0xAA;
                }),
                "the FSInfo sector");
        }
        if (g_.backupBootSector != 0) {
            // Sector 0 as it was before a run sealed it; where the seal
            // alone cannot tell the bytes it covers, they are not compared.
            WorkBuffer boot(g_.bytesPerSector);
            drive_.readSectorsOrStop(0, 1, boot.data());
            std::memcpy(boot.data(), drive_.originalBoot(), 512);
            const bool whole = drive_.originalBootKnown();
            look_.load(g_.backupBootSector, 1);
            add(g_.backupBootSector, look_.seen(g_.backupBootSector, [&](const std::uint8_t* p) {
                    if (whole) return std::memcmp(p, boot.data(), g_.bytesPerSector) == 0;
                    return std::memcmp(p, boot.data(), sealAt) == 0 &&
                           std::memcmp(p + sealAt + sealBytes, boot.data() + sealAt + sealBytes,
                                       g_.bytesPerSector - sealAt - sealBytes) == 0;
                }),
                "the backup boot sector");
        }
    }

    std::uint64_t fatBegin(std::uint32_t copy) const { return g_.reservedSectors + copy * g_.fatSectors; }
    std::uint64_t rootBegin() const { return g_.reservedSectors + g_.fats * g_.fatSectors; }
    std::uint64_t clusterSector(std::uint64_t cluster) const {
        return g_.firstDataSector + (cluster - 2) * g_.sectorsPerCluster;
    }

    Place placeOf(std::uint64_t sector) const {
        if (sector >= g_.reservedSectors && sector < rootBegin()) return Place::fat;
        if (sector >= rootBegin() && sector < g_.firstDataSector) return Place::directory;
        return directorySectors_.count(sector) != 0 ? Place::directory : Place::other;
    }

    // A sector by the shape its place gives it; a form that shows only as
    // all zero counts too. Only sectors that show a form are findings.
    Seen shapeOf(std::uint64_t sector) const {
        const std::size_t size = look_.size();
        Seen seen = look_.seen(sector, [&](const std::uint8_t* p) { return allZero(p, size); });
        if (seen != Seen::neither) return seen;
        switch (placeOf(sector)) {
            case Place::fat: {
                const std::uint64_t index = (sector - g_.reservedSectors) % g_.fatSectors;
                return look_.seen(sector, [&](const std::uint8_t* p) {
                    return fatSectorShape(p, g_, index) == ShapeTest::passes;
                });
            }
            case Place::directory:
                return look_.seen(sector, [&](const std::uint8_t* p) { return directorySectorShape(p, size); });
            case Place::other: break;
        }
        return Seen::neither;
    }

    const char* placeWord(std::uint64_t sector) const {
        switch (placeOf(sector)) {
            case Place::fat: return "a FAT sector";
            case Place::directory: return "a directory sector";
            case Place::other: break;
        }
        return "a sector";
    }

    void note(std::uint64_t sector) {
        const Seen seen = shapeOf(sector);
        if (seen == Seen::neither) return;
        const std::uint8_t* p = seen == Seen::plain ? look_.stored(sector) : look_.decrypted(sector);
        if (allZero(p, look_.size()))
            add(sector, seen, seen == Seen::plain ? "an all-zero sector" : "a sector that decrypts to all zero");
        else
            add(sector, seen, placeWord(sector));
    }

    // Sectors [first, first + count), loaded as many at a time as the look
    // holds, each handed to `each` once loaded.
    template <class Each>
    void eachLoaded(std::uint64_t first, std::uint64_t count, Each each) {
        for (std::uint64_t at = first; at < first + count; at += look_.capacity()) {
            const std::uint64_t n = std::min<std::uint64_t>(look_.capacity(), first + count - at);
            look_.load(at, n);
            for (std::uint64_t s = at; s < at + n; ++s) each(s);
        }
    }

    // The same for sorted sectors, loaded in runs of consecutive ones.
    template <class Each>
    void eachLoaded(const std::vector<std::uint64_t>& sorted, Each each) {
        for (std::size_t i = 0; i < sorted.size();) {
            std::size_t j = i + 1;
            while (j < sorted.size() && j - i < look_.capacity() && sorted[j] == sorted[j - 1] + 1) ++j;
            look_.load(sorted[i], j - i);
            for (std::size_t k = i; k < j; ++k) each(sorted[k]);
            i = j;
        }
    }

    // Every sector of every FAT copy, by its entries.
    void fatCopies() {
        for (std::uint32_t copy = 0; copy < g_.fats; ++copy)
            eachLoaded(fatBegin(copy), g_.fatSectors, [&](std::uint64_t s) {
                if (s != fatBegin(copy)) note(s);
            });
    }

    // The root directory and the directories it leads to, breadth first:
    // the first cluster of each, read in the form it shows.
    void directories(std::size_t most) {
        std::deque<std::uint64_t> clusters;
        std::unordered_set<std::uint64_t> seenClusters;
        const auto entries = [&](const std::uint8_t* p) {
            for (std::size_t at = 0; at + 32 <= look_.size(); at += 32) {
                const std::uint8_t* e = p + at;
                if (e[0] == 0) return;
                if (e[0] == 0xE5 || e[11] == 0x0F || (e[11] & 0x10) == 0 || e[0] == '.') continue;
                std::uint64_t c = load16(e + 26);
                if (g_.fatBits == 32) c |= std::uint64_t{load16(e + 20)} << 16;
                if (c >= 2 && c < g_.clusters + 2 && seenClusters.insert(c).second) clusters.push_back(c);
            }
        };
        const auto walk = [&](std::uint64_t first, std::uint64_t count) {
            eachLoaded(first, count, [&](std::uint64_t k) {
                const Seen seen =
                    look_.seen(k, [&](const std::uint8_t* p) { return directorySectorShape(p, look_.size()); });
                if (seen != Seen::neither) entries(seen == Seen::plain ? look_.stored(k) : look_.decrypted(k));
            });
        };
        if (g_.fatBits == 32) {
            if (g_.rootCluster >= 2 && g_.rootCluster < g_.clusters + 2) {
                seenClusters.insert(g_.rootCluster);
                clusters.push_back(g_.rootCluster);
            }
        } else {
            walk(rootBegin(), g_.rootSectors);
        }
        for (std::size_t done = 0; !clusters.empty() && done < most; ++done) {
            const std::uint64_t c = clusters.front();
            clusters.pop_front();
            const std::uint64_t first = clusterSector(c);
            look_.load(first, 1);
            // A directory whose first sector shows neither form is none: its
            // entry was damaged, or a file's bytes were taken for one.
            if (look_.seen(first, [&](const std::uint8_t* p) { return directorySectorShape(p, look_.size()); }) ==
                Seen::neither)
                continue;
            result_.directories.push_back(c);
            for (std::uint64_t k = 0; k < g_.sectorsPerCluster; ++k) directorySectors_.insert(first + k);
            walk(first, g_.sectorsPerCluster);
        }
        // The findings: the root directory's sectors and each directory's.
        std::vector<std::uint64_t> sectors(directorySectors_.begin(), directorySectors_.end());
        for (std::uint64_t s = rootBegin(); s < g_.firstDataSector; ++s) sectors.push_back(s);
        std::sort(sectors.begin(), sectors.end());
        eachLoaded(sectors, [&](std::uint64_t s) { note(s); });
    }

    // A FAT start that is neither plain nor this run's: the other mode, and
    // CBC with the zero start value, tried against it. A copy past sector 1
    // chains from the sector before it, whatever the start value.
    void otherModes() {
        const bool unclear = std::any_of(result_.findings.begin(), result_.findings.end(),
                                         [](const Finding& f) { return f.seen == Seen::neither; });
        if (!unclear) return;
        std::vector<std::pair<ChainBlock, const char*>> tries{
            {ChainBlock{start_.value, !start_.cbc}, start_.cbc ? "without -cbc" : "with -cbc"}};
        if (start_.cbc && start_.value != Block{}) tries.push_back({ChainBlock{Block{}, true}, "with -cbc alone"});
        for (const auto& [chain, how] : tries) {
            SectorLook other(drive_, cipher_, chain);
            for (std::uint32_t copy = 0; copy < g_.fats; ++copy) {
                other.load(fatBegin(copy), 1);
                if (fatStartShape(other.decrypted(fatBegin(copy)))) {
                    result_.otherMode = how;
                    return;
                }
            }
        }
    }

    // In CBC a start value decides sector 1's first block alone; the rest of
    // the drive decrypts the same under any start value.
    void startValue() {
        for (const Finding& f : result_.findings)
            if (f.sector == 1 && f.seen != Seen::neither) result_.startChecked = f.seen == Seen::encrypted;
        // Where sector 1 is a place of known plain text, its finding tells.
        if (g_.reservedSectors == 1 || g_.fsInfoSector == 1 || g_.backupBootSector == 1) return;
        look_.load(1, 1);
        const std::uint8_t* d = look_.decrypted(1);
        const std::size_t size = look_.size();
        result_.startChecked = allZero(d, size);
        result_.otherStart = !result_.startChecked && allZero(d + 8, size - 8) && !allZero(look_.stored(1), size);
    }

    // Sector 1, both sides of every boundary of the run's grid, and the
    // middle of every piece of the probe grid (the run's, or finer: at
    // least 64 pieces), then 64 sectors spread evenly over the data area.
    void spread() {
        std::vector<std::uint64_t> sectors{1};
        const std::uint64_t total = g_.totalSectors;
        for (std::uint64_t b = regionSectors_; b < total; b += regionSectors_) {
            sectors.push_back(b - 1);
            sectors.push_back(b);
        }
        const std::uint64_t grid = std::min<std::uint64_t>(regionSectors_, std::max<std::uint64_t>(8, total / 64));
        result_.probeGrid = grid;
        for (std::uint64_t b = 0; b < total; b += grid) sectors.push_back(std::min(total - 1, b + grid / 2));
        const std::uint64_t span = total - g_.firstDataSector;
        const std::uint64_t count = std::min<std::uint64_t>(64, span);
        for (std::uint64_t j = 0; j < count; ++j) sectors.push_back(g_.firstDataSector + (2 * j + 1) * span / (2 * count));
        std::sort(sectors.begin(), sectors.end());
        sectors.erase(std::unique(sectors.begin(), sectors.end()), sectors.end());
        std::unordered_set<std::uint64_t> known;
        for (const Finding& f : result_.findings) known.insert(f.sector);
        eachLoaded(sectors, [&](std::uint64_t s) {
            if (s >= 1 && known.count(s) == 0) note(s);
        });
    }

    // The data sectors that decrypt to all zero inside a file whose FAT
    // entry lies in a FAT sector that showed itself plain.
    void filesShownPlain() {
        std::unordered_set<std::uint64_t> plainFat;
        for (const Finding& f : result_.findings)
            if (f.seen == Seen::plain && placeOf(f.sector) == Place::fat) plainFat.insert(f.sector);
        const std::uint64_t size = look_.size();
        for (Finding& f : result_.findings) {
            if (f.seen != Seen::encrypted || f.sector < g_.firstDataSector || placeOf(f.sector) != Place::other)
                continue;
            const std::uint64_t cluster = (f.sector - g_.firstDataSector) / g_.sectorsPerCluster + 2;
            if (cluster >= g_.clusters + 2) continue;
            const std::uint64_t offset = g_.fatBits == 12 ? cluster + cluster / 2 : cluster * (g_.fatBits / 8);
            const std::uint64_t first = fatBegin(0) + offset / size;
            const std::uint64_t last = fatBegin(0) + (offset + (g_.fatBits == 32 ? 3 : 1)) / size;
            if (plainFat.count(first) == 0 || plainFat.count(last) == 0 || last >= fatBegin(0) + g_.fatSectors)
                continue;
            look_.load(first, last - first + 1);
            std::uint8_t entry[4]{};
            for (std::uint64_t i = 0; i < (g_.fatBits == 32 ? 4u : 2u); ++i) {
                const std::uint64_t at = offset + i;
                entry[i] = look_.stored(fatBegin(0) + at / size)[at % size];
            }
            std::uint32_t value = g_.fatBits == 32 ? load32(entry) & 0x0FFFFFFFu : load16(entry);
            if (g_.fatBits == 12) value = (cluster & 1) != 0 ? value >> 4 : value & 0xFFFu;
            f.inPlainFile = value != 0;
        }
    }

    const FatGeometry& g_;
    const Drive& drive_;
    const CipherContext& cipher_;
    const ChainBlock& start_;
    SectorLook look_;
    std::uint64_t regionSectors_;
    std::unordered_set<std::uint64_t> directorySectors_;
    Examination result_;
};

}  // namespace

Examination examineDrive(const Drive& drive, const CipherContext& cipher, const ChainBlock& start,
                         std::uint64_t regionSectors, std::size_t maxDirectories) {
    Examiner examiner(drive, cipher, start, std::max<std::uint64_t>(regionSectors, 2));
    return examiner.run(maxDirectories);
}

DriveVerdict judge(const std::vector<Finding>& findings) {
    DriveVerdict v;
    bool neither = false;
    for (const Finding& f : findings) {
        v.anyPlain = v.anyPlain || f.seen == Seen::plain;
        v.anyEncrypted = v.anyEncrypted || f.seen == Seen::encrypted;
        neither = neither || f.seen == Seen::neither;
        if (f.seen != Seen::neither) v.reach = std::max(v.reach, f.sector);
    }
    v.encryptedInPlainFilesOnly =
        v.anyEncrypted && std::all_of(findings.begin(), findings.end(), [](const Finding& f) {
            return f.seen != Seen::encrypted || f.inPlainFile;
        });
    using K = DriveVerdict::Kind;
    v.kind = v.anyPlain && v.anyEncrypted ? K::partly : neither ? K::unclear : v.anyEncrypted ? K::encrypted : K::plain;
    return v;
}
std::string listed(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return text;
}

std::string describe(const std::vector<Finding>& findings, std::size_t most) {
    // One clause a form: "the start of FAT 1 (sector 4), ... and 59 more
    // places show it plain".
    std::string text;
    for (const Seen kind : {Seen::encrypted, Seen::plain, Seen::neither}) {
        std::vector<std::string> named;
        std::size_t left = 0;
        for (const Finding& f : findings) {
            if (f.seen != kind) continue;
            if (named.size() == most) ++left;
            else named.push_back(f.what + " (sector " + std::to_string(f.sector) + ")");
        }
        if (named.empty()) continue;
        if (left > 0) named.push_back(std::to_string(left) + (left == 1 ? " more place" : " more places"));
        if (!text.empty()) text += "; ";
        text += listed(named);
        const bool one = named.size() == 1;
        text += kind == Seen::neither ? (one ? " is " : " are ") + std::string(seenWord(kind))
                                      : (one ? " shows it " : " show it ") + std::string(seenWord(kind));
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
