/*
 * Maps sector ranges of the drive to named groups and folds digests of their 512-byte pieces into
 * one tag a group. The constructor lays the spans out in ascending order, which the binary search
 * in eachSpan relies on. Every fold goes through eachSpan, which clips a range to the spans it
 * meets, so callers may pass ranges that are only partly covered or not at all. Reading the drive
 * ends in foldData, which digests the bytes and hands them to foldSums.
 */
#include "drive/witness.h"

#include <algorithm>

#include "drive/digest.h"
#include "drive/drive_record.h"
#include "platform/secret_memory.h"

namespace kavex {

using platform::WorkBuffer;

WitnessMap::WitnessMap(const FatGeometry& g, const std::vector<std::uint64_t>& directories)
    : sectorSize_(g.bytesPerSector) {
    const auto group = [&](std::string name) {
        names_.push_back(std::move(name));
        return names_.size() - 1;
    };
    if (g.reservedSectors > 1) spans_.push_back({1, g.reservedSectors, group("the reserved sectors")});
    for (std::uint32_t copy = 0; copy < g.fats; ++copy) {
        const std::uint64_t first = g.reservedSectors + copy * g.fatSectors;
        spans_.push_back({first, first + g.fatSectors, group("FAT " + std::to_string(copy + 1))});
    }
    if (g.rootSectors > 0)
        spans_.push_back({g.firstDataSector - g.rootSectors, g.firstDataSector, group("the root directory")});
    if (!directories.empty()) {
        const std::size_t d = group("a directory");
        std::vector<std::uint64_t> sorted = directories;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        for (const std::uint64_t c : sorted) {
            // Data clusters are numbered from 2 to clusters + 1; a smaller number would wrap in
            // the subtraction below.
            if (c < 2 || c >= g.clusters + 2) continue;
            const std::uint64_t first = g.firstDataSector + (c - 2) * g.sectorsPerCluster;
            // Neighbouring clusters become one span: with 8 sectors a cluster, clusters 5 and 6
            // give a single span of 16 sectors.
            if (!spans_.empty() && spans_.back().group == d && spans_.back().end == first)
                spans_.back().end += g.sectorsPerCluster;
            else
                spans_.push_back({first, first + g.sectorsPerCluster, d});
        }
    }
}

template <class Each>
void WitnessMap::eachSpan(std::uint64_t first, std::uint64_t count, Each each) const {
    const std::uint64_t end = first + count;
    // The first span that ends after `first`: one ending exactly there holds none of the range, as
    // ends are exclusive.
    auto it = std::upper_bound(spans_.begin(), spans_.end(), first,
                               [](std::uint64_t s, const Span& span) { return s < span.end; });
    for (; it != spans_.end() && it->first < end; ++it) {
        const std::uint64_t from = std::max(first, it->first);
        const std::uint64_t to = std::min(end, it->end);
        each(it->group, from, to - from);
    }
}

void WitnessMap::foldSums(const RecordKey& key, std::uint64_t first, std::uint64_t count, const std::uint64_t* sums,
                          std::vector<Block>& tags) const {
    const std::uint64_t perSector = sectorSize_ / pieceBytes;
    // Tags already there keep their values, so folds of successive ranges build on each other.
    tags.resize(names_.size());
    eachSpan(first, count, [&](std::size_t group, std::uint64_t from, std::uint64_t n) {
        // `sums` counts from the range's start, the piece number from the drive's: at 8 pieces a
        // sector, first 30 and from 32 give sums + 16 and piece 256.
        key.foldSums(sums + (from - first) * perSector, n * perSector, from * perSector, tags[group]);
    });
}

void WitnessMap::foldData(const RecordKey& key, std::uint64_t first, std::uint64_t count, const std::uint8_t* data,
                          std::vector<Block>& tags) const {
    const std::uint64_t perSector = sectorSize_ / pieceBytes;
    std::vector<std::uint64_t> sums;
    eachSpan(first, count, [&](std::size_t, std::uint64_t from, std::uint64_t n) {
        sums.resize(n * perSector);
        for (std::uint64_t i = 0; i < sums.size(); ++i) sums[i] = pieceDigest(data + (from - first) * sectorSize_ + i * pieceBytes);
        foldSums(key, from, n, sums.data(), tags);
    });
}

std::vector<Block> WitnessMap::take(const Drive& drive, const RecordKey& key, std::uint64_t skip,
                                    std::uint64_t skipCount) const {
    std::vector<Block> tags(names_.size());
    const std::uint64_t perRead = std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / sectorSize_);
    WorkBuffer buffer(perRead * sectorSize_);
    const auto readFold = [&](std::uint64_t first, std::uint64_t end) {
        for (std::uint64_t at = first; at < end; at += perRead) {
            const std::uint64_t n = std::min(perRead, end - at);
            drive.readSectorsOrStop(at, static_cast<std::uint32_t>(n), buffer.data());
            foldData(key, at, n, buffer.data(), tags);
        }
    };
    for (const Span& span : spans_) {
        // The span less the part left out.
        const std::uint64_t cutFrom = std::clamp(skip, span.first, span.end);
        // Both cuts are clamped into the span: [32, 64) with 8 sectors skipped at 40 is read as
        // [32, 40) and [48, 64). A skip outside the span makes the cuts equal, and the whole span
        // is read.
        const std::uint64_t cutTo = std::clamp(skip + skipCount, span.first, span.end);
        readFold(span.first, cutFrom);
        readFold(cutTo, span.end);
    }
    return tags;
}

}  // namespace kavex
