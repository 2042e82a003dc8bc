// The region walk of a drive run: the region in flight settled, then each
// region op's regions through one pipeline, each recorded before it is
// written and made durable before the next.
#include <algorithm>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "console/progress.h"
#include "drive/boot_sector.h"
#include "drive/drive_drivers.h"
#include "drive/drive_state.h"
#include "drive/drive_work.h"
#include "drive/region_steps.h"
#include "drive/witness.h"
#include "pipeline/pipeline.h"
#include "pipeline/writeback.h"
#include "platform/secret_memory.h"

namespace kavex {

using platform::WorkBuffer;

namespace {

// A region as the reader planned it, for the writer to record.
struct RegionPlan : RegionSlot {
    Block tail[2]{};  // its last two blocks in cipher form, for a decryption (from the reader)
};

// A run over a drive: settles a region in flight, then walks each region op
// in turn; owns the region steps (the record, the state it describes) and
// the progress line, and says in every stop where the drive stands.
class DriveRun {
public:
    DriveRun(const Drive& drive, const CipherContext& cipher, const ChainBlock& start, Direction direction,
             const DriveCheck& check, const RunSeams& seams, const DriveSeams& driveSeams)
        : work_(drive, cipher, start), steps_(work_, check, direction, driveSeams), direction_(direction),
          seams_(seams), driveSeams_(driveSeams), cipherTextInFiles_(check.cipherTextInFiles),
          writtenSince_(check.status == DriveCheck::Status::resume && check.writtenSince) {}

    void run();

    const DriveWork& work() const { return work_; }
    RegionSteps& steps() { return steps_; }
    const RunSeams& seams() const { return seams_; }
    bool cipherTextInFiles() const { return cipherTextInFiles_; }
    bool writtenSince() const { return writtenSince_; }

    // Before the run changes a sector, the volume is sealed against every
    // other writer (boot_sector.h): the record keeps the bytes the seal
    // covers first, then the seal is made durable.
    void seal() {
        const Drive& drive = work_.drive();
        const std::uint32_t size = work_.sectorSize();
        WorkBuffer current(size);
        work_.read(0, 1, current.data());
        if (!drive.seal()) steps_.keepSealCover(drive.originalBoot() + sealAt);
        const DriveRecordState& state = steps_.state();
        WorkBuffer sealed(size);
        std::memcpy(sealed.data(), current.data(), size);
        originalBoot(sealed.data());
        DriveSeal seal;
        seal.recorded = state.direction == Direction::encryption ? 'e' : 'd';
        seal.running = direction_ == Direction::encryption ? 'e' : 'd';
        seal.cbc = state.cbc;
        seal.lo = state.lo;
        seal.hi = state.hi;
        seal.regionSectors = state.regionSectors;
        putSeal(sealed.data(), seal);
        sealed_ = sealed_ || drive.seal().has_value();
        if (std::memcmp(sealed.data(), current.data(), size) != 0) {
            work_.write(0, 1, sealed.data());
            sealed_ = true;
            work_.flush(0, 1);
        }
        if (driveSeams_.after) driveSeams_.after(DriveStep::sealed, steps_.regionsDone());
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
        if (driveSeams_.after) driveSeams_.after(DriveStep::unsealed, steps_.regionsDone());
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
        std::memcpy(sector + sealAt, steps_.state().sealCover.data(), sealBytes);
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
        stop.note = steps_.recorded() ? standing(work_.drive().letter(), work_.total(), steps_.state()) + seal +
                                            " The record is '" + steps_.recordPath() + "'" + next
                              : std::string("Drive ") + work_.drive().letter() + " is as it was before the run.";
        return stop;
    }

    DriveWork work_;
    RegionSteps steps_;
    Direction direction_;
    const RunSeams& seams_;
    const DriveSeams& driveSeams_;
    bool cipherTextInFiles_;
    bool writtenSince_;
    bool sealed_ = false;  // sector 0 holds the seal
    std::uint64_t toDo_ = 0;
    std::uint64_t done_ = 0;
    console::Progress progress_;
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
    // (counted from the volume's first sector), at sector 1 and at the end.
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
        : run_(run), work_(run.work()), steps_(run.steps()), rules_(rules), plans_(plans) {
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
            RegionSlot& slot = *current_;
            slot.op = rules_.op;
            if (rules_.cipherWritten()) {
                slot.edge[0] = tail_[0];
                slot.edge[1] = tail_[1];
            }
            steps_.begin(std::move(slot));
            const std::uint64_t lead = up ? unit.first : unit.first + count - 1;
            steps_.lead(lead, unit.data + (lead - unit.first) * size);
            if (count > 1) {
                const std::uint64_t rest = up ? unit.first + 1 : unit.first;
                steps_.units(rest, count - 1, unit.data + (rest - unit.first) * size);
            }
        } else {
            steps_.units(unit.first, count, unit.data);
        }
        if (writeback_) writeback_->written(unit.first, count);
        if (rules_.cipherWritten()) lastTwo(unit.data + unit.bytes, tail_);
        ++unitsWritten_;
        run_.sectorsDone(count);
        if (ends) {
            if (writeback_) writeback_->clear();  // the flush takes what is left
            steps_.end(rules_.cipherWritten() ? tail_ : current_->tail);
            current_.reset();
        }
        if (run_.seams().afterUnit) run_.seams().afterUnit(unitsWritten_);
    }

private:
    DriveRun& run_;
    const DriveWork& work_;
    RegionSteps& steps_;
    const WalkRules& rules_;
    PlannedRegions& plans_;
    std::shared_ptr<RegionPlan> current_;
    Block tail_[2]{};  // the last two cipher blocks written, for an encryption
    std::uint64_t unitsWritten_ = 0;
    std::optional<WritebackSteps> writeback_;  // where starting the writeback as the run goes pays
};

// One op's regions through one pipeline: each read once for the digests of
// its old contents, recorded, then read, transformed and written, and made
// durable before the next. Each stage owns what it changes; the plans are
// what passes from the reader to the writer.
void walkRegions(DriveRun& run, RegionOp op) {
    const DriveWork& work = run.work();
    WalkRules rules(work, run.steps().state(), op);
    rules.cipherTextInFiles = run.cipherTextInFiles();
    rules.writtenSince = run.writtenSince();
    const PipelineShape shape = pipelineShapeFor(rules.serial, work.sectorSize());
    PlannedRegions plans;
    RegionReader reader(work, rules, run.steps().state(), plans, shape.unitBytes / work.sectorSize());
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
        DriveRecordState s = steps_.state();
        const Block none[2]{};
        if (s.op != RegionOp::none) applyRegion(s, none);
        toDo_ = direction_ == s.direction ? (work_.total() - s.hi) + (s.lo - 1) : s.hi - s.lo;
    }
    progress_.beginProgress(std::string(1, work_.drive().letter()), direction_, all * work_.sectorSize(),
                            (all - toDo_) * work_.sectorSize());
    try {
        seal();
        // The region in flight of an interrupted run is completed first
        // (the drive has been ours alone since the check).
        if (steps_.state().op != RegionOp::none) steps_.settleInFlight(writtenSince_);
        for (RegionOp op = nextOp(steps_.state(), direction_, work_.total()); op != RegionOp::none;
             op = nextOp(steps_.state(), direction_, work_.total())) {
            walkRegions(*this, op);
        }
        unseal();
    } catch (const FoundOtherForm& found) {
        throw noted(found.stop, true);
    } catch (const Stop& stop) {
        throw noted(stop, false);
    }
    if (const int err = steps_.removeRecord(); err != 0)
        throw noted(Stop::error(platform::dosErrorCode(err, steps_.recordPath(), true),
                                "remove record '" + steps_.recordPath() + "' (" + platform::errorText(err) + ")"),
                    false);
    progress_.endProgress();
}

}  // namespace

void runDrive(const Drive& drive, const CipherContext& cipher, const ChainBlock& start, Direction direction,
              const DriveCheck& check, const RunSeams& seams, const DriveSeams& driveSeams) {
    if (check.record == nullptr) throw Stop::error(5, "run " + drive.where() + " without its check");
    DriveRun run(drive, cipher, start, direction, check, seams, driveSeams);
    run.run();
}

}  // namespace kavex
