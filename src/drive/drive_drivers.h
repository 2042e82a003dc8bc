// Whole-drive encryption in place, in three parts: the check
// (drive_check.cpp), the dialogue (drive_dialogue.cpp) and the region walk
// (drive_walk.cpp, its steps in region_steps.h), which keeps a record of the
// region in flight (drive_record.h) so that a run stopped at any moment is
// finished by the same command and undone by the opposite one. A failure
// throws the runtime stop, whose note says where the drive stands.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cipher/context.h"
#include "drive/drive.h"
#include "drive/drive_record.h"
#include "pipeline/seams.h"
#include "platform/drive_target.h"

namespace kavex {

enum class DriveDecision {
    proceed,
    declined,  // an answer other than the one asked for, and not a "Yes" where more was asked: exit code 0
    unusable,  // the drive cannot be used, or its state or record forbids the run: exit code 1
};

// What the drive and its record say, before anything is changed, of a run
// in one direction with this key, mode and start value.
struct DriveCheck {
    enum class Status {
        fresh,    // no record, and the drive is as the run needs it (plain, or encrypted with this key)
        resume,   // an interrupted run: finish it (same direction) or undo it
        unclear,  // no record, and the drive's start is neither: only an explicit answer goes on
        refused,  // `why` says what was found; nothing may change
    } status = Status::refused;
    std::string why;
    std::vector<std::string> notes;  // further lines for the dialogue
    bool explicitOnly = false;        // with resume: only the explicit answer goes on
    // With unclear: the plain volume's files hold sectors that decrypt to
    // all zero, which the explicit answer takes for theirs, not a run's.
    bool cipherTextInFiles = false;
    // With resume: another program wrote the drive since the run stopped.
    // Sectors of the region in flight that are neither form stay as they
    // are, and a sector past the done part in the done form stops nothing.
    bool writtenSince = false;
    std::string recordPath;
    // The run's record, locked: runs on one volume exclude each other from
    // the check to the end of the run.
    std::shared_ptr<DriveRecord> record;
    DriveRecordState state;           // with resume
    std::vector<std::string> others;  // records of other volumes, for the dialogue
};

// The volume's record under this key, mode and start value, locked: runs
// on one volume exclude each other from the check to the end of the run.
// The caller takes it before the check and hands it to the check, which
// hands it on to the run. null, with the check's refusal in `refusal`,
// where it cannot be locked.
std::shared_ptr<DriveRecord> lockDriveRecord(const Drive& drive, const CipherContext& cipher, const ChainBlock& start,
                                             std::string& refusal);

// The check under `record` (locked). `regionSectors` is the grid of
// regions a run without record would have walked (0: by the size of the
// drive); `homes`, the users' home folders looked in for this volume's
// record where the runner's folders have none (null: the password
// database's and those under /home).
DriveCheck checkDrive(const Drive& drive, const CipherContext& cipher, const ChainBlock& start, Direction direction,
                      std::shared_ptr<DriveRecord> record, std::uint64_t regionSectors = 0,
                      const std::vector<std::string>* homes = nullptr);

// Steps of a drive run at which a test may end the process (a crash seam),
// and the size of the regions (0: by the size of the drive).
enum class DriveStep { recordWritten, regionWritten, sealed, unsealed };
struct DriveSeams {
    std::function<void()> recordHalfWritten;
    std::function<void(DriveStep step, std::uint64_t region)> after;
    std::uint64_t regionSectors = 0;
};

// The regions a run walks: tens of MiB, more on a large drive (32 to 128
// MiB in whole sectors), counted from the volume's first sector; where the
// volume starts inside its device (a partition, an offset), their edges
// there follow its start.
std::uint64_t regionSectorsFor(const Drive& drive);

// The answer that goes on where the drive's start is unclear.
std::string explicitAnswer(Direction direction);

// Warning, checks, the record, size and the confirmation. The drive is
// opened here and handed to the caller in `drive`, which owns it from then
// on; `check` tells the run what the drive and its record said.
DriveDecision confirmDriveRun(const std::string& letter, Direction direction, const CipherContext& cipher,
                              const ChainBlock& start, std::unique_ptr<Drive>& drive, DriveCheck& check,
                              const platform::SectorServices& services = platform::systemSectorServices);

// The run itself: settles a region in flight, then finishes or undoes the
// recorded run, or runs the whole drive; the record goes when it is done.
void runDrive(const Drive& drive, const CipherContext& cipher, const ChainBlock& start, Direction direction,
              const DriveCheck& check, const RunSeams& seams = {}, const DriveSeams& driveSeams = {});

}  // namespace kavex
