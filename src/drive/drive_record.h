// The record of a drive run in flight, kept outside the drive in the user's
// state folder, so that a run stopped at any moment (a crash or a power cut
// included) can be finished or undone.
//
// The drive is in three parts: sectors [lo, hi) are transformed by the
// run's direction, the rest are as they were before the run. One region at
// the edge of that range is in flight: before any of its sectors is
// written, the record holds a digest of each of its sectors in cipher form
// (the new contents of an encryption, the old of a decryption) and the
// cipher block before it. After a crash every sector of the region is then
// either old or new, and which one is told by its digest or by the digest of
// its re-encryption; the region can be completed exactly. The record holds
// no key material and no plain text, only cipher blocks and digests.
//
// The file holds two slots, written in turn with a rising sequence number
// and each closed by a checksum: a write torn by a crash spoils only the
// slot being written, and the other still tells a state the drive is in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cipher/cipher.h"
#include "cipher/context.h"

namespace kavex {

// A 64-bit digest of a run of bytes (not cryptographic: it tells the old
// contents of a sector from the new).
std::uint64_t digest64(const std::uint8_t* data, std::size_t size);

enum class RegionOp : std::uint8_t {
    none = 0,
    extend = 1,     // [hi, hi + count) transformed by the run's direction
    shrinkTop = 2,  // [hi - count, hi) turned back, from the top (undoing an encryption)
    shrinkBottom = 3,  // [lo, lo + count) turned back, from the bottom (undoing a decryption)
    extendBottom = 4,  // [lo - count, lo) transformed (finishing a decryption below a partial undo)
};

struct DriveRecordState {
    std::uint32_t sectorSize = 0;
    std::uint64_t totalSectors = 0;
    Direction direction = Direction::encryption;  // of the run that started it
    bool cbc = false;
    Block check{};  // shows whether a later run has the same key, mode and start value
    std::uint64_t lo = 1;
    std::uint64_t hi = 1;
    // The two cipher blocks before hi (in the cipher form of the drive, as it
    // was or became); [1] is the chain value at hi.
    Block edgeAtHi[2]{};
    // The region in flight.
    RegionOp op = RegionOp::none;
    std::uint64_t start = 0;
    std::uint32_t count = 0;
    Block edge[2]{};      // the two cipher blocks before the region; edge[1] is its chain value
    std::vector<std::uint64_t> sums;  // per sector of the region, of its cipher form
};

// The folder of the records: $XDG_STATE_HOME/kavex, else /var/lib/kavex for
// root, else ~/.local/state/kavex.
std::string recordFolder();

class DriveRecord {
public:
    // The record of the drive of this identity (device and inode or device
    // number, size, digest of sector 0), whether it exists or not.
    DriveRecord(std::uint64_t device, std::uint64_t inode, std::uint64_t size, std::uint64_t sectorZeroDigest);
    ~DriveRecord();
    DriveRecord(const DriveRecord&) = delete;
    DriveRecord& operator=(const DriveRecord&) = delete;

    const std::string& path() const { return path_; }
    // The newest whole slot, or nothing when there is no record. 0 or an
    // errno in `err`; EBADMSG when the file holds no whole slot.
    std::optional<DriveRecordState> load(int& err);
    // Writes the state as the next slot and makes it durable. The first
    // write creates the file whole, through a temporary and a rename.
    // `halfway` is called between the two halves of a slot's bytes (a seam
    // for a crash while the record is written). 0 or an errno.
    int save(const DriveRecordState& state, const std::function<void()>& halfway = {});
    // The run is complete: the record goes. 0 or an errno.
    int remove();

private:
    std::string folder_;
    std::string path_;
    int fd_ = -1;
    std::uint64_t sequence_ = 0;
};

// The check value of a key, mode and start value: a MAC of mode and start
// value under the key, which tells nothing of the key or the data.
Block recordCheck(const CipherContext& cipher, const ChainBlock& start);

}  // namespace kavex
