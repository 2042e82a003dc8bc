#include "pipeline/pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/machine.h"
#include "platform/secret_memory.h"
#include "platform/signals.h"
#include "platform/stop.h"

namespace kavex {

using platform::WorkBuffer;

namespace {

constexpr std::size_t largestUnit = std::size_t{1} << 20;

// The slots of a threaded run: one for each worker and three more, so that
// the reader and the writer go on while every worker holds one. The unit
// size is the memory budget over the same count, so that they fit it.
unsigned slotsFor(unsigned workers) { return workers + 3; }

struct Slot {
    explicit Slot(std::size_t size) : buffer(size) {
        unit.data = buffer.data();
        unit.capacity = size;
    }
    WorkBuffer buffer;
    Unit unit;
    std::exception_ptr error;
};

void checkInterrupt() {
    if (platform::interruptRequested()) throw Stop::interrupt();
}

// A unit's whole read, in the reading thread.
bool fetchAndRead(const PipelineStages& stages, Unit& unit) {
    if (stages.fetch) stages.fetch(unit);
    return stages.read(unit);
}

// Read, transform and write one unit after the other, in this thread.
void runSerially(const PipelineShape& shape, const PipelineStages& stages) {
    Slot slot(shape.unitBytes);
    for (std::uint64_t index = 0;; ++index) {
        slot.unit.index = index;
        if (!fetchAndRead(stages, slot.unit)) return;
        stages.transform(slot.unit);
        stages.write(slot.unit);
        if (slot.unit.last) return;
        checkInterrupt();
    }
}

// No thread could be started for the reader or any worker: the run is
// made in the calling thread instead.
struct NoThreads {};

class Pipeline {
public:
    Pipeline(const PipelineShape& shape, const PipelineStages& stages)
        : stages_(stages), fetchers_(stages.fetch ? shape.fetchers : 0) {
        const unsigned workers = shape.serialTransform ? 1 : shape.workers;
        for (unsigned i = 0; i < slotsFor(workers); ++i) {
            slots_.push_back(std::make_unique<Slot>(shape.unitBytes));
            slots_.back()->unit.stopping = stopping_.descriptor();
            free_.push_back(slots_.back().get());
        }
        startThreads(workers);
        // Fetchers read ahead of the reader because reading holds such a
        // run: they take each free slot at once.
        wakeBatch_ = fetchers_ > 0 ? 1 : std::max(std::size_t{1}, (threads_.size() - 1 - fetchers_ + 3) / 4);
    }

    ~Pipeline() { stopAll(); }

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    void writeAll() {
        for (std::uint64_t next = 0;; ++next) {
            Slot* slot = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                for (;;) {
                    if (const auto found = done_.find(next); found != done_.end()) {
                        slot = found->second;
                        done_.erase(found);
                        break;
                    }
                    if (failure_) std::rethrow_exception(failure_);
                    if (readEnded_ && next >= readCount_) return;
                    const bool slotsWait = !free_.empty();
                    // A signal does not wake a condition variable; this wait
                    // ends on the next unit and on an interrupt alike.
                    lock.unlock();
                    if (slotsWait) canRead_.notify_all();
                    canWrite_.wait();
                    checkInterrupt();
                    lock.lock();
                }
            }
            if (slot->error) std::rethrow_exception(slot->error);
            stages_.write(slot->unit);
            const bool last = slot->unit.last;
            bool wake = false;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                free_.push_back(slot);
                wake = free_.size() >= wakeBatch_;
            }
            // Slots go back to a reader in batches: waking a thread took the
            // writer 20-100 us here (a virtual machine's processor wakes
            // slowly), a tenth of a unit's write on ext4. The reading never
            // waits for more than that: the writer hands over what is free
            // before it waits itself.
            if (wake) canRead_.notify_all();
            if (last) return;
            checkInterrupt();
        }
    }

private:
    // The reader, then the fetchers and workers that can be started: a thread
    // that cannot be (a process or address-space limit) means fewer of
    // them. The threads wait for the mutex until the count is settled; a run
    // left without a worker is given up before they can take it, else the
    // reader could take a unit that the calling thread's run then misses.
    void startThreads(unsigned workers) {
        // Room first: a thread started and then not held would end the process.
        threads_.reserve(std::size_t{1} + fetchers_ + workers);
        // The threads take no interrupt signals: those go to the writer.
        const platform::InterruptsBlocked blocked;
        unsigned started = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (startThread(0, [this] { readAll(); })) {
                const unsigned firstWorker = 1 + fetchers_;
                unsigned fetchers = 0;
                while (fetchers < fetchers_ && startThread(1 + fetchers, [this] { fetchAll(); })) ++fetchers;
                fetchers_ = fetchers;
                while (started < workers &&
                       startThread(firstWorker + started, [this, started] { transformAll(started); }))
                    ++started;
            }
            if (started == 0) cancelled_ = true;
        }
        if (stages_.threadsSettled) stages_.threadsSettled(started > 0);
        if (started == 0) {
            stopAll();
            throw NoThreads{};
        }
    }

    // Whether a thread could be started for `body`, which runs guarded;
    // `k` is its place among the threads the run would have.
    template <class Body>
    bool startThread(unsigned k, Body body) {
        try {
            if (stages_.startThread)
                threads_.push_back(stages_.startThread(k, [this, body] { guarded(body); }));
            else
                threads_.emplace_back([this, body] { guarded(body); });
            return true;
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
        return false;
    }

    // What escapes a thread's own bookkeeping (memory for a map's node,
    // under an address-space limit) stops the run as a failed unit would,
    // instead of ending the process.
    template <class Body>
    void guarded(const Body& body) noexcept {
        try {
            body();
        } catch (...) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (!failure_) failure_ = std::current_exception();
                cancelled_ = true;
            }
            canRead_.notify_all();
            canTake_.notify_all();
            canTransform_.notify_all();
            canWrite_.give();
        }
    }

    void stopAll() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            cancelled_ = true;
        }
        canRead_.notify_all();
        canTake_.notify_all();
        canTransform_.notify_all();
        // A reader waiting for its source (a pipe, a terminal) waits on this
        // too. A read no wait can watch (a hung network file) is broken off by
        // the wake signal, if it is in that read by now; else the join waits
        // for the read itself.
        stopping_.give();
        for (std::size_t i = 0; i < threads_.size() && i <= fetchers_; ++i)
            platform::wakeThread(static_cast<unsigned long>(threads_[i].native_handle()));
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    // Units in order: each read here, or fetched by the fetchers and
    // finished here.
    void readAll() {
        for (std::uint64_t index = 0;; ++index) {
            Slot* slot = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (fetchers_ > 0) {
                    canTake_.wait(lock, [&] { return cancelled_ || fetched_.count(index) != 0; });
                    if (cancelled_) return;
                    slot = fetched_.extract(index).mapped();
                } else {
                    canRead_.wait(lock, [this] { return cancelled_ || !free_.empty(); });
                    if (cancelled_) return;
                    slot = free_.front();
                    free_.pop_front();
                    slot->unit.index = index;
                    slot->error = nullptr;
                }
            }
            bool more = false;
            try {
                // A fetched unit holds its data, or its failure, already.
                if (!slot->error) more = fetchers_ > 0 ? stages_.read(slot->unit) : fetchAndRead(stages_, slot->unit);
            } catch (...) {
                slot->error = std::current_exception();
            }
            std::unique_lock<std::mutex> lock(mutex_);
            if (slot->error) {
                // The writer stops at the failed unit.
                done_[index] = slot;
                readCount_ = index + 1;
                readEnded_ = true;
            } else if (!more) {
                free_.push_back(slot);
                readCount_ = index;
                readEnded_ = true;
            } else {
                filled_.push_back(slot);
                if (slot->unit.last) {
                    readCount_ = index + 1;
                    readEnded_ = true;
                }
            }
            const bool ended = readEnded_;
            if (ended) {
                // Units fetched past the end are not used.
                for (auto& [later, unused] : fetched_) free_.push_back(unused);
                fetched_.clear();
            }
            lock.unlock();
            // The end wakes every worker, so that each sees there is no more.
            if (ended) {
                canTransform_.notify_all();
                canRead_.notify_all();
            } else {
                canTransform_.notify_one();
            }
            canWrite_.give();
            if (ended) return;
        }
    }

    // Fetches the next unit not yet taken, in a free slot, until the reading ends.
    void fetchAll() {
        for (;;) {
            Slot* slot = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                canRead_.wait(lock, [this] { return cancelled_ || readEnded_ || !free_.empty(); });
                if (cancelled_ || readEnded_) return;
                slot = free_.front();
                free_.pop_front();
                slot->unit.index = nextFetch_++;
            }
            slot->error = nullptr;
            try {
                stages_.fetch(slot->unit);
            } catch (...) {
                slot->error = std::current_exception();
            }
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (readEnded_) free_.push_back(slot);
                else fetched_[slot->unit.index] = slot;
            }
            canTake_.notify_one();
        }
    }

    void transformAll(unsigned worker) {
        for (;;) {
            Slot* slot = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                canTransform_.wait(lock, [this] { return cancelled_ || !filled_.empty() || readEnded_; });
                if (cancelled_ || filled_.empty()) return;
                slot = filled_.front();
                filled_.pop_front();
            }
            slot->unit.worker = worker;
            try {
                stages_.transform(slot->unit);
            } catch (...) {
                slot->error = std::current_exception();
            }
            if (stages_.filing) stages_.filing(slot->unit);
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                done_[slot->unit.index] = slot;
            }
            canWrite_.give();
        }
    }

    const PipelineStages& stages_;
    unsigned fetchers_;  // settled before the threads take the mutex
    std::size_t wakeBatch_ = 1;  // free slots that wake the reading
    platform::WakeEvent stopping_;  // given once, when the run stops
    std::vector<std::unique_ptr<Slot>> slots_;
    std::mutex mutex_;
    std::condition_variable canRead_;       // a slot is free (for the reader, or the fetchers)
    std::condition_variable canTake_;       // a unit is fetched (for the reader)
    std::condition_variable canTransform_;  // a unit is read, or the reading ended
    platform::WakeEvent canWrite_;          // a unit is transformed, or the reading ended
    std::deque<Slot*> free_;
    std::map<std::uint64_t, Slot*> fetched_;  // fetched (or failed), for the reader
    std::uint64_t nextFetch_ = 0;
    std::deque<Slot*> filled_;            // read, in order, for the workers
    std::map<std::uint64_t, Slot*> done_;  // transformed (or failed), for the writer
    std::uint64_t readCount_ = 0;
    bool readEnded_ = false;
    bool cancelled_ = false;
    std::exception_ptr failure_;  // of a thread's own, outside its stages
    std::vector<std::thread> threads_;
};

}  // namespace

namespace {

// Under an address-space limit each thread's stack counts: the workers are
// as many as fit beside the buffers, the reader's and fetchers' stacks and
// room for the heap, and none (the calling thread alone) where not one does.
void fitToAddressSpace(PipelineShape& shape, std::size_t memoryBudget) {
    const std::uint64_t left = platform::addressSpaceLeft();
    if (left == UINT64_MAX) return;
    const std::uint64_t stack = platform::threadStackBytes();
    const std::uint64_t fixed = memoryBudget + 3 * stack + (std::uint64_t{16} << 20);
    const std::uint64_t fit = left > fixed ? (left - fixed) / stack : 0;
    if (fit == 0) {
        shape.threads = false;
        shape.workers = 1;
    } else if (fit < shape.workers) {
        shape.workers = static_cast<unsigned>(fit);
    }
}

}  // namespace

PipelineShape pipelineShapeFor(bool serialTransform, std::size_t unitMultiple, std::size_t memoryBudget,
                               unsigned maxWorkers, unsigned processors) {
    PipelineShape shape;
    if (processors == 0) processors = platform::usableProcessors();
    shape.serialTransform = serialTransform;
    shape.threads = processors > 1;
    shape.workers = serialTransform || !shape.threads ? 1 : processors;
    if (maxWorkers != 0 && shape.workers > maxWorkers) shape.workers = maxWorkers;
    if (shape.threads) fitToAddressSpace(shape, memoryBudget);
    const std::size_t buffers = shape.threads ? slotsFor(shape.workers) : 1;
    std::size_t unit = memoryBudget / buffers;
    if (unit > largestUnit) unit = largestUnit;
    unit = unit / unitMultiple * unitMultiple;
    shape.unitBytes = unit < unitMultiple ? unitMultiple : unit;
    return shape;
}

PipelineShape fittedShape(PipelineShape shape, std::uint64_t bytes, std::size_t unitMultiple) {
    const std::uint64_t units = (bytes + shape.unitBytes - 1) / shape.unitBytes;
    if (units <= 1) {
        // One buffer that holds the whole source and sees its end in one read.
        const std::uint64_t fit = (bytes / unitMultiple + 1) * unitMultiple;
        shape.unitBytes = static_cast<std::size_t>(std::min<std::uint64_t>(shape.unitBytes, fit));
        shape.threads = false;
        shape.workers = 1;
    } else if (units < shape.workers) {
        shape.workers = static_cast<unsigned>(units);
    }
    return shape;
}

void runPipeline(const PipelineShape& shape, const PipelineStages& stages) {
    if (!shape.threads) return runSerially(shape, stages);
    std::unique_ptr<Pipeline> pipeline;
    try {
        pipeline = std::make_unique<Pipeline>(shape, stages);
    } catch (const NoThreads&) {
        // Its buffers are given back first.
    }
    if (!pipeline) return runSerially(shape, stages);
    pipeline->writeAll();
}

}  // namespace kavex
