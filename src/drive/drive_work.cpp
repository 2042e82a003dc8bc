#include "drive/drive_work.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "drive/witness.h"
#include "platform/secret_memory.h"

namespace kavex {

using platform::WorkBuffer;

Direction opposite(Direction d) {
    return d == Direction::encryption ? Direction::decryption : Direction::encryption;
}

const char* doneWord(Direction d) { return d == Direction::encryption ? "encrypted" : "decrypted"; }
const char* runWord(Direction d) { return d == Direction::encryption ? "encryption" : "decryption"; }

std::string range(std::uint64_t first, std::uint64_t count) {
    return "sectors " + std::to_string(first) + "-" + std::to_string(first + count - 1);
}

namespace {

std::string percent(double share) {
    char text[16];
    std::snprintf(text, sizeof text, "%.2f%%", share * 100.0);
    return text;
}

}  // namespace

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

Direction transformOf(Direction direction, RegionOp op) {
    return op == RegionOp::extend || op == RegionOp::extendBottom ? direction : opposite(direction);
}

bool ascending(RegionOp op) { return op == RegionOp::extend || op == RegionOp::shrinkBottom; }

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

RegionOp nextOp(const DriveRecordState& s, Direction direction, std::uint64_t totalSectors) {
    if (direction == s.direction) {
        if (s.hi < totalSectors) return RegionOp::extend;
        if (s.lo > 1) return RegionOp::extendBottom;
        return RegionOp::none;
    }
    if (s.hi <= s.lo) return RegionOp::none;
    return s.direction == Direction::encryption ? RegionOp::shrinkTop : RegionOp::shrinkBottom;
}

std::string sectorWord(std::uint64_t sector) { return "sector " + std::to_string(sector); }

std::string refusedWhy(const Drive& drive, const std::string& what) {
    return std::string("error: drive ") + drive.letter() + " " + what + "; nothing was changed";
}

void DriveWork::cipherBefore(std::uint64_t first, Block edge[2]) const {
    edge[0] = Block{};
    edge[1] = start_.value;
    if (first <= 1) return;
    WorkBuffer sector(sectorSize_);
    read(first - 1, 1, sector.data());
    lastTwo(sector.data() + sectorSize_, edge);
}

bool DriveWork::edgeHolds(const DriveRecordState& s, std::uint64_t first, const Block edge[2]) const {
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

bool DriveWork::settle(const DriveRecordState& s, bool complete, Block tail[2],
                         const std::function<void(std::uint64_t, std::uint64_t, const std::uint8_t*)>& written,
                         std::vector<std::uint64_t>* lost) const {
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

}  // namespace kavex
