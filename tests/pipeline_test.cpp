// The pipeline against one call of the reference form over the whole run:
// every engine, one, two and many workers (and many with fetchers), sizes
// across unit and pass boundaries, ECB and both CBC directions; then its
// stops; threads that cannot start; and the writeback steps' thread.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cipher/context.h"
#include "pipeline/pipeline.h"
#include "pipeline/writeback.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/signals.h"
#include "platform/stop.h"
#include "test_seed.h"
#include "tool_harness.h"

namespace kavex {
namespace {

// A run over `data` in memory, as the file drivers build it: the reader
// hands each unit the cipher block before it, a serial chain for CBC
// encryption. With fetchers, units are copied out at their positions by
// the fetch, and the read finishes them in order.
struct MemoryRun {
    MemoryRun(const CipherContext& c, Direction d, ChainBlock s, const std::vector<std::uint8_t>& in)
        : cipher(c), direction(d), start(s), data(in) {}
    const CipherContext& cipher;
    Direction direction;
    ChainBlock start;
    const std::vector<std::uint8_t>& data;
    std::vector<std::uint8_t> out;
    std::vector<std::uint64_t> written;  // unit indexes, as written
    std::size_t at = 0;
    Block previous{};
    ChainBlock running;
    std::function<void(std::uint64_t)> afterWrite;
    std::function<void(std::uint64_t)> beforeTransform;
    std::function<void(std::uint64_t)> beforeFetch;
    std::function<void(const Unit&)> filing;
    std::function<void()> inStage;  // at the start of each fetch, read and transform
    std::function<std::thread(unsigned, std::function<void()>)> startThread;
    std::function<void(bool)> threadsSettled;

    void run(const PipelineShape& shape) {
        previous = start.value;
        running = start;
        const bool serial = start.cbc && direction == Direction::encryption;
        PipelineStages stages;
        if (shape.fetchers > 0)
            stages.fetch = [&](Unit& unit) {
                if (inStage) inStage();
                if (beforeFetch) beforeFetch(unit.index);
                const std::size_t from = std::min(data.size(), unit.index * unit.capacity);
                unit.bytes = std::min(unit.capacity, data.size() - from);
                std::memcpy(unit.data, data.data() + from, unit.bytes);
            };
        stages.read = [&](Unit& unit) {
            if (inStage) inStage();
            if (at == data.size()) return false;
            if (stages.fetch) {
                EXPECT_EQ(unit.index * unit.capacity, at) << "a unit out of order";
            } else {
                unit.bytes = std::min(unit.capacity, data.size() - at);
                std::memcpy(unit.data, data.data() + at, unit.bytes);
            }
            at += unit.bytes;
            unit.last = at == data.size();
            unit.chainIn = previous;
            std::memcpy(previous.data(), unit.data + unit.bytes - 8, 8);
            return true;
        };
        stages.transform = [&](Unit& unit) {
            if (inStage) inStage();
            if (beforeTransform) beforeTransform(unit.index);
            if (serial) return cipher.encrypt(unit.data, unit.bytes / 8, running);
            ChainBlock chain{unit.chainIn, start.cbc};
            cipher.transform(direction, unit.data, unit.bytes / 8, chain);
        };
        stages.filing = filing;
        stages.startThread = startThread;
        stages.threadsSettled = threadsSettled;
        stages.write = [&](const Unit& unit) {
            out.insert(out.end(), unit.data, unit.data + unit.bytes);
            written.push_back(unit.index);
            if (afterWrite) afterWrite(unit.index);
        };
        runPipeline(shape, stages);
    }
};

// 8 * 600 bytes a unit: units cross the 256- and 512-block passes.
constexpr std::size_t unitBytes = 8 * 600;

struct Shape {
    const char* name;
    unsigned workers;
    bool threads;
    unsigned fetchers = 0;
    PipelineShape of(bool serialTransform) const {
        PipelineShape shape{unitBytes, workers, serialTransform, threads};
        shape.fetchers = fetchers;
        return shape;
    }
};
const Shape shapes[] = {{"serial_loop", 1, false},
                        {"one_worker", 1, true},
                        {"two_workers", 2, true},
                        {"many_workers", 9, true},
                        {"many_workers_three_fetchers", 9, true, 3},
                        {"serial_loop_with_a_fetch", 1, false, 2}};

TEST(Pipeline, MatchesTheReferenceForEveryEngineShapeAndMode) {
    auto rng = testing::seededGenerator(31);
    KeyBlock key;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    const CipherContext reference(key, referenceEngine(186));
    // Blocks: none but a short unit, exactly one unit, units and a tail.
    for (const std::size_t blocks : {std::size_t{1}, std::size_t{600}, std::size_t{7 * 600 + 300}}) {
        std::vector<std::uint8_t> data(8 * blocks);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        for (const bool cbc : {false, true})
            for (const Direction direction : {Direction::encryption, Direction::decryption}) {
                ChainBlock start;
                start.cbc = cbc;
                for (auto& b : start.value) b = static_cast<std::uint8_t>(rng());
                std::vector<std::uint8_t> expected = data;
                ChainBlock chain = start;
                reference.transform(direction, expected.data(), blocks, chain);
                for (const Engine* engine : engineRegistry()) {
                    if (!engine->available()) continue;
                    const CipherContext cipher(key, *engine);
                    for (const Shape& shape : shapes) {
                        MemoryRun run(cipher, direction, start, data);
                        run.run(shape.of(cbc && direction == Direction::encryption));
                        ASSERT_TRUE(run.out == expected)
                            << engine->name << ", " << shape.name << ", " << blocks << " blocks, "
                            << (cbc ? "CBC " : "ECB ") << (direction == Direction::encryption ? "encryption" : "decryption");
                    }
                }
            }
    }
}

class PipelineStops : public ::testing::TestWithParam<Shape> {
protected:
    void SetUp() override {
        data.resize(8 * 600 * 12);
        auto rng = testing::seededGenerator(32);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        platform::installInterruptHandling();
    }
    void TearDown() override { platform::clearInterrupt(); }
    PipelineShape shape() const { return GetParam().of(false); }
    Stop stopOf(MemoryRun& run) {
        try {
            run.run(shape());
        } catch (const Stop& stop) {
            return stop;
        }
        return Stop::error(0, "ran through");
    }
    std::vector<std::uint64_t> firstUnits(std::uint64_t n) {
        std::vector<std::uint64_t> units(n);
        for (std::uint64_t i = 0; i < n; ++i) units[i] = i;
        return units;
    }
    std::vector<std::uint8_t> data;
    const CipherContext cipher{KeyBlock{9, 8, 7, 6, 5, 4, 3, 2}, fastestEngine()};
};

// An interrupt after unit 3 is written ends the run there: units 0-3 and no other.
TEST_P(PipelineStops, InterruptEndsOnAWholeUnit) {
    MemoryRun run(cipher, Direction::encryption, {}, data);
    run.afterWrite = [](std::uint64_t index) {
        if (index == 3) ::raise(SIGTERM);
    };
    EXPECT_EQ(stopOf(run).kind, Stop::Kind::interrupt);
    EXPECT_EQ(run.written, firstUnits(4));
}

// A worker that fails at unit 5 stops the run with its stop; the units
// before it are written, nothing from it on.
TEST_P(PipelineStops, AWorkersFailureStopsTheRunAtItsUnit) {
    MemoryRun run(cipher, Direction::decryption, {}, data);
    run.beforeTransform = [](std::uint64_t index) {
        if (index == 5) throw Stop::error(42, "transform unit 5");
    };
    const Stop stop = stopOf(run);
    EXPECT_EQ(stop.number, 42);
    EXPECT_EQ(stop.location, "transform unit 5");
    EXPECT_EQ(run.written, firstUnits(5));
}

// Memory that cannot be had where a worker files its unit away (outside
// its stage) stops the run with that failure, as a failed unit does, with
// the units before it at most written and every thread joined: no abort.
TEST_P(PipelineStops, AnAllocationFailureOnAWorkerIsTheRunsStop) {
    if (!GetParam().threads) GTEST_SKIP() << "the calling thread files nothing away";
    MemoryRun run(cipher, Direction::encryption, {}, data);
    run.filing = [](const Unit& unit) {
        if (unit.index == 5) throw std::bad_alloc();
    };
    EXPECT_THROW(run.run(shape()), std::bad_alloc);
    ASSERT_LE(run.written.size(), 5u);
    EXPECT_EQ(run.written, firstUnits(run.written.size()));
}

// A fetch that fails stops the run at its unit, as a read does; one past the
// end of the source (a fetcher ahead of the reader) is not used, nor is its
// failure heard.
TEST_P(PipelineStops, AFetchFailsTheRunOnlyWhereItsUnitIsUsed) {
    if (GetParam().fetchers == 0) GTEST_SKIP() << "this shape has no fetch";
    const std::uint64_t units = data.size() / unitBytes;
    const struct {
        const char* name;
        std::uint64_t failsFrom;
        int number;
        std::uint64_t written;
    } rows[] = {{"at unit 5", 5, 42, 5}, {"past the end", units, 0, units}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MemoryRun run(cipher, Direction::encryption, {}, data);
        run.beforeFetch = [&](std::uint64_t index) {
            if (index >= row.failsFrom) throw Stop::error(42, "fetch unit");
        };
        const Stop stop = stopOf(run);
        EXPECT_EQ(stop.number, row.number) << stop.location;
        EXPECT_EQ(run.written, firstUnits(row.written));
        if (row.number == 0) {
            std::vector<std::uint8_t> expected = data;
            ChainBlock none;
            cipher.transform(Direction::encryption, expected.data(), expected.size() / 8, none);
            EXPECT_TRUE(run.out == expected);
        }
    }
}

// Thread starts refused as a process limit refuses them: the k-th one and
// every one after it, or the k-th alone. Once the threads are settled, a
// run given up for want of a worker is held until the threads it did start
// have ended or one of them has taken a unit, so that one that could take
// it does so every time.
struct RefusedStarts {
    std::function<bool(unsigned)> refused;
    std::mutex mutex;
    std::condition_variable changed;
    unsigned admitted = 0;
    unsigned ended = 0;
    unsigned offTheCaller = 0;  // stages begun on the run's threads
    bool threaded = false;
    const std::thread::id caller = std::this_thread::get_id();

    std::thread start(unsigned k, std::function<void()> body) {
        if (refused(k)) throw std::system_error(EAGAIN, std::generic_category(), "thread start refused");
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ++admitted;
        }
        return std::thread([this, body = std::move(body)] {
            body();
            const std::lock_guard<std::mutex> lock(mutex);
            ++ended;
            changed.notify_all();
        });
    }
    void inStage() {
        if (std::this_thread::get_id() == caller) return;
        const std::lock_guard<std::mutex> lock(mutex);
        ++offTheCaller;
        changed.notify_all();
    }
    void settled(bool goesOn) {
        threaded = goesOn;
        if (goesOn) return;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return ended == admitted || offTheCaller > 0; });
    }
};

// Whichever thread cannot start, the run gives exactly the output of the run
// that had them all: with the threads it has, or, where no reader or no
// worker started, in the calling thread alone, on which every stage of it
// then runs.
TEST(PipelineThreads, AThreadThatCannotStartLeavesTheOutputAsItWas) {
    std::vector<std::uint8_t> data(8 * 600 * 12);
    auto rng = testing::seededGenerator(33);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const CipherContext cipher{KeyBlock{1, 2, 3, 4, 5, 6, 7, 8}, fastestEngine()};
    const struct {
        const char* name;
        bool cbc;
        Direction direction;
    } modes[] = {{"ECB encryption", false, Direction::encryption},
                 {"CBC encryption (one chain)", true, Direction::encryption},
                 {"CBC decryption", true, Direction::decryption}};
    for (const Shape& form : shapes) {
        if (!form.threads) continue;  // the calling thread alone starts none
        for (const auto& mode : modes) {
            const PipelineShape shape = form.of(mode.cbc && mode.direction == Direction::encryption);
            ChainBlock start;
            start.cbc = mode.cbc;
            start.value = Block{8, 7, 6, 5, 4, 3, 2, 1};
            MemoryRun whole(cipher, mode.direction, start, data);
            whole.run(shape);
            const unsigned workers = shape.serialTransform ? 1 : shape.workers;
            const unsigned threads = 1 + shape.fetchers + workers;
            for (const bool onwards : {true, false})
                for (unsigned k = 0; k < threads; ++k) {
                    SCOPED_TRACE(std::string(form.name) + ", " + mode.name + ", thread " + std::to_string(k) +
                                 (onwards ? " and those after it" : " alone") + " refused");
                    RefusedStarts starts;
                    starts.refused = [&](unsigned n) { return onwards ? n >= k : n == k; };
                    MemoryRun run(cipher, mode.direction, start, data);
                    run.startThread = [&](unsigned n, std::function<void()> body) {
                        return starts.start(n, std::move(body));
                    };
                    run.threadsSettled = [&](bool goesOn) { starts.settled(goesOn); };
                    run.inStage = [&] { starts.inStage(); };
                    run.run(shape);
                    // The reader and at least one worker, or none of them; a
                    // refused start ends those of its kind.
                    const unsigned firstWorker = 1 + shape.fetchers;
                    EXPECT_EQ(starts.threaded, k != 0 && (onwards ? k > firstWorker : k != firstWorker));
                    if (!starts.threaded) {
                        EXPECT_EQ(starts.offTheCaller, 0u) << "a thread of a run given up took a unit";
                    }
                    EXPECT_TRUE(run.out == whole.out);
                    EXPECT_EQ(run.written, whole.written);
                }
        }
    }
}

// A reader in a read that hangs (a network or FUSE file; a pipe that never
// ends stands in for it) is broken off when an interrupt ends the run: the
// run ends as interrupted instead of waiting for the read for ever.
TEST(PipelineReader, AHangingReadEndsWithTheInterrupt) {
    // A reader of its own, on any machine.
    const PipelineShape shape{unitBytes, 2, false, true};
    platform::installInterruptHandling();
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::atomic<pid_t> reader{0};
    PipelineStages stages;
    stages.read = [&](Unit& unit) {
        reader = static_cast<pid_t>(::gettid());
        reader.notify_all();
        std::size_t got = 0;
        if (platform::readFull(ends[0], unit.data, unit.capacity, got) == EINTR) throw Stop::interrupt();
        return false;
    };
    stages.transform = [](Unit&) {};
    stages.write = [](const Unit&) {};
    std::promise<void> ended;
    std::thread interrupter;
    {
        // Started with the interrupts blocked for its life, as the run's
        // threads are: the writer alone takes the signal. One that this
        // thread took would leave the writer's wait asleep.
        const platform::InterruptsBlocked blocked;
        interrupter = std::thread([&] {
            reader.wait(0);
            // The interrupt comes once the reader is inside its wait for the
            // pipe (no event tells of that), so that it is the wait that must
            // end, not a check before it.
            EXPECT_TRUE(testing::waitUntilInCall("self/task/" + std::to_string(reader.load()), SYS_ppoll));
            ::kill(::getpid(), SIGTERM);
            // A read that the wake missed is ended with its source, and the
            // test fails instead of hanging.
            if (ended.get_future().wait_for(std::chrono::minutes(2)) != std::future_status::ready)
                ADD_FAILURE() << "the hanging read was not broken off";
            ::close(ends[1]);
        });
    }
    Stop stop;
    try {
        runPipeline(shape, stages);
    } catch (const Stop& s) {
        stop = s;
    }
    ended.set_value();
    interrupter.join();
    platform::clearInterrupt();
    ::close(ends[0]);
    EXPECT_EQ(stop.kind, Stop::Kind::interrupt);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PipelineStops, ::testing::ValuesIn(shapes),
                         [](const auto& info) { return std::string(info.param.name); });

void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.name; }

// A small source starts no threads and takes one buffer of its size; a run
// of a few units no more workers than units; a large one the machine's shape.
TEST(PipelineShapes, FitTheSourcesSize) {
    PipelineShape machine;
    machine.unitBytes = 1 << 20;
    machine.workers = 8;
    const struct {
        std::uint64_t bytes;
        bool threads;
        unsigned workers;
        std::size_t unitBytes;
    } rows[] = {
        {0, false, 1, 65536},           {1000, false, 1, 65536},        {65536, false, 1, 131072},
        {1 << 20, false, 1, 1 << 20},   {3u << 20, true, 3, 1 << 20},   {100u << 20, true, 8, 1 << 20},
    };
    for (const auto& row : rows) {
        const PipelineShape shape = fittedShape(machine, row.bytes, 65536);
        EXPECT_EQ(shape.threads, row.threads) << row.bytes;
        EXPECT_EQ(shape.workers, row.workers) << row.bytes;
        EXPECT_EQ(shape.unitBytes, row.unitBytes) << row.bytes;
    }
}

// Under an address-space limit the workers are as many as have room for
// their stacks beside the buffers, the other threads and the heap's room;
// with room for none the run takes the calling thread alone (a thread that
// cannot start would fail the run). In a child: the limit is its own.
TEST(PipelineShapes, FitTheAddressSpace) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow and allocator want address space of their own";
#endif
    const std::size_t budget = std::size_t{8} << 20;
    const std::uint64_t stack = platform::threadStackBytes();
    const struct {
        const char* name;
        std::uint64_t room;  // beyond what the process holds
        unsigned workers;    // at most
    } rows[] = {
        {"room for two workers' stacks", budget + 5 * stack + (std::uint64_t{16} << 20) + stack / 2, 2},
        {"room for no worker", budget + stack, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const pid_t child = ::fork();
        if (child == 0) {
            std::ifstream status("/proc/self/status");
            std::string word;
            std::uint64_t kilobytes = 0;
            while (status >> word)
                if (word == "VmSize:" && status >> kilobytes) break;
            const rlim_t limit = (kilobytes << 10) + row.room;
            const struct rlimit cap {limit, limit};
            if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
            const PipelineShape shape = pipelineShapeFor(false, 65536, budget);
            const bool fits = row.workers == 0 ? !shape.threads : !shape.threads || shape.workers <= row.workers;
            ::_exit(fits ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A CPU limit of the process's cgroups lowers the workers as its affinity
// does: the least limit of its cgroup and those above it, in cgroup v2's
// cpu.max and v1's cpu controller, a part of a processor counting as one.
TEST(ProcessorLimits, TheLeastCgroupLimitOnTheWayUpCounts) {
    const struct {
        const char* name;
        const char* own;  // /proc/self/cgroup
        std::vector<std::pair<const char*, const char*>> files;
        unsigned limit;
    } rows[] = {
        {"v2, in its own cgroup", "0::/a/b\n", {{"a/b/cpu.max", "150000 100000\n"}}, 2},
        {"v2, in a parent's", "0::/a/b\n", {{"a/cpu.max", "200000 100000\n"}, {"a/b/cpu.max", "max 100000\n"}}, 2},
        {"v2, the least of two", "0::/a/b\n", {{"a/cpu.max", "200000 100000\n"}, {"a/b/cpu.max", "700000 100000\n"}}, 2},
        {"v2, none", "0::/a\n", {{"cpu.max", "max 100000\n"}, {"a/cpu.max", "max 100000\n"}}, 0},
        {"v2, half a processor", "0::/\n", {{"cpu.max", "50000 100000\n"}}, 1},
        {"v2, a container's own cgroup as the root", "0::/system.slice/box\n", {{"cpu.max", "300000 100000\n"}}, 3},
        {"v1, its cpu controller's cgroup", "4:memory:/m\n2:cpu,cpuacct:/job\n0::/\n",
         {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"},
          {"cpu/job/cpu.cfs_quota_us", "400000\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"}},
         4},
        {"v1, another controller's cgroup is no limit", "4:cpuset:/job\n1:cpu:/\n",
         {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"},
          {"cpu/job/cpu.cfs_quota_us", "100000\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"}},
         0},
        {"a path without its leading slash", "0::job\n", {{"cpu.max", "200000 100000\n"}}, 2},
        {"v1 and v2 both", "1:cpu:/job\n0::/job\n",
         {{"cpu/job/cpu.cfs_quota_us", "600000\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"},
          {"job/cpu.max", "500000 100000\n"}},
         5},
    };
    for (const auto& row : rows) {
        const testing::ScratchDir root;
        for (const auto& [name, text] : row.files) {
            std::filesystem::create_directories(std::filesystem::path(root / name).parent_path());
            root.write(name, text);
        }
        EXPECT_EQ(platform::cgroupProcessorLimit(root.path(), row.own), row.limit) << row.name;
    }
}

// The spans the steps' thread starts, each start held until the test lets
// it go, so that steps handed meanwhile wait (and join) in the open.
struct HeldStarts {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // first, count
    std::thread::id thread;
    std::size_t released = 0;

    void start(std::uint64_t first, std::uint64_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        spans.emplace_back(first, count);
        thread = std::this_thread::get_id();
        changed.notify_all();
        changed.wait(lock, [&] { return released >= spans.size(); });
    }
    void waitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return spans.size() >= n; });
    }
    void release() {
        const std::lock_guard<std::mutex> lock(mutex);
        ++released;
        changed.notify_all();
    }
};

TEST(WritebackSteps, StartInOrderOnTheirOwnThreadAndJoinWhileOneRuns) {
    constexpr std::uint64_t mib = 1 << 20;
    HeldStarts held;
    {
        WritebackSteps steps(512, 8 * mib,
                             [&](std::uint64_t first, std::uint64_t count) { held.start(first, count); });
        steps.written(0, 8 * mib / 512);  // one whole step, in sectors
        held.waitFor(1);
        // Two more steps while the first is still starting: one span after it.
        for (std::uint64_t at = 8 * mib; at < 24 * mib; at += mib) steps.written(at / 512, mib / 512);
        // Less than a step, dropped by a flush.
        steps.written(24 * mib / 512, 4 * mib / 512);
        steps.clear();
        steps.written(28 * mib / 512, 4 * mib / 512);
        held.release();
        held.waitFor(2);
        held.release();
    }
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected{{0, 8 * mib / 512},
                                                                        {8 * mib / 512, 16 * mib / 512}};
    EXPECT_EQ(held.spans, expected);
    EXPECT_NE(held.thread, std::this_thread::get_id());
}

TEST(WritebackSteps, NothingStartsAfterTheFinish) {
    HeldStarts held;
    constexpr std::uint64_t step = 4096;
    WritebackSteps steps(1, step, [&](std::uint64_t first, std::uint64_t count) { held.start(first, count); });
    held.release();  // the one start goes through
    steps.written(0, step);
    held.waitFor(1);
    steps.finish();
    steps.written(step, step);
    steps.finish();
    EXPECT_EQ(held.spans.size(), 1u);
}

}  // namespace
}  // namespace kavex
