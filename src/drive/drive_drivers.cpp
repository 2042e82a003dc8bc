#include "drive/drive_drivers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/output.h"
#include "console/progress.h"
#include "file/pipeline.h"
#include "file/work_buffer.h"
#include "platform/platform.h"
#include "platform/stop.h"

namespace kavex {

namespace {

Direction opposite(Direction d) {
    return d == Direction::encryption ? Direction::decryption : Direction::encryption;
}

const char* doneWord(Direction d) { return d == Direction::encryption ? "encrypted" : "decrypted"; }
const char* runWord(Direction d) { return d == Direction::encryption ? "encryption" : "decryption"; }

std::string range(std::uint64_t first, std::uint64_t count) {
    return "sectors " + std::to_string(first) + "-" + std::to_string(first + count - 1);
}

std::string where(const Drive& drive) { return std::string("drive ") + drive.letter() + " ('" + drive.path() + "')"; }

std::string percent(double share) {
    char text[16];
    std::snprintf(text, sizeof text, "%.2f%%", share * 100.0);
    return text;
}

// How the transformed range of a record reads to the user.
std::string standing(char letter, const DriveRecordState& s) {
    const std::uint64_t last = s.totalSectors - 1;
    if (s.hi <= s.lo) return std::string("Drive ") + letter + " is as it was before the run.";
    return std::string("Drive ") + letter + ": sectors " + std::to_string(s.lo) + "-" + std::to_string(s.hi - 1) +
           " of 1-" + std::to_string(last) + " are " + doneWord(s.direction) + " (" +
           percent(static_cast<double>(s.hi - s.lo) / static_cast<double>(last)) + "), the others not.";
}

// The transform that a region op applies.
Direction transformOf(const DriveRecordState& s) {
    return s.op == RegionOp::extend || s.op == RegionOp::extendBottom ? s.direction : opposite(s.direction);
}

// Whether the op's regions go from low sectors to high ones.
bool ascending(RegionOp op) { return op == RegionOp::extend || op == RegionOp::shrinkBottom; }

// The transformed range once the op's region is done.
void applyRegion(DriveRecordState& s, const Block& lastCipher, const Block& beforeLastCipher) {
    switch (s.op) {
        case RegionOp::extend:
            s.hi += s.count;
            s.edgeAtHi[0] = beforeLastCipher;
            s.edgeAtHi[1] = lastCipher;
            break;
        case RegionOp::shrinkTop:
            s.hi -= s.count;
            s.edgeAtHi[0] = s.edge[0];
            s.edgeAtHi[1] = s.edge[1];
            break;
        case RegionOp::shrinkBottom: s.lo += s.count; break;
        case RegionOp::extendBottom: s.lo -= s.count; break;
        case RegionOp::none: break;
    }
}

// The work of one run over a drive: its geometry, its cipher and record.
class DriveWork {
public:
    DriveWork(const Drive& drive, const CipherContext& cipher, const ChainBlock& start)
        : drive_(drive), cipher_(cipher), start_(start), sectorSize_(drive.getSectorSize()),
          blocksPerSector_(sectorSize_ / 8), last_(drive.getTotalSectors() - 1) {}

    std::uint32_t sectorSize() const { return sectorSize_; }
    std::uint64_t last() const { return last_; }

    void read(std::uint64_t first, std::uint32_t count, std::uint8_t* data) const {
        if (const int err = drive_.readSectors(first, count, data); err != 0)
            throw Stop::error(161, "read " + range(first, count) + " of " + where(drive_) + " (" +
                                       platform::errorText(err) + ")");
    }

    [[noreturn]] void stopWriting(int err, const std::string& what) const {
        const int number = err == EROFS || err == EACCES || err == EPERM ? 150
                           : err == ENOSPC || err == EDQUOT                ? 101
                                                                           : 160;
        throw Stop::error(number, what + " of " + where(drive_) + " (" + platform::errorText(err) + ")");
    }

    void write(std::uint64_t first, std::uint32_t count, const std::uint8_t* data) const {
        if (const int err = drive_.writeSectors(first, count, data); err != 0)
            stopWriting(err, "write " + range(first, count));
        // Durable region by region: a write-back failure shows at its region.
        if (const int err = drive_.flush(); err != 0) stopWriting(err, "flush " + range(first, count));
    }

    // The two cipher blocks before sector `first`, as the drive holds them
    // now (sector first - 1 in cipher form), or the start value at sector 1.
    void cipherBefore(std::uint64_t first, Block edge[2]) const {
        edge[0] = Block{};
        edge[1] = start_.value;
        if (first <= 1) return;
        WorkBuffer sector(sectorSize_);
        read(first - 1, 1, sector.data());
        std::memcpy(edge[0].data(), sector.data() + sectorSize_ - 16, 8);
        std::memcpy(edge[1].data(), sector.data() + sectorSize_ - 8, 8);
    }

    // Sectors in cipher form get their digests; `chain` is the cipher block
    // before them.
    void digests(const std::uint8_t* cipherForm, std::uint32_t count, std::vector<std::uint64_t>& sums) const {
        sums.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) sums[i] = digest64(cipherForm + i * sectorSize_, sectorSize_);
    }

    // Encrypts one sector in place after the cipher block `chain`.
    void encryptSector(std::uint8_t* sector, const Block& chain) const {
        ChainBlock c{chain, start_.cbc};
        cipher_.encrypt(sector, blocksPerSector_, c);
    }

    // Whether the sector before `first` is in the form the record says: in
    // cipher form its last two blocks are the edge; in plain form its last
    // block is what the edge decrypts to.
    bool edgeHolds(const DriveRecordState& s, std::uint64_t first, const Block edge[2]) const {
        if (first <= 1) return !s.cbc || edge[1] == start_.value;
        const std::uint64_t e = first - 1;
        const bool transformed = e >= s.lo && e < s.hi;
        const bool cipherForm = transformed == (s.direction == Direction::encryption);
        WorkBuffer sector(sectorSize_);
        read(e, 1, sector.data());
        Block lastTwo[2];
        std::memcpy(lastTwo[0].data(), sector.data() + sectorSize_ - 16, 8);
        std::memcpy(lastTwo[1].data(), sector.data() + sectorSize_ - 8, 8);
        if (cipherForm) return lastTwo[0] == edge[0] && lastTwo[1] == edge[1];
        Block plain = edge[1];
        ChainBlock c{edge[0], s.cbc};
        cipher_.decrypt(plain.data(), 1, c);
        return plain == lastTwo[1];
    }

    // The region in flight: every sector old or new, told apart by its
    // digest; rebuilt in cipher form into `cipherForm`. false when a sector
    // is neither.
    bool rebuild(const DriveRecordState& s, std::uint8_t* cipherForm) const {
        read(s.start, s.count, cipherForm);
        Block chain = s.edge[1];
        for (std::uint32_t i = 0; i < s.count; ++i) {
            std::uint8_t* sector = cipherForm + i * sectorSize_;
            if (digest64(sector, sectorSize_) != s.sums[i]) {
                // Not in cipher form: the plain form, encrypted, must give it.
                encryptSector(sector, chain);
                if (digest64(sector, sectorSize_) != s.sums[i]) return false;
            }
            std::memcpy(chain.data(), sector + sectorSize_ - 8, 8);
        }
        return true;
    }

    // Completes the region in flight from its cipher form.
    void complete(DriveRecordState& s, std::uint8_t* cipherForm) const {
        Block tail[2];
        std::memcpy(tail[0].data(), cipherForm + s.count * sectorSize_ - 16, 8);
        std::memcpy(tail[1].data(), cipherForm + s.count * sectorSize_ - 8, 8);
        if (transformOf(s) == Direction::decryption) {
            ChainBlock c{s.edge[1], s.cbc};
            cipher_.decrypt(cipherForm, s.count * blocksPerSector_, c);
        }
        write(s.start, s.count, cipherForm);
        applyRegion(s, tail[1], tail[0]);
        s.op = RegionOp::none;
    }

    const Drive& drive_;
    const CipherContext& cipher_;
    const ChainBlock& start_;
    std::uint32_t sectorSize_;
    std::uint64_t blocksPerSector_;
    std::uint64_t last_;
};

std::unique_ptr<DriveRecord> recordOf(const Drive& drive) {
    const DriveIdentity& id = drive.identity();
    return std::make_unique<DriveRecord>(id.device, id.inode, id.size, id.sectorZeroDigest);
}

// The next region op of a run in `direction` over the recorded range, or none.
RegionOp nextOp(const DriveRecordState& s, Direction direction) {
    const std::uint64_t end = s.totalSectors;  // one past the last sector
    if (direction == s.direction) {
        if (s.hi < end) return RegionOp::extend;
        if (s.lo > 1) return RegionOp::extendBottom;
        return RegionOp::none;
    }
    if (s.hi <= s.lo) return RegionOp::none;
    return s.direction == Direction::encryption ? RegionOp::shrinkTop : RegionOp::shrinkBottom;
}

}  // namespace

RecordLookup lookUpRecord(const Drive& drive, const CipherContext& cipher, const ChainBlock& start) {
    RecordLookup lookup;
    auto record = recordOf(drive);
    lookup.path = record->path();
    int err = 0;
    std::optional<DriveRecordState> state = record->load(err);
    if (err != 0) {
        lookup.status = RecordLookup::Status::unreadable;
        lookup.why = platform::errorText(err);
        return lookup;
    }
    if (!state) return lookup;
    lookup.state = *state;
    if (state->check != recordCheck(cipher, start) || state->cbc != start.cbc) {
        lookup.status = RecordLookup::Status::otherKey;
        return lookup;
    }
    const DriveWork work(drive, cipher, start);
    lookup.region.resize(static_cast<std::size_t>(state->count) * drive.getSectorSize());
    const bool holds = state->sectorSize == drive.getSectorSize() && state->totalSectors == drive.getTotalSectors() &&
                       state->op != RegionOp::none && state->lo <= state->hi && state->hi <= state->totalSectors &&
                       state->start >= 1 && state->start + state->count <= state->totalSectors &&
                       work.edgeHolds(*state, state->start, state->edge) && work.rebuild(*state, lookup.region.data());
    lookup.status = holds ? RecordLookup::Status::resume : RecordLookup::Status::notInState;
    if (!holds) lookup.region.clear();
    return lookup;
}

DriveDecision confirmDriveRun(const std::string& letter, Direction direction, const CipherContext& cipher,
                              const ChainBlock& start, std::unique_ptr<Drive>& drive, RecordLookup& lookup,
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
    lookup = lookUpRecord(*drive, cipher, start);
    const DriveRecordState& s = lookup.state;
    switch (lookup.status) {
        case RecordLookup::Status::none: break;
        case RecordLookup::Status::unreadable:
            writeLine("error: the record '" + lookup.path + "' of drive " + letter + " cannot be read (" +
                      lookup.why + "); nothing was changed");
            return DriveDecision::unusable;
        case RecordLookup::Status::otherKey:
            writeLine("error: drive " + letter + " holds an interrupted " + runWord(s.direction) +
                      " under another key, mode or start value (record '" + lookup.path +
                      "'); nothing was changed");
            return DriveDecision::unusable;
        case RecordLookup::Status::notInState:
            writeLine("error: drive " + letter + " is not in the state its record '" + lookup.path +
                      "' describes (restored from a copy, or written since?); nothing was changed");
            return DriveDecision::unusable;
        case RecordLookup::Status::resume: {
            DriveRecordState settled = s;
            applyRegion(settled, {}, {});
            // Where it stopped: the edge of the done part that it was moving.
            const bool bottom = s.op == RegionOp::shrinkBottom || s.op == RegionOp::extendBottom;
            writeLine("An interrupted " + std::string(runWord(s.direction)) + " of drive " + letter +
                      " stopped at sector " + std::to_string(bottom ? settled.lo : settled.hi) + " (record '" +
                      lookup.path + "').");
            writeLine(standing(drive->letter(), settled));
            writeLine(direction == s.direction
                          ? std::string("Going on finishes the ") + runWord(s.direction) + "."
                          : std::string("Going on turns the ") + doneWord(s.direction) + " part back.");
            break;
        }
    }
    const std::uint64_t megabytes = drive->getSizeInMB();
    writeLine(std::string("Size of ") + letter + " is about " + std::to_string(megabytes) + " MB.");
    if (megabytes > 2) writeLine("Encryption/Decryption may take a long time!");
    writeLine("Loss of all Data is possible, if");
    writeLine(" - Program has BUGS");
    writeLine(" - Program is interrupted while coding data");
    writeLine(" - you forget your KEYWORD(S)");
    writeLine("Do you want do continue? Type \"Yes\" or something else if not.");
    console::writeText("Your answer: ");
    return console::readLine() == "Yes" ? DriveDecision::proceed : DriveDecision::declined;
}

void runDrive(Drive& drive, const CipherContext& cipher, const ChainBlock& start, Direction direction,
              const RecordLookup& lookup, const RunSeams& seams, const DriveSeams& driveSeams) {
    DriveWork work(drive, cipher, start);
    auto record = recordOf(drive);
    DriveRecordState state;
    if (lookup.status == RecordLookup::Status::resume) {
        int err = 0;
        (void)record->load(err);  // the sequence goes on from the record's
        state = lookup.state;
    } else {
        state.sectorSize = work.sectorSize();
        state.totalSectors = drive.getTotalSectors();
        state.direction = direction;
        state.cbc = start.cbc;
        state.check = recordCheck(cipher, start);
        state.edgeAtHi[1] = start.value;
    }
    const std::uint64_t sectorsToDo = [&] {
        DriveRecordState s = state;
        if (s.op != RegionOp::none) applyRegion(s, {}, {});
        if (direction == s.direction) return (s.totalSectors - s.hi) + (s.lo - 1);
        return s.hi - s.lo;
    }();
    std::uint64_t sectorsDone = 0;
    console::Progress progress;
    progress.beginProgress(std::string(1, drive.letter()), direction);

    bool recorded = lookup.status == RecordLookup::Status::resume;
    const auto saveRecord = [&](const DriveRecordState& s, std::uint64_t region) {
        recorded = true;
        if (const int err = record->save(s, driveSeams.recordHalfWritten); err != 0)
            throw Stop::error(platform::dosErrorCode(err, record->path(), true),
                              "write record '" + record->path() + "' (" + platform::errorText(err) + ")");
        if (driveSeams.after) driveSeams.after(DriveStep::recordWritten, region);
    };
    // Every stop says last where the drive stands, from the record.
    const auto noted = [&](Stop stop) {
        stop.note = recorded ? standing(drive.letter(), state) + " The record is '" + record->path() +
                                   "'; running the same command again finishes the run."
                             : std::string("Drive ") + drive.letter() + " is as it was before the run.";
        return stop;
    };

    try {
        std::uint64_t region = 0;
        if (state.op != RegionOp::none) {
            // The region in flight of an interrupted run is completed first,
            // from the cipher form the look-up rebuilt (the drive has been
            // ours alone since).
            std::vector<std::uint8_t> cipherForm = lookup.region;
            work.complete(state, cipherForm.data());
            if (driveSeams.after) driveSeams.after(DriveStep::regionWritten, region);
            ++region;
        }
        for (RegionOp op = nextOp(state, direction); op != RegionOp::none; op = nextOp(state, direction)) {
            // All regions of one op go through one pipeline.
            DriveRecordState s = state;
            s.op = op;
            const Direction transform = transformOf(s);
            const bool serial = start.cbc && transform == Direction::encryption;
            const PipelineShape shape = pipelineShapeFor(serial, work.sectorSize());
            const std::uint64_t perUnit = shape.unitBytes / work.sectorSize();
            const bool up = ascending(op);
            // The edge the regions walk from, and how far they go.
            std::uint64_t next = op == RegionOp::extend ? state.hi : op == RegionOp::shrinkBottom ? state.lo
                                 : op == RegionOp::shrinkTop                                      ? state.hi
                                                                                                  : state.lo;
            const std::uint64_t limit = op == RegionOp::extend         ? state.totalSectors
                                        : op == RegionOp::shrinkBottom ? state.hi
                                        : op == RegionOp::shrinkTop    ? state.lo
                                                                       : 1;
            Block readerEdge[2] = {state.edgeAtHi[0], state.edgeAtHi[1]};
            if (op == RegionOp::shrinkBottom) work.cipherBefore(state.lo, readerEdge);
            ChainBlock running{readerEdge[1], start.cbc};
            // Going up under encryption, the cipher blocks before a region are
            // known only once the region before it is encrypted.
            Block writerTail[2] = {readerEdge[0], readerEdge[1]};

            PipelineStages stages;
            stages.read = [&](Unit& unit) {
                if (next == limit) return false;
                const std::uint64_t count = up ? std::min(perUnit, limit - next) : std::min(perUnit, next - limit);
                const std::uint64_t first = up ? next : next - count;
                next = up ? next + count : first;
                unit.first = first;
                unit.bytes = count * work.sectorSize();
                unit.last = next == limit;
                work.read(first, static_cast<std::uint32_t>(count), unit.data);
                if (!up) {
                    // Going down, the chain value is the sector below, still untouched.
                    Block edge[2];
                    work.cipherBefore(first, edge);
                    unit.chainBefore = edge[0];
                    unit.chainIn = edge[1];
                } else {
                    unit.chainBefore = readerEdge[0];
                    unit.chainIn = readerEdge[1];
                    if (transform == Direction::decryption) {
                        std::memcpy(readerEdge[0].data(), unit.data + unit.bytes - 16, 8);
                        std::memcpy(readerEdge[1].data(), unit.data + unit.bytes - 8, 8);
                    }
                }
                return true;
            };
            stages.transform = [&](Unit& unit) {
                const auto count = static_cast<std::uint32_t>(unit.bytes / work.sectorSize());
                const auto tail = [&] {
                    std::memcpy(unit.cipherTail[0].data(), unit.data + unit.bytes - 16, 8);
                    std::memcpy(unit.cipherTail[1].data(), unit.data + unit.bytes - 8, 8);
                };
                if (transform == Direction::decryption) {
                    work.digests(unit.data, count, unit.sums);
                    tail();
                    ChainBlock c{unit.chainIn, start.cbc};
                    cipher.decrypt(unit.data, unit.bytes / 8, c);
                } else if (serial) {
                    cipher.encrypt(unit.data, unit.bytes / 8, running);
                    tail();
                    work.digests(unit.data, count, unit.sums);
                } else {
                    ChainBlock c{unit.chainIn, start.cbc};
                    cipher.encrypt(unit.data, unit.bytes / 8, c);
                    tail();
                    work.digests(unit.data, count, unit.sums);
                }
            };
            stages.write = [&](const Unit& unit) {
                s = state;
                s.op = op;
                s.start = unit.first;
                s.count = static_cast<std::uint32_t>(unit.bytes / work.sectorSize());
                s.edge[0] = up && transform == Direction::encryption ? writerTail[0] : unit.chainBefore;
                s.edge[1] = up && transform == Direction::encryption ? writerTail[1] : unit.chainIn;
                writerTail[0] = unit.cipherTail[0];
                writerTail[1] = unit.cipherTail[1];
                s.sums = unit.sums;
                saveRecord(s, region);
                work.write(s.start, s.count, unit.data);
                applyRegion(s, unit.cipherTail[1], unit.cipherTail[0]);
                s.op = RegionOp::none;
                state = s;
                if (driveSeams.after) driveSeams.after(DriveStep::regionWritten, region);
                ++region;
                sectorsDone += unit.bytes / work.sectorSize();
                if (sectorsToDo > 0)
                    progress.showProgress(static_cast<double>(sectorsDone) / static_cast<double>(sectorsToDo) *
                                          100.0);
                if (seams.afterUnit) seams.afterUnit(region);
            };
            // The last region of the whole run lets an interrupt pass: the run is complete.
            runPipeline(shape, stages);
        }
    } catch (const Stop& stop) {
        throw noted(stop);
    }
    if (const int err = record->remove(); err != 0)
        throw noted(Stop::error(platform::dosErrorCode(err, record->path(), true),
                                "remove record '" + record->path() + "' (" + platform::errorText(err) + ")"));
    progress.endProgress();
}

namespace {
void runWithoutDialogue(Drive& drive, const CipherContext& cipher, const ChainBlock& chain, Direction direction,
                        const RunSeams& seams, const DriveSeams& driveSeams) {
    const RecordLookup lookup = lookUpRecord(drive, cipher, chain);
    if (lookup.status != RecordLookup::Status::none && lookup.status != RecordLookup::Status::resume)
        throw Stop::error(5, "use the record '" + lookup.path + "' of " + where(drive));
    runDrive(drive, cipher, chain, direction, lookup, seams, driveSeams);
}
}  // namespace

void encryptDrive(Drive& drive, const CipherContext& cipher, ChainBlock chain, const RunSeams& seams,
                  const DriveSeams& driveSeams) {
    runWithoutDialogue(drive, cipher, chain, Direction::encryption, seams, driveSeams);
}

void decryptDrive(Drive& drive, const CipherContext& cipher, ChainBlock chain, const RunSeams& seams,
                  const DriveSeams& driveSeams) {
    runWithoutDialogue(drive, cipher, chain, Direction::decryption, seams, driveSeams);
}

}  // namespace kavex
