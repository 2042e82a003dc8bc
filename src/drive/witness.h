// A keyed witness of what a write through a file system changes: the
// reserved sectors, every FAT copy, FAT12/16's root directory and the first
// cluster of each directory the drive check found. A run keeps it in its
// record as those sectors stand (done where their regions are done, as they
// were elsewhere), region by region, so a resume sees a volume that was
// mounted or written by mtools since the run stopped, wherever the write
// landed, and names what changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cipher/cipher.h"
#include "drive/boot_sector.h"
#include "drive/drive.h"

namespace kavex {

class RecordKey;

// The directories a witness covers at most (their first clusters).
constexpr std::size_t witnessDirectories = 4096;

class WitnessMap {
public:
    // `directories`: first clusters of directories.
    WitnessMap(const FatGeometry& g, const std::vector<std::uint64_t>& directories);

    std::size_t groups() const { return names_.size(); }
    const std::string& name(std::size_t group) const { return names_[group]; }

    // Folds the digests of the 512-byte pieces of sectors [first, first +
    // count) that the witness covers into `tags`, from the sectors' bytes or
    // from their digests (one a piece, the first piece's at `sums`). Folding
    // the same pieces twice takes them out again.
    void foldData(const RecordKey& key, std::uint64_t first, std::uint64_t count, const std::uint8_t* data,
                  std::vector<Block>& tags) const;
    void foldSums(const RecordKey& key, std::uint64_t first, std::uint64_t count, const std::uint64_t* sums,
                  std::vector<Block>& tags) const;

    // The witness as the drive stands now, sectors [skip, skip + skipCount)
    // left out.
    std::vector<Block> take(const Drive& drive, const RecordKey& key, std::uint64_t skip, std::uint64_t skipCount) const;

private:
    struct Span {
        std::uint64_t first;
        std::uint64_t end;
        std::size_t group;
    };
    template <class Each>
    void eachSpan(std::uint64_t first, std::uint64_t count, Each each) const;

    std::uint32_t sectorSize_;
    std::vector<std::string> names_;
    std::vector<Span> spans_;  // sorted, disjoint
};

}  // namespace kavex
