// Whole-drive encryption in place: the drive dialogue and the drivers, which
// keep a record of the run in flight (drive_record.h) so that a run stopped
// at any moment is finished by the same command and undone by the opposite
// one. A failure throws the runtime stop, whose note says where the drive
// stands.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cipher/context.h"
#include "drive/drive.h"
#include "drive/drive_record.h"
#include "file/seams.h"

namespace kavex {

enum class DriveDecision {
    proceed,
    declined,  // any answer but "Yes": exit code 0
    unusable,  // the drive cannot be used, or its record forbids the run: exit code 1
};

// What the record says of a drive, for a run with this key, mode and start
// value.
struct RecordLookup {
    enum class Status {
        none,        // no run in flight
        resume,      // an interrupted run: finish it (same direction) or undo it
        otherKey,    // a run under another key, mode or start value
        notInState,  // the drive is not in the state the record describes
        unreadable,  // the record cannot be read
    } status = Status::none;
    std::string path;
    DriveRecordState state;
    // With resume: the region in flight in cipher form, as the look-up
    // rebuilt it to verify the drive; the run completes it from this.
    std::vector<std::uint8_t> region;
    std::string why;  // with unreadable
};

RecordLookup lookUpRecord(const Drive& drive, const CipherContext& cipher, const ChainBlock& start);

// Steps of a drive run at which a test may end the process (a crash seam).
enum class DriveStep { recordWritten, regionWritten };
struct DriveSeams {
    std::function<void()> recordHalfWritten;
    std::function<void(DriveStep step, std::uint64_t region)> after;
};

// Warning, checks, the record, size and the confirmation. The drive is
// opened here and handed to the caller in `drive`, which owns it from then
// on; `lookup` tells the driver what the record said.
DriveDecision confirmDriveRun(const std::string& letter, Direction direction, const CipherContext& cipher,
                              const ChainBlock& start, std::unique_ptr<Drive>& drive, RecordLookup& lookup,
                              const platform::SectorServices& services = platform::systemSectorServices);

// The run itself: settles a region in flight, then finishes or undoes the
// recorded run, or runs the whole drive; the record goes when it is done.
void runDrive(Drive& drive, const CipherContext& cipher, const ChainBlock& start, Direction direction,
              const RecordLookup& lookup, const RunSeams& seams = {}, const DriveSeams& driveSeams = {});

// Look-up and run without the dialogue; a record the run may not use is a
// runtime stop.
void encryptDrive(Drive& drive, const CipherContext& cipher, ChainBlock chain, const RunSeams& seams = {},
                  const DriveSeams& driveSeams = {});
void decryptDrive(Drive& drive, const CipherContext& cipher, ChainBlock chain, const RunSeams& seams = {},
                  const DriveSeams& driveSeams = {});

}  // namespace kavex
