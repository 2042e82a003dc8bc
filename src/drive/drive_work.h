// What the three parts of a drive run share (the check, the dialogue and
// the region walk): the drive and cipher of one run (DriveWork), the words
// the run reads to the user in, and how a region op moves the state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cipher/context.h"
#include "drive/drive.h"
#include "drive/drive_record.h"
#include "platform/errors.h"
#include "platform/stop.h"

namespace kavex {

Direction opposite(Direction d);
const char* doneWord(Direction d);
const char* runWord(Direction d);
// "sectors first-last"
std::string range(std::uint64_t first, std::uint64_t count);
std::string sectorWord(std::uint64_t sector);
// The first line of a refusal: "error: drive X <what>; nothing was changed".
std::string refusedWhy(const Drive& drive, const std::string& what);

// How the drive reads to the user: the transformed range of the state, and
// the region in flight, which its record settles.
std::string standing(char letter, std::uint64_t totalSectors, const DriveRecordState& s);

// The transform that a region op applies in a run of `direction`.
Direction transformOf(Direction direction, RegionOp op);

// Whether the op's regions go from low sectors to high ones.
bool ascending(RegionOp op);

// The transformed range once the op's region is done; `tail` holds the
// region's last two blocks in cipher form.
void applyRegion(DriveRecordState& s, const Block tail[2]);

// The last two blocks of the bytes that end at `end`.
void lastTwo(const std::uint8_t* end, Block two[2]);

// The next region op of a run in `direction` over the recorded range, or none.
RegionOp nextOp(const DriveRecordState& s, Direction direction, std::uint64_t totalSectors);

// The work of one run over a drive: its geometry and its cipher.
class DriveWork {
public:
    DriveWork(const Drive& drive, const CipherContext& cipher, const ChainBlock& start)
        : drive_(drive), cipher_(cipher), start_(start), sectorSize_(drive.getSectorSize()),
          total_(drive.getTotalSectors()) {}

    const Drive& drive() const { return drive_; }
    const CipherContext& cipher() const { return cipher_; }
    const ChainBlock& start() const { return start_; }
    std::uint32_t sectorSize() const { return sectorSize_; }
    std::uint64_t total() const { return total_; }

    void read(std::uint64_t first, std::uint64_t count, std::uint8_t* data) const {
        drive_.readSectorsOrStop(first, static_cast<std::uint32_t>(count), data);
    }

    [[noreturn]] void stopWriting(int err, const std::string& what) const {
        throw Stop::error(platform::deviceErrorCode(err, true),
                          what + " of " + drive_.where() + " (" + platform::errorText(err) + ")");
    }

    void write(std::uint64_t first, std::uint64_t count, const std::uint8_t* data) const {
        if (const int err = drive_.writeSectors(first, static_cast<std::uint32_t>(count), data); err != 0)
            stopWriting(err, "write " + range(first, count));
    }

    void flush(std::uint64_t first, std::uint64_t count) const {
        if (const int err = drive_.flush(); err != 0) stopWriting(err, "flush " + range(first, count));
    }
    void startWriteback(std::uint64_t first, std::uint64_t count) const { drive_.startWriteback(first, count); }

    // The two cipher blocks before sector `first`, as the drive holds them
    // now (sector first - 1 in cipher form), or the start value at sector 1.
    void cipherBefore(std::uint64_t first, Block edge[2]) const;

    // Whether the sector before `first` is in the form the record says: in
    // cipher form its last two blocks are the edge; in plain form its last
    // block is what the edge decrypts to.
    bool edgeHolds(const DriveRecordState& s, std::uint64_t first, const Block edge[2]) const;

    // The region in flight, piece by piece from its first: each piece is old
    // (its digest) or new (the digest of its inverse transform). With
    // `complete`, the region is written in its new form and made durable,
    // and `tail` gets its last two blocks in cipher form. false, with
    // nothing written, when a piece is neither, unless `lost` takes the
    // sectors of such pieces: another program wrote them, and they stay as
    // they are (transforming what may be new would do it twice). In CBC the
    // piece after one is then chained to it as it stands, so new pieces
    // after it cannot be told and stay as they are too.
    bool settle(const DriveRecordState& s, bool complete, Block tail[2],
                const std::function<void(std::uint64_t, std::uint64_t, const std::uint8_t*)>& written = {},
                std::vector<std::uint64_t>* lost = nullptr) const;

private:
    const Drive& drive_;
    const CipherContext& cipher_;
    const ChainBlock& start_;
    std::uint32_t sectorSize_;
    std::uint64_t total_;
};

}  // namespace kavex
