#include "drive/region_steps.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "platform/errors.h"
#include "platform/stop.h"

namespace kavex {

RegionSteps::RegionSteps(const DriveWork& work, const DriveCheck& check, Direction direction,
                         const DriveSeams& seams)
    : work_(work), record_(*check.record), key_(record_.key()), seams_(seams), path_(record_.path()),
      witness_(work.drive().geometry(), check.state.directories) {
    if (check.status == DriveCheck::Status::resume) {
        state_ = check.state;
        recorded_ = true;
        if (state_.op != RegionOp::none) phase_ = Phase::inFlight;
        return;
    }
    state_.regionSectors = seams.regionSectors != 0 ? seams.regionSectors : regionSectorsFor(work.drive());
    state_.direction = direction;
    state_.cbc = work.start().cbc;
    state_.edgeAtHi[1] = work.start().value;
    state_.directories = check.state.directories;
    state_.witness = witness_.take(work.drive(), key_, 0, 0);
}

void RegionSteps::expect(std::initializer_list<Phase> allowed, const char* step) const {
    if (std::find(allowed.begin(), allowed.end(), phase_) == allowed.end())
        throw Stop::error(5, std::string("region step '") + step + "' out of order on " + work_.drive().where());
}

void RegionSteps::save(DriveRecordState&& s) {
    if (const int err = record_.save(s, seams_.recordHalfWritten); err != 0)
        throw Stop::error(platform::dosErrorCode(err, path_, true),
                          "write record '" + path_ + "' (" + platform::errorText(err) + ")");
    recorded_ = true;
    state_ = std::move(s);
    if (seams_.after) seams_.after(DriveStep::recordWritten, region_);
}

void RegionSteps::keepSealCover(const std::uint8_t* cover) {
    expect({Phase::idle, Phase::inFlight}, "seal cover");
    DriveRecordState s = state_;
    std::memcpy(s.sealCover.data(), cover, sealBytes);
    save(std::move(s));
}

void RegionSteps::settleInFlight(bool writtenSince) {
    expect({Phase::inFlight}, "settle");
    Block tail[2]{};
    written_.assign(witness_.groups(), Block{});
    const auto fold = [&](std::uint64_t first, std::uint64_t count, const std::uint8_t* data) {
        witness_.foldData(key_, first, count, data, written_);
    };
    std::vector<std::uint64_t> lost;
    if (!work_.settle(state_, true, tail, fold, writtenSince ? &lost : nullptr))
        throw Stop::error(5, "settle " + range(state_.start, state_.count) + " of " + work_.drive().where());
    done(tail);
}

void RegionSteps::begin(RegionSlot&& slot) {
    expect({Phase::idle}, "begin");
    DriveRecordState s = state_;
    s.op = slot.op;
    s.start = slot.first;
    s.count = slot.count;
    s.edge[0] = slot.edge[0];
    s.edge[1] = slot.edge[1];
    s.ahead = slot.ahead;
    s.aheadDigest = slot.aheadDigest;
    // The witness leaves the region out while it is in flight.
    witness_.foldSums(key_, slot.first, slot.count, slot.sums.data(), s.witness);
    written_.assign(witness_.groups(), Block{});
    s.sums = std::move(slot.sums);
    save(std::move(s));
    phase_ = Phase::begun;
}

void RegionSteps::lead(std::uint64_t sector, const std::uint8_t* data) {
    expect({Phase::begun}, "lead");
    if (sector != state_.start && sector != state_.start + state_.count - 1)
        throw Stop::error(5, "region step 'lead' given " + sectorWord(sector) + ", inside " +
                                 range(state_.start, state_.count) + " of " + work_.drive().where());
    work_.write(sector, 1, data);
    work_.flush(sector, 1);
    witness_.foldData(key_, sector, 1, data, written_);
    phase_ = Phase::lead;
}

void RegionSteps::units(std::uint64_t first, std::uint64_t count, const std::uint8_t* data) {
    expect({Phase::lead, Phase::units}, "units");
    if (first < state_.start || first + count > state_.start + state_.count)
        throw Stop::error(5, "region step 'units' given " + range(first, count) + ", outside " +
                                 range(state_.start, state_.count) + " of " + work_.drive().where());
    work_.write(first, count, data);
    witness_.foldData(key_, first, count, data, written_);
    phase_ = Phase::units;
}

void RegionSteps::end(const Block tail[2]) {
    expect({Phase::lead, Phase::units}, "end");
    work_.flush(state_.start, state_.count);
    done(tail);
}

// The region in flight is written and durable: its pieces' new digests
// join the witness.
void RegionSteps::done(const Block tail[2]) {
    for (std::size_t g = 0; g < written_.size(); ++g)
        for (int b = 0; b < 8; ++b) state_.witness[g][b] ^= written_[g][b];
    applyRegion(state_, tail);
    phase_ = Phase::idle;
    if (seams_.after) seams_.after(DriveStep::regionWritten, region_);
    ++region_;
}

}  // namespace kavex
