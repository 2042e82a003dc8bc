// One owner for what a drive run keeps of itself (the record, the witness
// and the state the record describes) and for the only order in which a
// region may change the drive, so that a crash between any two writes
// leaves a drive its record settles:
//
//   begin   the region's slot in the record, durable (the witness leaves
//           the region out while it is in flight)
//   lead    the sector the region begins with, written alone and flushed:
//           while it is unchanged, nothing of the region is
//   units   the rest of the region
//   end     the region flushed, then the witness of its new contents folded
//           in and the state applied; the next region's begin may follow
//
// A step out of that order is a fault of the caller, not of the drive: it
// throws a Stop and writes nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "drive/drive_drivers.h"
#include "drive/drive_work.h"
#include "drive/witness.h"

namespace kavex {

// A region as the walk planned it, for its slot in the record.
struct RegionSlot {
    RegionOp op = RegionOp::none;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    Block edge[2]{};  // the cipher blocks before it
    std::uint64_t ahead = 0;  // the sector the run goes on with after it (0: none)
    std::uint64_t aheadDigest = 0;
    std::vector<std::uint64_t> sums;  // the digests of its pieces' old contents
};

class RegionSteps {
public:
    // The state as the check found it (a resume) or a fresh run's first,
    // under the check's record.
    RegionSteps(const DriveWork& work, const DriveCheck& check, Direction direction, const DriveSeams& seams);

    const DriveRecordState& state() const { return state_; }
    // Whether the record holds a state of this run (or of the one resumed).
    bool recorded() const { return recorded_; }
    const std::string& recordPath() const { return path_; }
    // The regions done by this run so far.
    std::uint64_t regionsDone() const { return region_; }

    // Before the seal goes on: the record's first state keeps the bytes the
    // seal covers, durable. Only with no region in flight.
    void keepSealCover(const std::uint8_t* cover);
    // The region in flight of an interrupted run, completed from its record
    // (sectors another program wrote stay as they are where `writtenSince`).
    void settleInFlight(bool writtenSince);

    void begin(RegionSlot&& slot);
    void lead(std::uint64_t sector, const std::uint8_t* data);
    void units(std::uint64_t first, std::uint64_t count, const std::uint8_t* data);
    // `tail`: the region's last two blocks in cipher form.
    void end(const Block tail[2]);

    // The run is complete: the record goes. 0 or an errno.
    int removeRecord() { return record_.remove(); }

private:
    enum class Phase { inFlight, idle, begun, lead, units };
    void expect(std::initializer_list<Phase> allowed, const char* step) const;
    void save(DriveRecordState&& s);
    void done(const Block tail[2]);

    const DriveWork& work_;
    DriveRecord& record_;
    const RecordKey& key_;
    const DriveSeams& seams_;
    std::string path_;
    WitnessMap witness_;
    DriveRecordState state_;
    bool recorded_ = false;
    Phase phase_ = Phase::idle;
    std::vector<Block> written_;  // the witness of the region's new contents
    std::uint64_t region_ = 0;
};

}  // namespace kavex
