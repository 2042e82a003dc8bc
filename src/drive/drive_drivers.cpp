#include "drive/drive_drivers.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "console/console.h"
#include "console/output.h"
#include "console/progress.h"
#include "drive/drive_state.h"
#include "drive/witness.h"
#include "pipeline/pipeline.h"
#include "pipeline/writeback.h"
#include "platform/drive_target.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/secret_memory.h"
#include "platform/stop.h"

namespace kavex {

using platform::WorkBuffer;

namespace {

Direction opposite(Direction d) {
    return d == Direction::encryption ? Direction::decryption : Direction::encryption;
}

const char* doneWord(Direction d) { return d == Direction::encryption ? "encrypted" : "decrypted"; }
const char* runWord(Direction d) { return d == Direction::encryption ? "encryption" : "decryption"; }

std::string range(std::uint64_t first, std::uint64_t count) {
    return "sectors " + std::to_string(first) + "-" + std::to_string(first + count - 1);
}

std::string percent(double share) {
    char text[16];
    std::snprintf(text, sizeof text, "%.2f%%", share * 100.0);
    return text;
}

// How the drive reads to the user: the transformed range of the state, and
// the region in flight, which its record settles.
std::string standing(char letter, std::uint64_t totalSectors, const DriveRecordState& s) {
    const std::uint64_t last = totalSectors - 1;
    const std::string drive = std::string("Drive ") + letter;
    const bool inFlight = s.op != RegionOp::none && s.count > 0;
    const std::string unsettled =
        inFlight ? range(s.start, s.count) + " are unsettled (the record settles them), " : std::string();
    if (s.hi <= s.lo)
        return inFlight ? drive + ": " + unsettled + "the others are as they were before the run."
                        : drive + " is as it was before the run.";
    return drive + ": sectors " + std::to_string(s.lo) + "-" + std::to_string(s.hi - 1) + " of 1-" +
           std::to_string(last) + " are " + doneWord(s.direction) + " (" +
           percent(static_cast<double>(s.hi - s.lo) / static_cast<double>(last)) + "), " + unsettled +
           "the others not.";
}

// The transform that a region op applies in a run of `direction`.
Direction transformOf(Direction direction, RegionOp op) {
    return op == RegionOp::extend || op == RegionOp::extendBottom ? direction : opposite(direction);
}

// Whether the op's regions go from low sectors to high ones.
bool ascending(RegionOp op) { return op == RegionOp::extend || op == RegionOp::shrinkBottom; }

// The transformed range once the op's region is done; `tail` holds the
// region's last two blocks in cipher form.
void applyRegion(DriveRecordState& s, const Block tail[2]) {
    switch (s.op) {
        case RegionOp::extend:
            s.hi += s.count;
            s.edgeAtHi[0] = tail[0];
            s.edgeAtHi[1] = tail[1];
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
    s.op = RegionOp::none;
    s.sums.clear();
}

void lastTwo(const std::uint8_t* end, Block two[2]) {
    std::memcpy(two[0].data(), end - 16, 8);
    std::memcpy(two[1].data(), end - 8, 8);
}

// The next region op of a run in `direction` over the recorded range, or none.
RegionOp nextOp(const DriveRecordState& s, Direction direction, std::uint64_t totalSectors) {
    if (direction == s.direction) {
        if (s.hi < totalSectors) return RegionOp::extend;
        if (s.lo > 1) return RegionOp::extendBottom;
        return RegionOp::none;
    }
    if (s.hi <= s.lo) return RegionOp::none;
    return s.direction == Direction::encryption ? RegionOp::shrinkTop : RegionOp::shrinkBottom;
}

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
    void cipherBefore(std::uint64_t first, Block edge[2]) const {
        edge[0] = Block{};
        edge[1] = start_.value;
        if (first <= 1) return;
        WorkBuffer sector(sectorSize_);
        read(first - 1, 1, sector.data());
        lastTwo(sector.data() + sectorSize_, edge);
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
        Block stored[2];
        lastTwo(sector.data() + sectorSize_, stored);
        if (cipherForm) return stored[0] == edge[0] && stored[1] == edge[1];
        Block plain = edge[1];
        ChainBlock c{edge[0], s.cbc};
        cipher_.decrypt(plain.data(), 1, c);
        return plain == stored[1];
    }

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
                std::vector<std::uint64_t>* lost = nullptr) const {
        const Direction transform = transformOf(s.direction, s.op);
        constexpr std::size_t chunkBytes = std::size_t{1} << 20;
        const std::uint64_t perChunk = std::max<std::uint64_t>(1, chunkBytes / sectorSize_);
        WorkBuffer chunk(perChunk * sectorSize_);
        WorkBuffer other(pieceBytes);
        Block chain = s.edge[1];  // the cipher block before the piece
        std::size_t piece = 0;
        for (std::uint64_t at = s.start; at < s.start + s.count; at += perChunk) {
            const std::uint64_t count = std::min(perChunk, s.start + s.count - at);
            read(at, count, chunk.data());
            for (std::size_t off = 0; off < count * sectorSize_; off += pieceBytes, ++piece) {
                std::uint8_t* p = chunk.data() + off;
                ChainBlock c{chain, s.cbc};
                if (pieceDigest(p) != s.sums[piece]) {
                    // Not old: new, if its inverse transform gives the old digest.
                    std::memcpy(other.data(), p, pieceBytes);
                    cipher_.transform(opposite(transform), other.data(), pieceBytes / 8, c);
                    if (pieceDigest(other.data()) != s.sums[piece]) {
                        if (lost == nullptr) return false;
                        const std::uint64_t sector = at + off / sectorSize_;
                        if (lost->empty() || lost->back() != sector) lost->push_back(sector);
                        std::memcpy(chain.data(), p + pieceBytes - 8, 8);
                        lastTwo(p + pieceBytes, tail);
                        continue;
                    }
                    std::memcpy(p, other.data(), pieceBytes);
                    c = ChainBlock{chain, s.cbc};
                }
                // p holds the old form; the cipher form is the old one of a
                // decryption and the new one of an encryption.
                if (transform == Direction::decryption) std::memcpy(chain.data(), p + pieceBytes - 8, 8);
                if (transform == Direction::decryption && off + pieceBytes == count * sectorSize_) {
                    lastTwo(p + pieceBytes, tail);
                }
                cipher_.transform(transform, p, pieceBytes / 8, c);
                if (transform == Direction::encryption) {
                    chain = c.value;
                    lastTwo(p + pieceBytes, tail);
                }
            }
            if (complete) write(at, count, chunk.data());
            if (written) written(at, count, chunk.data());
        }
        if (complete) flush(s.start, s.count);
        return true;
    }

private:
    const Drive& drive_;
    const CipherContext& cipher_;
    const ChainBlock& start_;
    std::uint32_t sectorSize_;
    std::uint64_t total_;
};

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

std::string refusedWhy(const Drive& drive, const std::string& what) {
    return std::string("error: drive ") + drive.letter() + " " + what + "; nothing was changed";
}

// The groups of the witness that differ, as the user reads them.
std::string differing(const WitnessMap& map, const std::vector<Block>& now, const std::vector<Block>& recorded) {
    std::vector<std::string> names;
    for (std::size_t g = 0; g < map.groups(); ++g)
        if (now[g] != recorded[g]) names.push_back(map.name(g));
    return listed(names) + (names.size() == 1 ? " differs" : " differ");
}

std::string sectorWord(std::uint64_t sector) { return "sector " + std::to_string(sector); }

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

DriveCheck checkRecorded(const DriveWork& work, const RecordKey& key, DriveRecordState& s, const std::string& path,
                         Direction direction) {
    DriveCheck c;
    c.status = DriveCheck::Status::refused;
    const Drive& drive = work.drive();
    const std::string notInState = refusedWhy(drive, "is not in the state its record '" + path +
                                                         "' describes (restored from a copy, or written since?)");
    const std::uint64_t total = drive.getTotalSectors();
    // A run records its first state, nothing in flight, before it seals
    // the volume.
    const bool sealing = s.op == RegionOp::none && s.start == 0 && s.count == 0 && s.sums.empty() && s.ahead == 0;
    const bool sane = s.regionSectors > 0 && s.lo >= 1 && s.lo <= s.hi && s.hi <= total &&
                      (sealing || (s.op != RegionOp::none && s.start >= 1 && s.count > 0 &&
                                   s.start + s.count <= total &&
                                   s.sums.size() == s.count * drive.getSectorSize() / pieceBytes)) &&
                      s.ahead < total;
    const WitnessMap map(drive.geometry(), s.directories);
    if (!sane || s.witness.size() != map.groups()) {
        c.why = notInState;
        return c;
    }
    const Examination seen = examineDrive(drive, work.cipher(), work.start(), s.regionSectors);
    // Where the done part shows the other form, the drive is not the one the
    // record was made on as it stood (restored from an older copy, say):
    // going on would leave part of it in the wrong form for good.
    const auto recordedOutside = [&](bool inDone) {
        return [&s, inDone](std::uint64_t sector) {
            const bool done = sector >= s.lo && sector < s.hi;
            return done == inDone ? recordedForm(s, sector) : std::nullopt;
        };
    };
    if (const auto wrong = contradiction(seen.findings, recordedOutside(true))) {
        c.why = refusedWhy(drive, "is not in the state its record '" + path + "' describes: " +
                                      describe({*wrong}));
        return c;
    }
    // Anything else that is not as the record says was written by another
    // program since the run stopped (one that ignored the seal, or wrote
    // before it was on): the witness, the sector before the region in
    // flight, pieces of that region that cannot be told as they were or as
    // the run makes them, the first sector after it, sector 0 outside the
    // seal, and sectors past the done part that show the done form.
    std::vector<std::string> changes;
    if (const std::vector<Block> now = map.take(drive, key, s.start, s.count); now != s.witness)
        changes.push_back(differing(map, now, s.witness));
    if (drive.seal()) {
        // Sector 0 as the seal and the record give it back, against the
        // digest the seal keeps: a writer that ignored the seal may have
        // written it too (a new label).
        std::array<std::uint8_t, 512> boot{};
        std::memcpy(boot.data(), drive.originalBoot(), boot.size());
        std::memcpy(boot.data() + sealAt, s.sealCover.data(), sealBytes);
        if (digest64(boot.data(), boot.size()) != drive.identity().sectorZeroDigest)
            changes.emplace_back("sector 0 differs outside the seal");
    }
    if (!sealing && !work.edgeHolds(s, s.start, s.edge))
        changes.push_back(sectorWord(s.start - 1) + ", next to the region in flight, is not as the run left it");
    std::vector<std::uint64_t> lost;
    Block tail[2]{};
    work.settle(s, false, tail, {}, &lost);
    // The sector the run goes on with is written first and alone: in its
    // new form it shows a later run (a newer state of the record lost), in
    // any other form another writer.
    if (s.ahead != 0) {
        const std::uint32_t size = drive.getSectorSize();
        WorkBuffer sector(size);
        work.read(s.ahead, 1, sector.data());
        if (digest64(sector.data(), size) != s.aheadDigest) {
            Block before[2] = {tail[0], tail[1]};
            if (!ascending(s.op)) work.cipherBefore(s.ahead, before);
            ChainBlock chain{before[1], s.cbc};
            work.cipher().transform(opposite(transformOf(s.direction, s.op)), sector.data(), size / 8, chain);
            if (digest64(sector.data(), size) == s.aheadDigest) {
                c.why = refusedWhy(drive, "has moved past the state its record '" + path +
                                              "' describes (sector " + std::to_string(s.ahead) +
                                              " has changed: a newer state of the record lost?)");
                return c;
            }
            changes.push_back(sectorWord(s.ahead) + ", which the run goes on with, is not as it was");
        }
    }
    // After a changed piece the chain (in CBC) is no longer known, so the
    // new pieces after it cannot be told either.
    if (!lost.empty())
        changes.push_back(sectorRanges(lost) + " of the region in flight cannot be told as " +
                          (lost.size() == 1 ? "it was or as the run makes it" : "they were or as the run makes them"));
    if (const auto wrong = contradiction(seen.findings, recordedOutside(false)))
        changes.push_back(describe({*wrong}) + ", which the record has " +
                          (wrong->seen == Seen::plain ? "encrypted" : "plain"));
    c.status = DriveCheck::Status::resume;
    c.state = s;
    if (changes.empty()) return c;
    // What a mount or mtools writes lands in the form of the part it falls
    // in. Turning the done part back would chain (in CBC) the changed
    // sectors' cipher text into sectors that were encrypted under the old
    // one; finishing transforms what was written where the run has not been,
    // so it goes on only by the explicit answer, once that is copied off.
    const std::string written = "was written since the run stopped (" + listed(changes) + ")";
    if (direction != s.direction) {
        c.status = DriveCheck::Status::refused;
        c.why = refusedWhy(drive, written) + ". Turning the " + doneWord(s.direction) +
                " part back would not give the drive as it was; copy off and delete what was written since, "
                "then finish the run with the same command and \"" + explicitAnswer(s.direction) + "\".";
        return c;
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
    return c;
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

DriveCheck checkUnrecorded(const DriveWork& work, Direction direction, std::uint64_t regionSectors) {
    DriveCheck c;
    c.status = DriveCheck::Status::refused;
    const Drive& drive = work.drive();
    const Examination seen = examineDrive(drive, work.cipher(), work.start(), regionSectors);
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
    if (direction == Direction::encryption) {
        if (v.kind == K::plain) c.status = DriveCheck::Status::fresh;
        else if (v.anyEncrypted) {
            // In CBC only sector 1's first block shows the start value.
            const bool cbc = work.start().cbc;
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
    } else {
        // Two readings: another start value, or a plain sector 1 that held
        // something in its first 8 bytes alone. The user knows which.
        if (v.kind == K::encrypted && work.start().cbc && seen.otherStart) {
            c.status = DriveCheck::Status::unclear;
            c.why = "Drive " + letter + " is encrypted with this key and mode, but sector 1 decrypts to all zero "
                    "except its first block: another start value leaves it so, and so does a sector 1 that held "
                    "something in its first 8 bytes alone.";
            c.notes.push_back("A wrong start value garbles those 8 bytes alone, and encrypting again with it brings "
                              "them back.");
            return c;
        }
        if (v.kind == K::encrypted) c.status = DriveCheck::Status::fresh;
        else if (v.kind == K::plain) c.why = refusedWhy(drive, "is not encrypted" + found);
        // Neither: another key, or a volume whose FAT start was damaged
        // (maybe before it was encrypted anyway); only the explicit answer
        // goes on, unless a plain sector proves it is not encrypted whole.
        else if (!v.anyPlain) c.status = DriveCheck::Status::unclear;
        else c.why = refusedWhy(drive, "is not encrypted with this key, mode and start value" + found +
                                           ": another key, mode or start value?");
    }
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

namespace {

// The check under `record`, locked by this run.
DriveCheck checkLocked(const Drive& drive, const CipherContext& cipher, const ChainBlock& start, Direction direction,
                       std::uint64_t regionSectors, std::shared_ptr<DriveRecord> record,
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
                const std::vector<std::string> there = record->elsewhere(homes != nullptr ? *homes : platform::userHomes());
                for (const std::string& other : there)
                    c.notes.push_back("'" + other + "' in another user's state folder bears this volume's record "
                                      "name: the run is most likely that user's, who goes on with it by the same "
                                      "command.");
                if (there.empty() && drive.seal())
                    c.notes.push_back("A run started by another user keeps its record in that user's state folder: "
                                      "that user goes on with it.");
            }
            break;
    }
    c.recordPath = path;
    c.others = record->others();
    c.record = std::move(record);
    return c;
}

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

}  // namespace

DriveCheck checkDrive(const Drive& drive, const CipherContext& cipher, const ChainBlock& start, Direction direction,
                      std::uint64_t regionSectors, const std::vector<std::string>* homes) {
    auto record = std::make_shared<DriveRecord>(drive, cipher, start);
    std::string why;
    if (record->lock(why) != 0) {
        DriveCheck c;
        c.why = refusedWhy(drive, why);
        return c;
    }
    return checkLocked(drive, cipher, start, direction, regionSectors, std::move(record), homes);
}

namespace {

// A region as the reader planned it, for the writer to record.
struct RegionPlan {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    Block edge[2]{};  // the cipher blocks before it, where the reader knows them
    Block tail[2]{};  // its last two blocks in cipher form, for a decryption (from the reader)
    std::uint64_t ahead = 0;
    std::uint64_t aheadDigest = 0;
    std::vector<std::uint64_t> sums;
};

// A run over a drive: settles a region in flight, then walks each region op
// in turn (RegionWalk); owns the record, the state it describes and the
// progress line, and says in every stop where the drive stands.
class DriveRun {
public:
    DriveRun(const Drive& drive, const CipherContext& cipher, const ChainBlock& start, Direction direction,
             const DriveCheck& check, const RunSeams& seams, const DriveSeams& driveSeams)
        : work_(drive, cipher, start), record_(*check.record), key_(record_.key()), direction_(direction),
          seams_(seams), driveSeams_(driveSeams), cipherTextInFiles_(check.cipherTextInFiles),
          writtenSince_(check.status == DriveCheck::Status::resume && check.writtenSince),
          witness_(drive.geometry(), check.state.directories) {
        if (check.status == DriveCheck::Status::resume) {
            state_ = check.state;
            recorded_ = true;
        } else {
            state_.regionSectors = driveSeams.regionSectors != 0 ? driveSeams.regionSectors : regionSectorsFor(drive);
            state_.direction = direction;
            state_.cbc = start.cbc;
            state_.edgeAtHi[1] = start.value;
            state_.directories = check.state.directories;
            state_.witness = witness_.take(drive, key_, 0, 0);
        }
    }

    void run();

    const DriveWork& work() const { return work_; }
    const WitnessMap& witness() const { return witness_; }
    const RecordKey& key() const { return key_; }
    DriveRecordState& state() { return state_; }
    const RunSeams& seams() const { return seams_; }
    bool cipherTextInFiles() const { return cipherTextInFiles_; }
    bool writtenSince() const { return writtenSince_; }

    void saveRecord(DriveRecordState&& s) {
        if (const int err = record_.save(s, driveSeams_.recordHalfWritten); err != 0)
            throw Stop::error(platform::dosErrorCode(err, record_.path(), true),
                              "write record '" + record_.path() + "' (" + platform::errorText(err) + ")");
        recorded_ = true;
        state_ = std::move(s);
        if (driveSeams_.after) driveSeams_.after(DriveStep::recordWritten, region_);
    }

    // The region in flight is written: its pieces' new digests, folded
    // into `written`, join the witness.
    void regionDone(const Block tail[2], const std::vector<Block>& written) {
        for (std::size_t g = 0; g < written.size(); ++g)
            for (int b = 0; b < 8; ++b) state_.witness[g][b] ^= written[g][b];
        applyRegion(state_, tail);
        if (driveSeams_.after) driveSeams_.after(DriveStep::regionWritten, region_);
        ++region_;
    }

    // Before the run changes a sector, the volume is sealed against every
    // other writer (boot_sector.h): the record keeps the bytes the seal
    // covers first, then the seal is made durable.
    void seal() {
        const Drive& drive = work_.drive();
        const std::uint32_t size = work_.sectorSize();
        WorkBuffer current(size);
        work_.read(0, 1, current.data());
        if (!drive.seal()) {
            std::memcpy(state_.sealCover.data(), drive.originalBoot() + sealAt, sealBytes);
            DriveRecordState s = state_;
            saveRecord(std::move(s));
        }
        WorkBuffer sealed(size);
        std::memcpy(sealed.data(), current.data(), size);
        originalBoot(sealed.data());
        DriveSeal seal;
        seal.recorded = state_.direction == Direction::encryption ? 'e' : 'd';
        seal.running = direction_ == Direction::encryption ? 'e' : 'd';
        seal.cbc = state_.cbc;
        seal.lo = state_.lo;
        seal.hi = state_.hi;
        seal.regionSectors = state_.regionSectors;
        putSeal(sealed.data(), seal);
        sealed_ = sealed_ || drive.seal().has_value();
        if (std::memcmp(sealed.data(), current.data(), size) != 0) {
            work_.write(0, 1, sealed.data());
            sealed_ = true;
            work_.flush(0, 1);
        }
        if (driveSeams_.after) driveSeams_.after(DriveStep::sealed, region_);
    }

    // The run is complete: sector 0 exactly as it was, made durable before
    // the record goes.
    void unseal() {
        const std::uint32_t size = work_.sectorSize();
        WorkBuffer current(size);
        work_.read(0, 1, current.data());
        WorkBuffer original(size);
        std::memcpy(original.data(), current.data(), size);
        originalBoot(original.data());
        // Where another writer changed sector 0 (the check named it), it
        // keeps what that writer wrote there.
        if (!writtenSince_ && digest64(original.data(), 512) != work_.drive().identity().sectorZeroDigest)
            throw Stop::error(5, "unseal sector 0 of " + work_.drive().where() +
                                     ": the record does not give it back as it was");
        if (std::memcmp(original.data(), current.data(), size) == 0) return;
        constexpr std::uint64_t boot = 0;
        work_.write(boot, 1, original.data());
        work_.flush(boot, 1);
        sealed_ = false;
        if (driveSeams_.after) driveSeams_.after(DriveStep::unsealed, region_);
    }

    void sectorsDone(std::uint64_t count) {
        done_ += count;
        const std::uint64_t all = work_.total() > 1 ? work_.total() - 1 : 0;
        if (all > 0)
            progress_.showProgress(static_cast<double>(all - toDo_ + done_) / static_cast<double>(all) * 100.0);
    }

private:
    // The first 512 bytes of sector 0 as they were, into `sector`.
    void originalBoot(std::uint8_t* sector) const {
        std::memcpy(sector, work_.drive().originalBoot(), 512);
        std::memcpy(sector + sealAt, state_.sealCover.data(), sealBytes);
    }

    // Where the drive stands, for the stop's note; `otherForm`: the drive
    // showed the other form where the run needed its own, so the done part
    // is to be turned back, not the run finished.
    Stop noted(Stop stop, bool otherForm) const {
        const std::string next = otherForm ? "; the opposite command turns the done part back."
                                             : "; running the same command again finishes the run.";
        const std::string seal = sealed_ ? " Sector 0 holds the run's seal, which keeps FAT drivers off the drive "
                                           "until the run is finished or undone."
                                         : std::string();
        stop.note = recorded_ ? standing(work_.drive().letter(), work_.total(), state_) + seal + " The record is '" +
                                    record_.path() + "'" + next
                              : std::string("Drive ") + work_.drive().letter() + " is as it was before the run.";
        return stop;
    }

    DriveWork work_;
    DriveRecord& record_;
    const RecordKey& key_;
    Direction direction_;
    const RunSeams& seams_;
    const DriveSeams& driveSeams_;
    bool cipherTextInFiles_;
    bool writtenSince_;
    DriveRecordState state_;
    bool recorded_ = false;
    bool sealed_ = false;  // sector 0 holds the seal
    std::uint64_t region_ = 0;
    std::uint64_t toDo_ = 0;
    std::uint64_t done_ = 0;
    console::Progress progress_;
    WitnessMap witness_;
};

// The reader's stop where the drive shows the other form than the run
// needs: the done part is then to be turned back, not the run finished.
// It travels up the pipeline's stop path as it was thrown.
struct FoundOtherForm {
    Stop stop;
};

// How one op walks its regions, in one place: which way, by which
// transform, between which sectors, and where each region's cipher form
// (its edge before it and its tail, the chain into the next) is known. An
// encryption's cipher form is what the writer writes; a decryption's what
// the reader reads, below a region going down the untouched sectors under it.
struct WalkRules {
    WalkRules(const DriveWork& work, const DriveRecordState& s, RegionOp op)
        : op(op), up(ascending(op)), cbc(s.cbc), regionSectors(s.regionSectors),
          transform(transformOf(s.direction, op)) {
        serial = cbc && transform == Direction::encryption;
        from = op == RegionOp::extend || op == RegionOp::shrinkTop ? s.hi : s.lo;
        limit = op == RegionOp::extend         ? work.total()
                : op == RegionOp::shrinkBottom ? s.hi
                : op == RegionOp::shrinkTop    ? s.lo
                                               : 1;
    }
    bool cipherWritten() const { return transform == Direction::encryption; }
    bool tailRead() const { return up && !cipherWritten(); }
    // The grid of regions: boundaries at the multiples of the region size
    // (aligned on the device), at sector 1 and at the end.
    std::uint64_t boundaryAbove(std::uint64_t s) const { return (s / regionSectors + 1) * regionSectors; }
    std::uint64_t boundaryBelow(std::uint64_t s) const { return (s - 1) / regionSectors * regionSectors; }

    RegionOp op;
    bool up;
    bool cbc;
    std::uint64_t regionSectors;
    Direction transform = Direction::encryption;
    bool serial = false;  // one chain, unit after unit
    // The user answered that files of the plain volume may hold this key's
    // cipher text: a sector that decrypts to all zero is then no proof.
    bool cipherTextInFiles = false;
    // Another program wrote the drive since the run stopped, and the user
    // answered that it goes on: its sectors are no proof either.
    bool writtenSince = false;
    std::uint64_t from = 0;
    std::uint64_t limit = 0;
};

// The regions planned by the reader, for the writer, in order.
class PlannedRegions {
public:
    void push(std::shared_ptr<RegionPlan> plan) {
        const std::lock_guard<std::mutex> lock(mutex_);
        plans_.push_back(std::move(plan));
    }
    std::shared_ptr<RegionPlan> pop() {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<RegionPlan> plan = std::move(plans_.front());
        plans_.pop_front();
        return plan;
    }
private:
    std::mutex mutex_;
    std::deque<std::shared_ptr<RegionPlan>> plans_;
};

// The reader's stage: plans each region (the digests of its old contents,
// its edge, the sector ahead) as it reaches it, then reads its units. The
// next region is surveyed (its digests, the sector ahead) on a thread of its
// own while this one's units stream, so that its reading no longer holds up
// the writer between regions: it is untouched until its own record, so
// what is read early is what it holds then. What the survey finds (a failed
// read, the other form) stops the run when the reader reaches that region,
// as it did when the region was read then.
class RegionReader {
public:
    RegionReader(const DriveWork& work, const WalkRules& rules, const DriveRecordState& s, PlannedRegions& plans,
                 std::uint64_t perUnit)
        : work_(work), rules_(rules), plans_(plans), perUnit_(perUnit), next_(rules.from),
          regionFirst_(rules.from), regionEnd_(rules.from) {
        edge_[0] = s.edgeAtHi[0];
        edge_[1] = s.edgeAtHi[1];
        if (rules.op == RegionOp::shrinkBottom) work.cipherBefore(s.lo, edge_);
    }
    ~RegionReader() {
        // A stopped run waits for its survey, which reads and nothing else.
        if (surveying_.valid()) surveying_.wait();
    }
    RegionReader(const RegionReader&) = delete;
    RegionReader& operator=(const RegionReader&) = delete;

    // The chain value before the op's first sector.
    const Block& startEdge(int i) const { return edge_[i]; }

    bool read(Unit& unit) {
        const bool up = rules_.up;
        if (next_ == rules_.limit) return false;
        if (up ? next_ == regionEnd_ : next_ == regionFirst_) plan(unit);
        const std::uint64_t count =
            up ? std::min(perUnit_, regionEnd_ - next_) : std::min(perUnit_, next_ - regionFirst_);
        const std::uint64_t first = up ? next_ : next_ - count;
        next_ = up ? next_ + count : first;
        unit.first = first;
        unit.bytes = count * work_.sectorSize();
        unit.last = next_ == rules_.limit;
        work_.read(first, count, unit.data);
        if (!up) {
            // Going down, the chain value is the sector below, still untouched.
            Block edge[2];
            work_.cipherBefore(first, edge);
            unit.chainIn = edge[1];
            return true;
        }
        unit.chainIn = edge_[1];
        if (rules_.tailRead()) {
            lastTwo(unit.data + unit.bytes, edge_);
            // Set before the unit is handed on, so the writer, which takes
            // the tail after that unit, sees it; the writer may have taken
            // the plan from the queue already.
            if (next_ == regionEnd_) {
                planning_->tail[0] = edge_[0];
                planning_->tail[1] = edge_[1];
            }
        }
        return true;
    }

private:
    struct Bounds {
        std::uint64_t first;
        std::uint64_t end;
    };

    // The region the walk reaches at `next`.
    Bounds regionAt(std::uint64_t next) const {
        if (rules_.up) return {next, std::min(rules_.limit, rules_.boundaryAbove(next))};
        return {std::max(rules_.limit, rules_.boundaryBelow(next)), next};
    }

    void plan(Unit& scratch) {
        const Bounds region = regionAt(next_);
        std::shared_ptr<RegionPlan> plan;
        if (surveying_.valid() && surveyed_ == region.first) plan = surveying_.get();
        else plan = survey(region, scratch.data, scratch.capacity);
        if (!rules_.up) work_.cipherBefore(region.first, plan->edge);
        else {
            plan->edge[0] = edge_[0];
            plan->edge[1] = edge_[1];
        }
        regionFirst_ = region.first;
        regionEnd_ = region.end;
        planning_ = plan;
        plans_.push(std::move(plan));
        surveyAfter(region, scratch.capacity);
    }

    // Starts the survey of the region after `region`, if the op has one.
    void surveyAfter(const Bounds& region, std::size_t capacity) {
        const std::uint64_t next = rules_.up ? region.end : region.first;
        if (next == rules_.limit) return;
        const Bounds following = regionAt(next);
        if (surveyBuffer_ == nullptr) surveyBuffer_ = std::make_unique<WorkBuffer>(capacity);
        try {
            surveying_ = std::async(std::launch::async, [this, following] {
                return survey(following, surveyBuffer_->data(), surveyBuffer_->size());
            });
            surveyed_ = following.first;
        } catch (const std::system_error&) {
            // No thread to be had: the region is surveyed when it is reached.
        }
    }

    // A region's plan as far as its old contents tell it: the digests of its
    // pieces and the sector ahead of it; read through `buffer`.
    std::shared_ptr<RegionPlan> survey(const Bounds& region, std::uint8_t* buffer, std::size_t capacity) const {
        auto plan = std::make_shared<RegionPlan>();
        plan->first = region.first;
        plan->count = region.end - region.first;
        const std::uint32_t size = work_.sectorSize();
        plan->sums.reserve(plan->count * size / pieceBytes);
        const std::uint64_t perRead = capacity / size;
        for (std::uint64_t at = region.first; at < region.end; at += perRead) {
            const std::uint64_t count = std::min(perRead, region.end - at);
            work_.read(at, count, buffer);
            for (std::size_t off = 0; off < count * size; off += pieceBytes)
                plan->sums.push_back(pieceDigest(buffer + off));
            guard(at, count, buffer);
        }
        const std::uint64_t ahead = rules_.up ? (region.end < rules_.limit ? region.end : 0)
                                              : (region.first > rules_.limit ? region.first - 1 : 0);
        if (ahead != 0) {
            work_.read(ahead, 1, buffer);
            plan->ahead = ahead;
            plan->aheadDigest = digest64(buffer, size);
        }
        return plan;
    }

    // A drive transformed only in part, by a run whose record is lost, shows
    // where this run meets the other form: no encrypted sector is all zero,
    // and a plain one decrypts to all zero only by a chance of 2^-64 in its
    // first block. Such a sector stops the run before its region is
    // recorded, which would otherwise transform it a second time.
    void guard(std::uint64_t first, std::uint64_t count, const std::uint8_t* data) const {
        // With a record that holds, past the done part only another program
        // can have left the done form.
        if (rules_.writtenSince) return;
        const std::uint32_t size = work_.sectorSize();
        const auto stop = [&](std::uint64_t k, const char* what) {
            throw FoundOtherForm{Stop::error(
                5, std::string(rules_.transform == Direction::decryption ? "decrypt" : "encrypt") + " sector " +
                       std::to_string(first + k) + " of " + work_.drive().where() + ": " + what +
                       " (a drive transformed only in part, by a run whose record is lost?)")};
        };
        if (rules_.transform == Direction::decryption) {
            for (std::uint64_t k = 0; k < count; ++k)
                if (allZero(data + k * size, size)) stop(k, "it is all zero, so it was never encrypted");
            return;
        }
        // The first block of every sector but the chunk's first (whose chain
        // block this run may have changed), decrypted in one batch, in
        // secret memory as every decryption is.
        if (count < 2 || rules_.cipherTextInFiles) return;
        const WorkBuffer firstBlocks((count - 1) * 8);
        for (std::uint64_t k = 1; k < count; ++k) std::memcpy(firstBlocks.data() + (k - 1) * 8, data + k * size, 8);
        ChainBlock ecb;
        work_.cipher().decrypt(firstBlocks.data(), count - 1, ecb);
        for (std::uint64_t k = 1; k < count; ++k) {
            std::uint8_t* b = firstBlocks.data() + (k - 1) * 8;
            if (rules_.cbc)
                for (int i = 0; i < 8; ++i) b[i] ^= data[k * size - 8 + i];
            if (!allZero(b, 8)) continue;
            WorkBuffer sector(size);
            std::memcpy(sector.data(), data + k * size, size);
            ChainBlock c{Block{}, rules_.cbc};
            std::memcpy(c.value.data(), data + k * size - 8, 8);
            work_.cipher().decrypt(sector.data(), size / 8, c);
            if (allZero(sector.data(), size)) stop(k, "it decrypts to all zero, so it is encrypted already");
        }
    }

    const DriveWork& work_;
    const WalkRules& rules_;
    PlannedRegions& plans_;
    std::uint64_t perUnit_;
    std::uint64_t next_;
    std::uint64_t regionFirst_;
    std::uint64_t regionEnd_;
    Block edge_[2]{};  // the cipher blocks before the next unit going up
    std::shared_ptr<RegionPlan> planning_;  // the region being read
    std::unique_ptr<WorkBuffer> surveyBuffer_;
    std::future<std::shared_ptr<RegionPlan>> surveying_;  // the next region's plan, on its way
    std::uint64_t surveyed_ = 0;                          // the first sector of that region
};

// The workers' stage. A serial transform (CBC encryption) runs one chain
// through the units in order, one worker at a time, and keeps it here.
class RegionTransformer {
public:
    RegionTransformer(const DriveWork& work, const WalkRules& rules, const Block& chainIn)
        : work_(work), rules_(rules), running_{chainIn, rules.cbc} {}

    void transform(Unit& unit) {
        if (rules_.serial) {
            work_.cipher().encrypt(unit.data, unit.bytes / 8, running_);
            return;
        }
        ChainBlock c{unit.chainIn, rules_.cbc};
        work_.cipher().transform(rules_.transform, unit.data, unit.bytes / 8, c);
    }

private:
    const DriveWork& work_;
    const WalkRules& rules_;
    ChainBlock running_;
};

// The writer's stage: records a region before its first sector is
// written, writes the sector it begins with first and alone, and makes the
// region durable when its last unit is in.
class RegionWriter {
public:
    RegionWriter(DriveRun& run, const WalkRules& rules, PlannedRegions& plans, const Block edge[2])
        : run_(run), work_(run.work()), rules_(rules), plans_(plans) {
        tail_[0] = edge[0];
        tail_[1] = edge[1];
        if (work_.drive().writebackStepsPay())
            writeback_.emplace(work_.sectorSize(), WritebackSteps::regionStepBytes,
                               [this](std::uint64_t first, std::uint64_t count) { work_.startWriteback(first, count); });
    }
    RegionWriter(const RegionWriter&) = delete;  // its writeback calls back into it
    RegionWriter& operator=(const RegionWriter&) = delete;

    void write(const Unit& unit) {
        const std::uint32_t size = work_.sectorSize();
        const std::uint64_t count = unit.bytes / size;
        if (!current_) current_ = plans_.pop();
        const std::uint64_t regionEnd = current_->first + current_->count;
        const bool up = rules_.up;
        const bool begins = up ? unit.first == current_->first : unit.first + count == regionEnd;
        const bool ends = up ? unit.first + count == regionEnd : unit.first == current_->first;
        if (begins) {
            record();
            // The sector the region begins with goes first, durable before the
            // rest: while it is unchanged, nothing of the region is.
            const std::uint64_t lead = up ? unit.first : unit.first + count - 1;
            work_.write(lead, 1, unit.data + (lead - unit.first) * size);
            work_.flush(lead, 1);
            if (count > 1) {
                const std::uint64_t rest = up ? unit.first + 1 : unit.first;
                work_.write(rest, count - 1, unit.data + (rest - unit.first) * size);
            }
        } else {
            work_.write(unit.first, count, unit.data);
        }
        if (writeback_) writeback_->written(unit.first, count);
        if (rules_.cipherWritten()) lastTwo(unit.data + unit.bytes, tail_);
        run_.witness().foldData(run_.key(), unit.first, count, unit.data, written_);
        ++unitsWritten_;
        run_.sectorsDone(count);
        if (ends) {
            if (writeback_) writeback_->clear();  // the flush takes what is left
            work_.flush(current_->first, current_->count);
            run_.regionDone(rules_.cipherWritten() ? tail_ : current_->tail, written_);
            current_.reset();
        }
        if (run_.seams().afterUnit) run_.seams().afterUnit(unitsWritten_);
    }

private:
    // The region in flight, as the next slot of the record.
    void record() {
        DriveRecordState s = run_.state();
        s.op = rules_.op;
        s.start = current_->first;
        s.count = current_->count;
        const Block* edge = rules_.cipherWritten() ? tail_ : current_->edge;
        s.edge[0] = edge[0];
        s.edge[1] = edge[1];
        s.ahead = current_->ahead;
        s.aheadDigest = current_->aheadDigest;
        // The witness leaves the region out while it is in flight.
        run_.witness().foldSums(run_.key(), current_->first, current_->count, current_->sums.data(), s.witness);
        written_.assign(run_.witness().groups(), Block{});
        s.sums = std::move(current_->sums);
        run_.saveRecord(std::move(s));
    }

    DriveRun& run_;
    const DriveWork& work_;
    const WalkRules& rules_;
    PlannedRegions& plans_;
    std::shared_ptr<RegionPlan> current_;
    Block tail_[2]{};  // the last two cipher blocks written, for an encryption
    std::uint64_t unitsWritten_ = 0;
    std::vector<Block> written_;  // the witness of the region's new contents
    std::optional<WritebackSteps> writeback_;  // where starting the writeback as the run goes pays
};

// One op's regions through one pipeline: each read once for the digests of
// its old contents, recorded, then read, transformed and written, and made
// durable before the next. Each stage owns what it changes; the plans are
// what passes from the reader to the writer.
void walkRegions(DriveRun& run, RegionOp op) {
    const DriveWork& work = run.work();
    WalkRules rules(work, run.state(), op);
    rules.cipherTextInFiles = run.cipherTextInFiles();
    rules.writtenSince = run.writtenSince();
    const PipelineShape shape = pipelineShapeFor(rules.serial, work.sectorSize());
    PlannedRegions plans;
    RegionReader reader(work, rules, run.state(), plans, shape.unitBytes / work.sectorSize());
    const Block edge[2] = {reader.startEdge(0), reader.startEdge(1)};
    RegionTransformer transformer(work, rules, edge[1]);
    RegionWriter writer(run, rules, plans, edge);
    PipelineStages stages;
    stages.read = [&reader](Unit& unit) { return reader.read(unit); };
    stages.transform = [&transformer](Unit& unit) { transformer.transform(unit); };
    stages.write = [&writer](const Unit& unit) { writer.write(unit); };
    runPipeline(shape, stages);
}

void DriveRun::run() {
    // The line opens at the share the dialogue gave as done, the region in
    // flight counted as settled (as there); the figure then moves by what
    // this run walks after it, out of sectors 1 to the last.
    const std::uint64_t all = work_.total() > 1 ? work_.total() - 1 : 0;
    {
        DriveRecordState s = state_;
        const Block none[2]{};
        if (s.op != RegionOp::none) applyRegion(s, none);
        toDo_ = direction_ == s.direction ? (work_.total() - s.hi) + (s.lo - 1) : s.hi - s.lo;
    }
    progress_.beginProgress(std::string(1, work_.drive().letter()), direction_, all * work_.sectorSize(),
                            (all - toDo_) * work_.sectorSize());
    try {
        seal();
        if (state_.op != RegionOp::none) {
            // The region in flight of an interrupted run is completed first
            // (the drive has been ours alone since the check).
            Block tail[2]{};
            std::vector<Block> written(witness_.groups());
            const auto fold = [&](std::uint64_t first, std::uint64_t count, const std::uint8_t* data) {
                witness_.foldData(key_, first, count, data, written);
            };
            std::vector<std::uint64_t> lost;
            if (!work_.settle(state_, true, tail, fold, writtenSince_ ? &lost : nullptr))
                throw Stop::error(5, "settle " + range(state_.start, state_.count) + " of " + work_.drive().where());
            regionDone(tail, written);
        }
        for (RegionOp op = nextOp(state_, direction_, work_.total()); op != RegionOp::none;
             op = nextOp(state_, direction_, work_.total())) {
            walkRegions(*this, op);
        }
        unseal();
    } catch (const FoundOtherForm& found) {
        throw noted(found.stop, true);
    } catch (const Stop& stop) {
        throw noted(stop, false);
    }
    if (const int err = record_.remove(); err != 0)
        throw noted(Stop::error(platform::dosErrorCode(err, record_.path(), true),
                                "remove record '" + record_.path() + "' (" + platform::errorText(err) + ")"),
                    false);
    progress_.endProgress();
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
    check = checkDrive(*drive, cipher, start, direction);
    const DriveRecordState& s = check.state;
    switch (check.status) {
        case DriveCheck::Status::fresh: break;
        case DriveCheck::Status::refused:
            writeLine(check.why);
            for (const std::string& line : check.notes) writeLine(line);
            return DriveDecision::unusable;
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
            writeLine(standing(drive->letter(), drive->getTotalSectors(), settled));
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
    const std::uint64_t megabytes = drive->getSizeInMB();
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
    const Asked asked = askedOn(*drive, check);
    const std::string answer = console::readLine();
    if (answer == yes) {
        // The answer holds for the drive as it was asked about: checked
        // again, it must say the same, and nothing may have been written.
        DriveCheck again = checkLocked(*drive, cipher, start, direction, 0, check.record, nullptr);
        if (askedOn(*drive, again) != asked) {
            writeLine(refusedWhy(*drive, "was written while the question waited; run the command again to have it "
                                         "checked as it is now"));
            return DriveDecision::unusable;
        }
        check = std::move(again);
        return DriveDecision::proceed;
    }
    if (answer == "Yes") {
        // Meant to go on, but the check asks for more than a Yes here.
        writeLine(refusedWhy(*drive, std::string("is not what ") + (direction == Direction::encryption ? "an " : "a ") +
                                         runWord(direction) + " expects, and only \"" + yes + "\" goes on"));
        return DriveDecision::unusable;
    }
    return DriveDecision::declined;
}

void runDrive(const Drive& drive, const CipherContext& cipher, const ChainBlock& start, Direction direction,
              const DriveCheck& check, const RunSeams& seams, const DriveSeams& driveSeams) {
    if (check.record == nullptr) throw Stop::error(5, "run " + drive.where() + " without its check");
    DriveRun run(drive, cipher, start, direction, check, seams, driveSeams);
    run.run();
}

}  // namespace kavex
