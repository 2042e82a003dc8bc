// The drive run's dialogue: the warning, what the check found, the size
// and the question, and the answer held against the drive as it was asked
// about.
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/output.h"
#include "drive/drive_drivers.h"
#include "drive/drive_work.h"
#include "drive/witness.h"

namespace kavex {

namespace {

// What the question was asked on: the check's verdict, the witness of the
// drive as it stood and the image's modification time. Anything another
// program writes meanwhile changes one of them.
struct Asked {
    DriveCheck::Status status;
    std::string why;
    std::vector<std::string> notes;
    bool explicitOnly;
    std::vector<Block> witness;
    std::uint64_t stamp;
    bool operator==(const Asked&) const = default;
};

Asked askedOn(const Drive& drive, const DriveCheck& c) {
    const WitnessMap map(drive.geometry(), c.state.directories);
    const DriveRecordState& s = c.state;
    const bool inFlight = c.status == DriveCheck::Status::resume && s.op != RegionOp::none;
    return {c.status,
            c.why,
            c.notes,
            c.explicitOnly,
            map.take(drive, c.record->key(), inFlight ? s.start : 0, inFlight ? s.count : 0),
            drive.modificationStamp()};
}


// What the check found, as the user reads it; false where it refuses the run.
bool tellCheck(const std::string& letter, const Drive& drive, Direction direction, const DriveCheck& check) {
    using console::writeLine;
    const DriveRecordState& s = check.state;
    switch (check.status) {
        case DriveCheck::Status::fresh: break;
        case DriveCheck::Status::refused:
            writeLine(check.why);
            for (const std::string& line : check.notes) writeLine(line);
            return false;
        case DriveCheck::Status::unclear: writeLine(check.why); break;
        case DriveCheck::Status::resume: {
            DriveRecordState settled = s;
            const Block none[2]{};
            const bool bottom = s.op == RegionOp::shrinkBottom || s.op == RegionOp::extendBottom;
            applyRegion(settled, none);
            // Where it stopped: the edge of the done part that it was moving.
            writeLine("An interrupted " + std::string(runWord(s.direction)) + " of drive " + letter +
                      " stopped at sector " + std::to_string(bottom ? settled.lo : settled.hi) + " (record '" +
                      check.recordPath + "').");
            writeLine(standing(drive.letter(), drive.getTotalSectors(), settled));
            writeLine(direction == s.direction
                          ? std::string("Going on finishes the ") + runWord(s.direction) + "."
                          : std::string("Going on turns the ") + doneWord(s.direction) + " part back.");
            break;
        }
    }
    for (const std::string& line : check.notes) writeLine(line);
    for (const std::string& other : check.others)
        writeLine("Note: '" + other + "' records an interrupted run of another drive; remove it once that drive "
                  "is done with.");
    return true;
}

// The size, the warning and the question; the answer holds only for the
// drive as it was asked about.
DriveDecision ask(const std::string& letter, const Drive& drive, Direction direction, const CipherContext& cipher,
                  const ChainBlock& start, DriveCheck& check) {
    using console::writeLine;
    const std::uint64_t megabytes = drive.getSizeInMB();
    writeLine(std::string("Size of ") + letter + " is about " + std::to_string(megabytes) + " MB.");
    if (megabytes > 2) writeLine("Encryption/Decryption may take a long time!");
    writeLine("Loss of all Data is possible, if");
    writeLine(" - Program has BUGS");
    writeLine(" - Program is interrupted while coding data");
    writeLine(" - you forget your KEYWORD(S)");
    const std::string yes =
        check.status == DriveCheck::Status::unclear || check.explicitOnly ? explicitAnswer(direction) : "Yes";
    writeLine("Do you want do continue? Type \"" + yes + "\" or something else if not.");
    console::writeText("Your answer: ");
    const Asked asked = askedOn(drive, check);
    const std::string answer = console::readLine();
    if (answer == yes) {
        // The answer holds for the drive as it was asked about: checked
        // again, it must say the same, and nothing may have been written.
        DriveCheck again = checkDrive(drive, cipher, start, direction, check.record);
        if (askedOn(drive, again) != asked) {
            writeLine(refusedWhy(drive, "was written while the question waited; run the command again to have it "
                                         "checked as it is now"));
            return DriveDecision::unusable;
        }
        check = std::move(again);
        return DriveDecision::proceed;
    }
    if (answer == "Yes") {
        // Meant to go on, but the check asks for more than a Yes here.
        writeLine(refusedWhy(drive, std::string("is not what ") + (direction == Direction::encryption ? "an " : "a ") +
                                         runWord(direction) + " expects, and only \"" + yes + "\" goes on"));
        return DriveDecision::unusable;
    }
    return DriveDecision::declined;
}

}  // namespace

DriveDecision confirmDriveRun(const std::string& letter, Direction direction, const CipherContext& cipher,
                              const ChainBlock& start, std::unique_ptr<Drive>& drive, DriveCheck& check,
                              const platform::SectorServices& services) {
    using console::writeLine;
    writeLine(std::string("Warning: Drive encryption/decryption on Drive ") + letter + " !");
    std::string problem;
    drive = Drive::open(letter, problem, services);
    if (drive == nullptr || drive->getTotalSectors() == 0) {
        writeLine(std::string("Error: Unable to access Drive") + letter);
        writeLine("kavex: " + problem);
        return DriveDecision::unusable;
    }
    if (drive->getSectorSize() % 8 != 0) {
        writeLine(std::string("Error: Sectorsize is not fitting.") + letter);
        return DriveDecision::unusable;
    }
    std::string refusal;
    std::shared_ptr<DriveRecord> record = lockDriveRecord(*drive, cipher, start, refusal);
    if (record == nullptr) {
        check = DriveCheck{};
        check.why = refusal;
    } else {
        check = checkDrive(*drive, cipher, start, direction, std::move(record));
    }
    if (!tellCheck(letter, *drive, direction, check)) return DriveDecision::unusable;
    return ask(letter, *drive, direction, cipher, start, check);
}

}  // namespace kavex
