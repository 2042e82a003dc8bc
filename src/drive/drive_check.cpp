// The drive check: what the drive and its record say before a run changes
// anything, as a verdict for the dialogue and the run.
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/output.h"
#include "drive/drive_drivers.h"
#include "drive/drive_state.h"
#include "drive/drive_work.h"
#include "drive/witness.h"
#include "platform/files.h"
#include "platform/secret_memory.h"

namespace kavex {

using platform::WorkBuffer;

namespace {

// The state `s` of a record that the drive should be in, outside the region
// in flight: whether sector `sector` is encrypted with this key, or nothing
// where the look at it cannot tell (near an edge, whose chain block may be
// in the other form).
std::optional<bool> recordedForm(const DriveRecordState& s, std::uint64_t sector) {
    const auto near = [&](std::uint64_t edge) { return sector + 1 >= edge && sector <= edge + 1; };
    if (near(s.lo) || near(s.hi)) return std::nullopt;
    if (s.op != RegionOp::none && sector + 1 >= s.start && sector <= s.start + s.count) return std::nullopt;
    const bool transformed = sector >= s.lo && sector < s.hi;
    return transformed == (s.direction == Direction::encryption);
}

// The groups of the witness that differ, as the user reads them.
std::string differing(const WitnessMap& map, const std::vector<Block>& now, const std::vector<Block>& recorded) {
    std::vector<std::string> names;
    for (std::size_t g = 0; g < map.groups(); ++g)
        if (now[g] != recorded[g]) names.push_back(map.name(g));
    return listed(names) + (names.size() == 1 ? " differs" : " differ");
}

// Sector numbers in ascending order as ranges: "sectors 5-7 and 12".
std::string sectorRanges(const std::vector<std::uint64_t>& sectors) {
    std::vector<std::string> ranges;
    for (std::size_t i = 0; i < sectors.size();) {
        std::size_t j = i;
        while (j + 1 < sectors.size() && sectors[j + 1] == sectors[j] + 1) ++j;
        ranges.push_back(j == i ? std::to_string(sectors[i])
                                : std::to_string(sectors[i]) + "-" + std::to_string(sectors[j]));
        i = j + 1;
    }
    return (sectors.size() == 1 ? "sector " : "sectors ") + listed(ranges);
}

// Whether a record's state can describe this drive at all: read before
// anything of the drive is read by it.
bool saneRecord(const Drive& drive, const DriveRecordState& s, const WitnessMap& map, bool sealing) {
    const std::uint64_t total = drive.getTotalSectors();
    return s.regionSectors > 0 && s.lo >= 1 && s.lo <= s.hi && s.hi <= total &&
           (sealing || (s.op != RegionOp::none && s.start >= 1 && s.count > 0 && s.start + s.count <= total &&
                        s.sums.size() == s.count * drive.getSectorSize() / pieceBytes)) &&
           s.ahead < total && s.witness.size() == map.groups();
}

// What a resume's check reads off the drive, to hold against its record.
struct RecordedEvidence {
    Examination seen;
    std::vector<Block> witness;  // as the drive stands, the region in flight left out
    bool sectorZeroChanged = false;  // outside the seal
    bool edgeHolds = true;           // the sector before the region in flight
    std::vector<std::uint64_t> lost;  // sectors of that region neither as they were nor as the run makes them
    enum class Ahead { asItWas, newForm, otherwise } ahead = Ahead::asItWas;  // the sector the run goes on with
};

RecordedEvidence readRecorded(const DriveWork& work, const RecordKey& key, const DriveRecordState& s,
                              const WitnessMap& map, bool sealing) {
    const Drive& drive = work.drive();
    RecordedEvidence e;
    e.seen = examineDrive(drive, work.cipher(), work.start(), s.regionSectors);
    e.witness = map.take(drive, key, s.start, s.count);
    if (drive.seal()) {
        // Sector 0 as the seal and the record give it back, against the
        // digest the seal keeps: a writer that ignored the seal may have
        // written it too (a new label).
        std::array<std::uint8_t, 512> boot{};
        std::memcpy(boot.data(), drive.originalBoot(), boot.size());
        std::memcpy(boot.data() + sealAt, s.sealCover.data(), sealBytes);
        e.sectorZeroChanged = digest64(boot.data(), boot.size()) != drive.identity().sectorZeroDigest;
    }
    e.edgeHolds = sealing || work.edgeHolds(s, s.start, s.edge);
    Block tail[2]{};
    work.settle(s, false, tail, {}, &e.lost);
    if (s.ahead == 0) return e;
    const std::uint32_t size = drive.getSectorSize();
    WorkBuffer sector(size);
    work.read(s.ahead, 1, sector.data());
    if (digest64(sector.data(), size) == s.aheadDigest) return e;
    Block before[2] = {tail[0], tail[1]};
    if (!ascending(s.op)) work.cipherBefore(s.ahead, before);
    ChainBlock chain{before[1], s.cbc};
    work.cipher().transform(opposite(transformOf(s.direction, s.op)), sector.data(), size / 8, chain);
    e.ahead = digest64(sector.data(), size) == s.aheadDigest ? RecordedEvidence::Ahead::newForm
                                                             : RecordedEvidence::Ahead::otherwise;
    return e;
}

// Whether sectors of the done part (`inDone`) or past it show the other
// form than the record has them in.
std::optional<Finding> contradicted(const DriveRecordState& s, const Examination& seen, bool inDone) {
    return contradiction(seen.findings, [&s, inDone](std::uint64_t sector) {
        const bool done = sector >= s.lo && sector < s.hi;
        return done == inDone ? recordedForm(s, sector) : std::nullopt;
    });
}

// What another program wrote since the run stopped (one that ignored the
// seal, or wrote before it was on), as the evidence shows it against the
// record: the witness, the sector before the region in flight, pieces of
// that region that cannot be told as they were or as the run makes them,
// the first sector after it, sector 0 outside the seal, and sectors past
// the done part that show the done form.
std::vector<std::string> changesSince(const DriveRecordState& s, const WitnessMap& map, const RecordedEvidence& e) {
    std::vector<std::string> changes;
    if (e.witness != s.witness) changes.push_back(differing(map, e.witness, s.witness));
    if (e.sectorZeroChanged) changes.emplace_back("sector 0 differs outside the seal");
    if (!e.edgeHolds)
        changes.push_back(sectorWord(s.start - 1) + ", next to the region in flight, is not as the run left it");
    if (e.ahead == RecordedEvidence::Ahead::otherwise)
        changes.push_back(sectorWord(s.ahead) + ", which the run goes on with, is not as it was");
    // After a changed piece the chain (in CBC) is no longer known, so the
    // new pieces after it cannot be told either.
    if (!e.lost.empty())
        changes.push_back(sectorRanges(e.lost) + " of the region in flight cannot be told as " +
                          (e.lost.size() == 1 ? "it was or as the run makes it"
                                              : "they were or as the run makes them"));
    if (const auto wrong = contradicted(s, e.seen, false))
        changes.push_back(describe({*wrong}) + ", which the record has " +
                          (wrong->seen == Seen::plain ? "encrypted" : "plain"));
    return changes;
}

// A resume on a drive another program wrote since the run stopped. What a
// mount or mtools writes lands in the form of the part it falls in.
// Turning the done part back would chain (in CBC) the changed sectors'
// cipher text into sectors that were encrypted under the old one; finishing
// transforms what was written where the run has not been, so it goes on
// only by the explicit answer, once that is copied off.
void writtenSince(const Drive& drive, const DriveRecordState& s, const std::vector<std::string>& changes,
                  const std::vector<std::uint64_t>& lost, Direction direction, DriveCheck& c) {
    const std::string written = "was written since the run stopped (" + listed(changes) + ")";
    if (direction != s.direction) {
        c.status = DriveCheck::Status::refused;
        c.why = refusedWhy(drive, written) + ". Turning the " + doneWord(s.direction) +
                " part back would not give the drive as it was; copy off and delete what was written since, "
                "then finish the run with the same command and \"" + explicitAnswer(s.direction) + "\".";
        return;
    }
    c.explicitOnly = true;
    c.writtenSince = true;
    c.notes.push_back("Drive " + std::string(1, drive.letter()) + " " + written + ". What was written to sectors "
                      "the run has not reached yet would be " + doneWord(direction) +
                      " with them and lost: copy it off and delete it before going on.");
    const bool one = lost.size() == 1;
    c.notes.push_back(std::string("What cannot be brought back: the sectors that program changed hold what it "
                                  "wrote, not what was there before") +
                      (lost.empty() ? ""
                                    : " (" + sectorRanges(lost) + " of the region in flight " +
                                          (one ? "stays as it is)" : "stay as they are)")) +
                      (s.cbc ? "; in CBC the first 8 bytes of the next sector the run transforms after each go "
                               "with them"
                             : "") +
                      ". Every other sector is " + doneWord(direction) + " exactly, none a second time.");
}

// The verdict on a resume: from the record's state and what was read off
// the drive, nothing else.
DriveCheck judgeRecorded(const Drive& drive, const DriveRecordState& s, const WitnessMap& map,
                         const RecordedEvidence& e, const std::string& path, Direction direction) {
    DriveCheck c;
    c.status = DriveCheck::Status::refused;
    // Where the done part shows the other form, the drive is not the one the
    // record was made on as it stood (restored from an older copy, say):
    // going on would leave part of it in the wrong form for good.
    if (const auto wrong = contradicted(s, e.seen, true)) {
        c.why = refusedWhy(drive, "is not in the state its record '" + path + "' describes: " + describe({*wrong}));
        return c;
    }
    // The sector the run goes on with is written first and alone: in its
    // new form it shows a later run (a newer state of the record lost), in
    // any other form another writer.
    if (e.ahead == RecordedEvidence::Ahead::newForm) {
        c.why = refusedWhy(drive, "has moved past the state its record '" + path + "' describes (sector " +
                                      std::to_string(s.ahead) + " has changed: a newer state of the record lost?)");
        return c;
    }
    c.status = DriveCheck::Status::resume;
    c.state = s;
    if (const std::vector<std::string> changes = changesSince(s, map, e); !changes.empty())
        writtenSince(drive, s, changes, e.lost, direction, c);
    return c;
}

DriveCheck checkRecorded(const DriveWork& work, const RecordKey& key, const DriveRecordState& s,
                         const std::string& path, Direction direction) {
    const Drive& drive = work.drive();
    // A run records its first state, nothing in flight, before it seals
    // the volume.
    const bool sealing = s.op == RegionOp::none && s.start == 0 && s.count == 0 && s.sums.empty() && s.ahead == 0;
    const WitnessMap map(drive.geometry(), s.directories);
    if (!saneRecord(drive, s, map, sealing)) {
        DriveCheck c;
        c.why = refusedWhy(drive, "is not in the state its record '" + path +
                                      "' describes (restored from a copy, or written since?)");
        return c;
    }
    return judgeRecorded(drive, s, map, readRecorded(work, key, s, map, sealing), path, direction);
}

// A fresh run whose evidence stops short of the end: a run whose record was
// lost leaves a boundary past the evidence unseen, and there a Yes would
// transform sectors a second time. And a start value sector 1 cannot check.
void askBeyondTheEvidence(const DriveWork& work, Direction direction, const Examination& seen,
                          const DriveVerdict& v, DriveCheck& c) {
    const std::uint64_t total = work.total();
    if (v.reach / seen.probeGrid < (total - 1) / seen.probeGrid) {
        c.status = DriveCheck::Status::unclear;
        c.why = "Drive " + std::string(1, work.drive().letter()) + " shows itself " +
                (direction == Direction::encryption ? "plain" : "encrypted with this key, mode and start value") +
                " up to " + sectorWord(v.reach) + " of 1-" + std::to_string(total - 1) +
                "; past it no sector shows either form (no zero sectors, FAT or directories there).";
        c.notes.push_back("If a run on it was interrupted and its record lost, sectors past " + sectorWord(v.reach) +
                          " may already be " + doneWord(direction) + "; going on would " +
                          (direction == Direction::encryption ? "encrypt" : "decrypt") + " them a second time.");
    }
    if (direction == Direction::decryption && work.start().cbc && !seen.startChecked)
        c.notes.push_back("The start value cannot be checked on this drive (sector 1 holds nothing known); a wrong "
                          "one garbles the first 8 bytes of sector 1 alone, and decrypting again with the right one "
                          "does not bring them back.");
}

// The verdict of an encryption on a drive without record that is neither
// partly encrypted nor plain but for its files.
void judgeForEncryption(const Drive& drive, bool cbc, const Examination& seen, const DriveVerdict& v,
                        const std::string& found, DriveCheck& c) {
    using K = DriveVerdict::Kind;
    if (v.kind == K::plain) c.status = DriveCheck::Status::fresh;
    else if (v.anyEncrypted) {
        // In CBC only sector 1's first block shows the start value.
        c.why = refusedWhy(drive, !cbc || seen.startChecked
                                  ? "is already encrypted with this key, mode and start value" + found
                              : seen.otherStart
                                  ? "is already encrypted with this key and mode" + found +
                                        ", under another start value (sector 1 decrypts to all zero except "
                                        "its first block)"
                                  : "is already encrypted with this key and mode" + found +
                                        " (the start value cannot be checked: sector 1 holds nothing known)");
    }
    else c.status = DriveCheck::Status::unclear;
}

// The same for a decryption; true where the verdict is complete as it is.
bool judgeForDecryption(const Drive& drive, bool cbc, const Examination& seen, const DriveVerdict& v,
                        const std::string& found, DriveCheck& c) {
    using K = DriveVerdict::Kind;
    const std::string letter(1, drive.letter());
    // Two readings: another start value, or a plain sector 1 that held
    // something in its first 8 bytes alone. The user knows which.
    if (v.kind == K::encrypted && cbc && seen.otherStart) {
        c.status = DriveCheck::Status::unclear;
        c.why = "Drive " + letter + " is encrypted with this key and mode, but sector 1 decrypts to all zero "
                "except its first block: another start value leaves it so, and so does a sector 1 that held "
                "something in its first 8 bytes alone.";
        c.notes.push_back("A wrong start value garbles those 8 bytes alone, and encrypting again with it brings "
                          "them back.");
        return true;
    }
    if (v.kind == K::encrypted) c.status = DriveCheck::Status::fresh;
    else if (v.kind == K::plain) c.why = refusedWhy(drive, "is not encrypted" + found);
    // Neither: another key, or a volume whose FAT start was damaged
    // (maybe before it was encrypted anyway); only the explicit answer
    // goes on, unless a plain sector proves it is not encrypted whole.
    else if (!v.anyPlain) c.status = DriveCheck::Status::unclear;
    else c.why = refusedWhy(drive, "is not encrypted with this key, mode and start value" + found +
                                       ": another key, mode or start value?");
    return false;
}

// The verdict on a drive without record: from its examination alone.
DriveCheck judgeUnrecorded(const DriveWork& work, const Examination& seen, Direction direction) {
    DriveCheck c;
    c.status = DriveCheck::Status::refused;
    const Drive& drive = work.drive();
    // A run from here keeps its witness over the directories found now.
    c.state.directories = seen.directories;
    const DriveVerdict v = judge(seen.findings);
    const std::string found = " (" + describe(seen.findings) + ")";
    const std::string letter(1, drive.letter());
    using K = DriveVerdict::Kind;
    if (v.kind == K::partly && v.encryptedInPlainFilesOnly) {
        // Two readings: a run whose record is lost, or files of a plain
        // volume that hold this key's cipher text. The user knows which.
        c.status = DriveCheck::Status::unclear;
        c.cipherTextInFiles = direction == Direction::encryption;
        c.why = "Drive " + letter + " is plain but for sectors inside its files that decrypt to all zero" + found +
                ": files made with this key (containers) hold such sectors, and so does an interrupted run whose "
                "record is lost.";
        c.notes.push_back(direction == Direction::encryption
                              ? "If no run on it was interrupted, encrypting it is safe; otherwise going on "
                                "encrypts part of it a second time."
                              : "If no run on it was interrupted, it is not encrypted and decrypting it garbles it.");
        return c;
    }
    if (v.kind == K::partly) {
        c.why = refusedWhy(drive, "is partly encrypted with this key, mode and start value and has no record of a "
                                  "run" + found + ": an interrupted run whose record is lost?");
        return c;
    }
    if (direction == Direction::encryption) judgeForEncryption(drive, work.start().cbc, seen, v, found, c);
    else if (judgeForDecryption(drive, work.start().cbc, seen, v, found, c)) return c;
    if (c.status == DriveCheck::Status::unclear) {
        c.why = "Drive " + letter + " starts neither as a plain FAT volume nor as one " +
                "encrypted with this key, mode and start value" + found + ".";
        const std::string again = std::string("going on may ") +
                                  (direction == Direction::encryption ? "encrypt" : "garble") + " it a second time.";
        if (!seen.otherMode.empty())
            c.notes.push_back("Its FAT starts as this key decrypts it " + seen.otherMode +
                              ": it looks like it was encrypted " + seen.otherMode + "; " + again);
        else
            c.notes.push_back("No mode fits its FAT start: the key looks wrong, or its FAT is damaged; " + again);
        return c;
    }
    if (c.status == DriveCheck::Status::fresh) askBeyondTheEvidence(work, direction, seen, v, c);
    return c;
}

DriveCheck checkUnrecorded(const DriveWork& work, Direction direction, std::uint64_t regionSectors) {
    return judgeUnrecorded(work, examineDrive(work.drive(), work.cipher(), work.start(), regionSectors), direction);
}


// The check where no record of this volume is found: a sealed volume
// without its record is refused; otherwise the drive is judged as it is.
DriveCheck checkNoRecord(const DriveWork& work, const DriveRecord& record, const std::string& path,
                         Direction direction, std::uint64_t regionSectors, const std::vector<std::string>* homes) {
    const Drive& drive = work.drive();
    DriveCheck c;
    if (const auto& seal = drive.seal()) {
        // Only the record tells how far the run got since it sealed
        // the volume: without it no sector can be told safely.
        const Direction recorded = seal->recorded == 'e' ? Direction::encryption : Direction::decryption;
        const std::string done =
            seal->hi > seal->lo ? "sectors " + std::to_string(seal->lo) + "-" + std::to_string(seal->hi - 1) +
                                      " were " + doneWord(recorded)
                                : std::string("nothing was done yet");
        c.why = refusedWhy(drive, "is sealed by an interrupted " + std::string(runWord(recorded)) +
                                      " of this program (" + done + " when its last run began), but its "
                                      "record is not found");
        c.notes.push_back("Put the run's record back as '" + path + "' (from a backup of " + recordFolder() +
                          ") and run the same command again: with it, the run is finished or undone "
                          "exactly. Without it the sectors past " + std::to_string(seal->hi) +
                          " cannot be told apart, and nothing is changed.");
    } else {
        c = checkUnrecorded(work, direction, regionSectors != 0 ? regionSectors : regionSectorsFor(drive));
    }
    if (c.status == DriveCheck::Status::refused) {
        // Another user's run keeps its record in that user's folder,
        // which this runner does not take records from: named only.
        const std::vector<std::string> there = record.elsewhere(homes != nullptr ? *homes : platform::userHomes());
        for (const std::string& other : there)
            c.notes.push_back("'" + other + "' in another user's state folder bears this volume's record "
                              "name: the run is most likely that user's, who goes on with it by the same "
                              "command.");
        if (there.empty() && drive.seal())
            c.notes.push_back("A run started by another user keeps its record in that user's state folder: "
                              "that user goes on with it.");
    }
    return c;
}

}  // namespace

std::uint64_t regionSectorsFor(const Drive& drive) {
    const std::uint64_t volume = drive.getTotalSectors() * drive.getSectorSize();
    std::uint64_t bytes = std::uint64_t{32} << 20;
    // About 4096 regions on a large drive, at most 128 MiB each (its digests
    // are 2 MiB, held in memory while it is in flight).
    while (bytes < (std::uint64_t{128} << 20) && bytes * 4096 < volume) bytes *= 2;
    return bytes / drive.getSectorSize();
}

std::string explicitAnswer(Direction direction) {
    return direction == Direction::encryption ? "Encrypt anyway" : "Decrypt anyway";
}

std::shared_ptr<DriveRecord> lockDriveRecord(const Drive& drive, const CipherContext& cipher, const ChainBlock& start,
                                             std::string& refusal) {
    auto record = std::make_shared<DriveRecord>(drive, cipher, start);
    std::string why;
    if (record->lock(why) == 0) return record;
    refusal = refusedWhy(drive, why);
    return nullptr;
}

DriveCheck checkDrive(const Drive& drive, const CipherContext& cipher, const ChainBlock& start, Direction direction,
                      std::shared_ptr<DriveRecord> record, std::uint64_t regionSectors,
                      const std::vector<std::string>* homes) {
    const DriveWork work(drive, cipher, start);
    DriveCheck c;
    const RecordKey& key = record->key();
    DriveRecord::Loaded loaded = record->load();
    DriveRecordState& s = loaded.state;
    const std::string path = loaded.place.path();
    const std::string copyOf = loaded.copyOf;
    // Only ours is gone on in; the others leave the record where it is.
    if (loaded.found == DriveRecord::Found::ours) record->adopt(std::move(loaded.place));
    switch (loaded.found) {
        case DriveRecord::Found::unusable:
            c.why = refusedWhy(drive, "has a record '" + path + "' that cannot be used (" + loaded.why + ")");
            break;
        case DriveRecord::Found::otherKey:
            c.why = std::string("error: drive ") + drive.letter() + " holds an interrupted " + runWord(s.direction) +
                    " under another key, mode or start value (record '" + path + "'); nothing was changed";
            break;
        case DriveRecord::Found::damaged:
            c.why = refusedWhy(drive, "has a record '" + path +
                                          "' that does not prove itself under this key (damaged or forged)");
            break;
        case DriveRecord::Found::ours:
            // A record found in another user's folder (root's) is that
            // user's to go on with.
            if (const int err = copyOf.empty() ? platform::mayWrite(path) : 0; err != 0) {
                c.why = refusedWhy(drive, "has a record '" + path + "' that this user cannot write (" +
                                              platform::errorText(err) + "); run as the user who started the run");
                break;
            }
            c = checkRecorded(work, key, s, path, direction);
            if (c.status == DriveCheck::Status::resume && !copyOf.empty())
                c.notes.insert(c.notes.begin(),
                               "The record was made on '" + copyOf + "', which still holds this volume: '" +
                                   drive.path() + "' is a copy of it. The run goes on here under a record of its own "
                                   "('" + path + "'); the record of '" + copyOf + "' stays for it.");
            break;
        case DriveRecord::Found::none:
            c = checkNoRecord(work, *record, path, direction, regionSectors, homes);
            break;
    }
    c.recordPath = path;
    c.others = record->others();
    c.record = std::move(record);
    return c;
}

}  // namespace kavex
