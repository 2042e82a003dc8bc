// Whole-drive runs: the geometry from the boot sector, the drive lines, the
// chunk walk and its failure paths (through the sector seam), the dialogue,
// and round trips on real FAT images made with mkfs.fat and filled with mcopy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "cipher/cipher.h"
#include "cipher/context.h"
#include "console/console.h"
#include "console/output.h"
#include "drive/boot_sector.h"
#include "drive/digest.h"
#include "drive/drive.h"
#include "drive/drive_config.h"
#include "drive/drive_drivers.h"
#include "drive/drive_state.h"
#include "drive/region_steps.h"
#include "pipeline/pipeline.h"
#include "platform/bytes.h"
#include "platform/drive_target.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/stop.h"
#include "platform/storage.h"
#include "power_cut.h"
#include "test_seed.h"
#include "tool_harness.h"

namespace kavex::testing {
namespace {

// The check as a run's caller makes it: the volume's record locked first,
// a lock refused as a refused check.
DriveCheck checkLocking(const Drive& drive, const CipherContext& cipher, const ChainBlock& chain, Direction direction,
                        std::uint64_t regionSectors = 0, const std::vector<std::string>* homes = nullptr) {
    DriveCheck refused;
    std::shared_ptr<DriveRecord> record = lockDriveRecord(drive, cipher, chain, refused.why);
    if (record == nullptr) return refused;
    return checkDrive(drive, cipher, chain, direction, std::move(record), regionSectors, homes);
}

// Check and run without the dialogue; a drive or record the run may not use
// (an unclear start included, unless `anyway`: the explicit answer given) is
// a runtime stop.
void runDriveUnasked(Direction direction, const Drive& drive, const CipherContext& cipher, ChainBlock chain,
                     const RunSeams& seams = {}, const DriveSeams& driveSeams = {}, bool anyway = false) {
    const DriveCheck check = checkLocking(drive, cipher, chain, direction);
    if (check.status == DriveCheck::Status::refused ||
        (!anyway && (check.status == DriveCheck::Status::unclear || check.explicitOnly)))
        throw Stop::error(5, check.why.empty() ? check.notes.front() : check.why);
    runDrive(drive, cipher, chain, direction, check, seams, driveSeams);
}

// ---- Boot sectors --------------------------------------------------------------

struct BootFields {
    std::uint16_t bytesPerSector = 512;
    std::uint8_t sectorsPerCluster = 4;
    std::uint16_t reserved = 20;
    std::uint8_t fats = 2;
    std::uint16_t rootEntries = 256;  // 16 sectors
    std::uint16_t total16 = 0;
    std::uint16_t fatSize16 = 32;
    std::uint32_t total32 = 40103;  // 3 sectors behind the last whole cluster
    std::uint32_t fatSize32 = 0;
    std::uint8_t media = 0xF8;
};

std::vector<std::uint8_t> bootSector(const BootFields& f) {
    std::vector<std::uint8_t> s(512, 0);
    const auto put16 = [&](int at, std::uint32_t v) {
        s[at] = static_cast<std::uint8_t>(v);
        s[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    const auto put32 = [&](int at, std::uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    s[0] = 0xEB;
    s[1] = 0x3C;
    s[2] = 0x90;
    put16(11, f.bytesPerSector);
    s[13] = f.sectorsPerCluster;
    put16(14, f.reserved);
    s[16] = f.fats;
    put16(17, f.rootEntries);
    put16(19, f.total16);
    s[21] = f.media;
    put16(22, f.fatSize16);
    put32(32, f.total32);
    put32(36, f.fatSize32);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// 512-byte sectors, 4 per cluster, 10000 clusters, data area at sector 100.
TEST(DriveGeometry, TheWorkedExample) {
    const auto sector = bootSector({});
    FatGeometry g;
    ASSERT_EQ(readFatGeometry(sector.data(), sector.size(), 40103ull * 512, g), "");
    EXPECT_EQ(g.firstDataSector, 100u);
    EXPECT_EQ(g.dataSectors, 40000u);
    EXPECT_EQ(g.totalSectors, 40100u) << "the 3 sectors behind the last cluster stay outside";
    EXPECT_EQ(sizeInMB(g.dataSectors, 512), 20u);
}

TEST(DriveGeometry, SizeRoundsHalvesUp) {
    EXPECT_EQ(sizeInMB(5120, 512), 3u);
    EXPECT_EQ(sizeInMB(5119, 512), 2u);
    EXPECT_EQ(sizeInMB(640, 4096), 3u);
    EXPECT_EQ(sizeInMB(0, 512), 0u);
}

TEST(DriveGeometry, ATwoTebibyteFat32VolumeReportsItsTrueSize) {
    BootFields f;
    f.sectorsPerCluster = 64;
    f.reserved = 32;
    f.rootEntries = 0;
    f.fatSize16 = 0;
    f.fatSize32 = 262144;
    f.total32 = 0xFFFFFFFF;
    const auto sector = bootSector(f);
    FatGeometry g;
    ASSERT_EQ(readFatGeometry(sector.data(), sector.size(), 0x200000000ull * 512, g), "");
    const std::uint64_t first = 32 + 2 * 262144;
    EXPECT_EQ(g.firstDataSector, first);
    EXPECT_EQ(g.dataSectors, (0xFFFFFFFFull - first) / 64 * 64);
    EXPECT_EQ(sizeInMB(g.dataSectors, 512), (g.dataSectors + 1024) / 2048);
    EXPECT_GT(sizeInMB(g.dataSectors, 512), 2'000'000u);
}

TEST(DriveGeometry, EachBrokenCheckRefusesTheSector) {
    const struct {
        const char* name;
        std::function<void(BootFields&)> breakIt;
        const char* reason;
        std::uint64_t targetBytes = 40103ull * 512;
    } rows[] = {
        {"sector of 256 bytes", [](BootFields& f) { f.bytesPerSector = 256; }, "bytes per sector"},
        {"sector of 1000 bytes", [](BootFields& f) { f.bytesPerSector = 1000; }, "bytes per sector"},
        {"sector of 8192 bytes", [](BootFields& f) { f.bytesPerSector = 8192; }, "bytes per sector"},
        {"3 sectors per cluster", [](BootFields& f) { f.sectorsPerCluster = 3; }, "sectors per cluster"},
        {"0 sectors per cluster", [](BootFields& f) { f.sectorsPerCluster = 0; }, "sectors per cluster"},
        {"no reserved sectors", [](BootFields& f) { f.reserved = 0; }, "reserved"},
        {"no FAT", [](BootFields& f) { f.fats = 0; }, "no file allocation table"},
        {"five FATs", [](BootFields& f) { f.fats = 5; }, "more than four"},
        {"media byte 00h", [](BootFields& f) { f.media = 0x00; }, "media byte"},
        {"media byte F7h", [](BootFields& f) { f.media = 0xF7; }, "media byte"},
        {"FAT32 with a 16-bit total",
         [](BootFields& f) {
             f.fatSize16 = 0;
             f.fatSize32 = 32;
             f.rootEntries = 0;
             f.total16 = 40103;
         },
         "16-bit size fields"},
        {"FAT32 with root entries",
         [](BootFields& f) {
             f.fatSize16 = 0;
             f.fatSize32 = 32;
         },
         "16-bit size fields"},
        {"FAT of no size", [](BootFields& f) { f.fatSize16 = 0; }, "has no size"},
        {"no sectors", [](BootFields& f) { f.total32 = 0; }, "no sectors"},
        {"larger than the target", [](BootFields&) {}, "larger than its drive", 40102ull * 512},
        {"no data area", [](BootFields& f) { f.total32 = 100; }, "no data area", 40103ull * 512},
        // The fuzzer's find: 23 data sectors, fewer than one cluster of 64.
        {"no data clusters",
         [](BootFields& f) {
             f.reserved = 480;
             f.fats = 1;
             f.fatSize16 = 9;
             f.rootEntries = 0;
             f.sectorsPerCluster = 64;
             f.total32 = 512;
         },
         "no data clusters", 512ull * 512},
    };
    for (const auto& row : rows) {
        BootFields f;
        row.breakIt(f);
        const auto sector = bootSector(f);
        FatGeometry g;
        const std::string why = readFatGeometry(sector.data(), sector.size(), row.targetBytes, g);
        EXPECT_NE(why.find(row.reason), std::string::npos) << row.name << ": \"" << why << "\"";
    }
    // The 16-bit total wins over the 32-bit one when it is set.
    BootFields f;
    f.total16 = 40103;
    f.total32 = 0xFFFFFF;
    const auto sector = bootSector(f);
    FatGeometry g;
    EXPECT_EQ(readFatGeometry(sector.data(), sector.size(), 40103ull * 512, g), "");
    EXPECT_EQ(g.totalSectors, 40100u);
}

// ---- Drive lines -----------------------------------------------------------------

TEST(DriveConfig, Lines) {
    using S = DriveLine::Status;
    const struct {
        const char* config;
        S status;
        const char* file;
        std::uint64_t offset = 0;
        int partition = 0;
    } rows[] = {
        {"drive x: file=\"/img\" offset=1048576\n", S::found, "/img", 1048576},
        {"drive x: file=\"/img\" partition=2\n", S::found, "/img", 0, 2},
        {"drive x: file=\"/img\" partition=5\n", S::unsupportedOption, ""},
        {"drive x: file=\"/img\" offset=512 partition=1\n", S::unsupportedOption, ""},
        {"drive x: file=\"/img\" offset=0x200\n", S::unsupportedOption, ""},
        {"drive x: file=\"/img\"\n", S::found, "/img"},
        {"DRIVE X: FILE=\"/img\"\n", S::found, "/img"},
        {"drive x: file=/plain.img", S::found, "/plain.img"},
        {"# drive x: file=\"/no\"\ndrive x: file=\"/yes\" # the real one\n", S::found, "/yes"},
        {"drive x: file=\"/a b/c.img\"\n", S::found, "/a b/c.img"},
        {"mtools_skip_check=1\ndrive x: file=\"/img\"\nMTOOLS_LOWER_CASE=1\n", S::found, "/img"},
        {"drive a: file=\"/dev/fd0\" exclusive\ndrive x: file=\"/img\"\n", S::found, "/img"},
        {"drive x: file=\"/dev/fd0\" exclusive\n", S::unsupportedOption, ""},
        {"drive x:\n  file=\"/img\"\n  heads=2 sectors=18\n", S::unsupportedOption, ""},
        {"drive y: file=\"/img\"\n", S::noDriveLine, ""},
        {"", S::noDriveLine, ""},
        {"drive x: file=\"/a\"\ndrive x: file=\"/b\"\n", S::definedTwice, ""},
        {"drive x:\n", S::noFile, ""},
    };
    for (const auto& row : rows) {
        const DriveLine line = findDriveLine(row.config, 'x');
        EXPECT_EQ(line.status, row.status) << row.config;
        if (row.status == S::found) {
            EXPECT_EQ(line.file, row.file) << row.config;
            EXPECT_EQ(line.offset, row.offset) << row.config;
            EXPECT_EQ(line.partition, row.partition) << row.config;
        }
    }
    EXPECT_EQ(findDriveLine("drive x: file=\"/img\" offset=512 partition=1", 'X').option, "partition=1");
}

// ---- The region walk, through the sector seam ------------------------------------------

struct Transfer {
    bool write;
    std::uint64_t offset;
    std::size_t size;
};
std::vector<Transfer> transfers;
std::mutex transfersLock;  // the reader and the writer thread both record
std::uint64_t failAtSector = ~0ull;
bool failWrites = false;
int failErrno = EIO;

bool covers(std::uint64_t offset, std::size_t size) {
    const std::uint64_t at = failAtSector * 512;
    return at >= offset && at < offset + size;
}

int recordingRead(int fd, void* data, std::size_t size, std::uint64_t offset) {
    {
        const std::lock_guard<std::mutex> lock(transfersLock);
        transfers.push_back({false, offset, size});
    }
    if (!failWrites && offset != 0 && covers(offset, size)) {
        std::memset(data, 0xEE, size);  // what a faulty read might leave behind
        return failErrno;
    }
    return platform::systemSectorServices.readAt(fd, data, size, offset);
}

int recordingWrite(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    {
        const std::lock_guard<std::mutex> lock(transfersLock);
        transfers.push_back({true, offset, size});
    }
    if (failWrites && covers(offset, size)) return failErrno;
    return platform::systemSectorServices.writeAt(fd, data, size, offset);
}

// The start of each FAT copy as a FAT driver writes it, so that the drive
// check sees a plain volume; `bytes` is the size of a sector.
void markFats(std::string& image, const BootFields& f, std::size_t bytes = 512) {
    const std::uint8_t start[4] = {f.media, 0xFF, 0xFF, 0xFF};
    for (unsigned copy = 0; copy < f.fats; ++copy)
        std::memcpy(image.data() + (f.reserved + copy * f.fatSize16) * bytes, start, sizeof start);
}

// Whether an image's sector 0 carries a run's seal.
bool isSealed(const std::string& image) {
    DriveSeal seal;
    std::uint8_t original[512];
    return image.size() >= 512 && readSeal(reinterpret_cast<const std::uint8_t*>(image.data()), seal, original);
}

std::string recordPathOf(const Drive& drive, const CipherContext& cipher, const ChainBlock& chain) {
    return DriveRecord(drive, cipher, chain).path();
}

class DriveWalk : public ::testing::Test {
protected:
    static constexpr std::uint64_t region = 2048;  // 1 MiB, on the 4096-byte grid
    void SetUp() override {
        const auto sector = bootSector({});
        std::string image(40103ull * 512, '\0');
        // Data up to the last 2 MiB, free (zero) sectors there, as on a disk
        // not yet full: the drive check's evidence reaches the end.
        auto rng = seededGenerator(7);
        for (std::size_t i = 0; i < image.size() - (2u << 20); ++i) image[i] = static_cast<char>(rng());
        std::memcpy(image.data(), sector.data(), sector.size());
        markFats(image, {});
        dir.write("disk.img", image);
        original = image;
        dir.write("rc", "drive x: file=\"" + (dir / "disk.img") + "\"\n");
        ::setenv("MTOOLSRC", (dir / "rc").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        transfers.clear();
        failAtSector = ~0ull;
        failWrites = false;
        failErrno = EIO;
        openDrive(services);
        // The walk is under test here, not the engine.
        cipher = std::make_unique<CipherContext>(KeyBlock{1, 2, 3, 4, 5, 6, 7, 8}, fastestEngine());
        chain.cbc = true;
        driveSeams.regionSectors = region;
    }
    void TearDown() override {
        ::unsetenv("MTOOLSRC");
        ::unsetenv("XDG_STATE_HOME");
    }
    void openDrive(const platform::SectorServices& with) {
        std::string problem;
        drive.reset();
        drive = Drive::open("x", problem, with);
        ASSERT_NE(drive, nullptr) << problem;
    }
    std::string recordPath() const { return recordPathOf(*drive, *cipher, chain); }
    static std::string sectors(const std::string& image, std::uint64_t first, std::uint64_t count) {
        return image.substr(first * 512, count * 512);
    }
    // The original with sectors 1 to end - 1 encrypted, as one run gives them.
    std::string encryptedUpTo(std::uint64_t end) const {
        std::string expected = original;
        ChainBlock reference = chain;
        cipher->encrypt(reinterpret_cast<std::uint8_t*>(expected.data()) + 512, (end - 1) * 512 / 8, reference);
        return expected;
    }
    // The run's stop, or a stop of number 0 when it ran through.
    Stop stopOf(Direction direction, const RunSeams& seams = {}) {
        return stopOfRun([&] {
            runDriveUnasked(direction, *drive, *cipher, chain, seams, driveSeams);
        });
    }
    // An encryption that a termination signal, raised through the seam
    // after `units` units, ends.
    Stop encryptionInterruptedAfter(std::uint64_t units) {
        platform::installInterruptHandling();
        RunSeams seams;
        seams.afterUnit = [units](std::uint64_t written) {
            if (written == units) ::raise(SIGTERM);
        };
        const Stop stop = stopOf(Direction::encryption, seams);
        platform::clearInterrupt();
        return stop;
    }
    const platform::SectorServices services = {recordingRead, recordingWrite, platform::systemSectorServices.flush};
    ScratchDir dir;
    std::string original;
    std::unique_ptr<Drive> drive;
    std::unique_ptr<CipherContext> cipher;
    ChainBlock chain;
    DriveSeams driveSeams;
};

// Every sector from 1 to the last of the last whole cluster is written once;
// each region's first sector is written first and alone; the regions lie on
// the 4096-byte grid; one chain runs over the whole drive.
TEST_F(DriveWalk, RegionsCoverSector1ToTheLastWholeClusterOnce) {
    EXPECT_EQ(stopOf(Direction::encryption).number, 0);
    std::vector<int> writtenTimes(40100, 0);
    std::vector<std::size_t> firstWriteAt(40100, ~std::size_t{0});
    std::vector<std::size_t> sectorZeroWrites;
    std::size_t lastOther = 0;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        const Transfer& t = transfers[i];
        if (!t.write) continue;
        ASSERT_EQ(t.offset % 512, 0u);
        if (t.offset == 0) {
            EXPECT_EQ(t.size, 512u) << "sector 0 alone";
            sectorZeroWrites.push_back(i);
            continue;
        }
        lastOther = i;
        for (std::uint64_t s = t.offset / 512; s < (t.offset + t.size) / 512; ++s) {
            ASSERT_LT(s, 40100u) << "a sector behind the last cluster";
            ++writtenTimes[s];
            firstWriteAt[s] = std::min(firstWriteAt[s], i);
        }
    }
    for (std::uint64_t s = 1; s < 40100; ++s) ASSERT_EQ(writtenTimes[s], 1) << "sector " << s;
    // Sector 0 twice: sealed before the first other sector, unsealed after the last.
    ASSERT_EQ(sectorZeroWrites.size(), 2u);
    EXPECT_LT(sectorZeroWrites[0], firstWriteAt[1]);
    EXPECT_GT(sectorZeroWrites[1], lastOther);
    for (std::uint64_t lead = 1; lead < 40100; lead = (lead / region + 1) * region) {
        const Transfer& t = transfers[firstWriteAt[lead]];
        EXPECT_EQ(t.size, 512u) << "region at " << lead << " begins with its first sector alone";
        const std::uint64_t end = std::min<std::uint64_t>(40100, (lead / region + 1) * region);
        for (std::uint64_t s = lead + 1; s < end; ++s) ASSERT_GT(firstWriteAt[s], firstWriteAt[lead]) << s;
        if (lead > 1) {
            EXPECT_EQ(lead * 512 % 4096, 0u);
        }
    }
    const std::string image = dir.read("disk.img");
    EXPECT_TRUE(image == encryptedUpTo(40100)) << "one chain from sector 1, behind the last cluster untouched";
    EXPECT_FALSE(std::filesystem::exists(recordPath())) << "the record goes with a complete run";
}

// A region's steps run only in their order (its slot durable, its lead
// sector, the rest, the end): a step out of it is refused and writes nothing.
TEST_F(DriveWalk, ARegionStepOutOfOrderIsRefused) {
    enum class Step { begin, lead, leadInside, units, end, settle };
    struct Row {
        const char* name;
        std::vector<Step> steps;  // all but the last run; the last is refused
    };
    const std::vector<Row> rows = {
        {"the lead sector before the slot", {Step::lead}},
        {"units before the slot", {Step::units}},
        {"the end before the slot", {Step::end}},
        {"units before the lead sector", {Step::begin, Step::units}},
        {"the end before the lead sector", {Step::begin, Step::end}},
        {"a lead sector inside the region", {Step::begin, Step::leadInside}},
        {"a second lead sector", {Step::begin, Step::lead, Step::lead}},
        {"a slot while a region is in flight", {Step::begin, Step::lead, Step::units, Step::begin}},
        {"units after the end", {Step::begin, Step::lead, Step::units, Step::end, Step::units}},
        {"a settle with nothing in flight", {Step::settle}},
    };
    const std::vector<std::uint8_t> data(512, 0x5a);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dir / "state");
        dir.write("disk.img", original);
        openDrive(services);
        const DriveWork work(*drive, *cipher, chain);
        const DriveCheck check = checkLocking(*drive, *cipher, chain, Direction::encryption);
        ASSERT_EQ(check.status, DriveCheck::Status::fresh) << check.why;
        RegionSteps steps(work, check, Direction::encryption, driveSeams);
        const auto run = [&](Step step) {
            const Block tail[2]{};
            switch (step) {
                case Step::begin: {
                    RegionSlot slot;
                    slot.op = RegionOp::extend;
                    slot.first = steps.state().hi;
                    slot.count = region - slot.first;
                    slot.edge[1] = chain.value;
                    slot.sums.assign(slot.count * 512 / pieceBytes, 0);
                    steps.begin(std::move(slot));
                    break;
                }
                case Step::lead: steps.lead(steps.state().start, data.data()); break;
                case Step::leadInside: steps.lead(steps.state().start + 1, data.data()); break;
                case Step::units: steps.units(steps.state().start + 1, 1, data.data()); break;
                case Step::end: steps.end(tail); break;
                case Step::settle: steps.settleInFlight(false); break;
            }
        };
        for (std::size_t i = 0; i + 1 < row.steps.size(); ++i) ASSERT_NO_THROW(run(row.steps[i])) << "step " << i;
        const std::size_t transfersBefore = transfers.size();
        const std::string imageBefore = dir.read("disk.img");
        const Stop stop = stopOfRun([&] { run(row.steps.back()); });
        EXPECT_EQ(stop.number, 5);
        EXPECT_NE(stop.location.find("region step"), std::string::npos) << stop.location;
        EXPECT_TRUE(std::none_of(transfers.begin() + static_cast<std::ptrdiff_t>(transfersBefore), transfers.end(),
                                 [](const Transfer& t) { return t.write; }));
        EXPECT_TRUE(dir.read("disk.img") == imageBefore);
    }
}

// A failed read stops before its region is recorded or written; what came
// before stays transformed, the rest untouched, and the stop names the sectors.
TEST_F(DriveWalk, FailedReadStopsBeforeWritingTheRegion) {
    failAtSector = 2 * region + 50;  // in the third region
    const Stop stop = stopOf(Direction::encryption);
    EXPECT_EQ(stop.number, 161);
    EXPECT_EQ(stop.location.rfind("read sectors " + std::to_string(2 * region) + "-", 0), 0u) << stop.location;
    EXPECT_NE(stop.location.find(" of drive X ('" + (dir / "disk.img") + "')"), std::string::npos) << stop.location;
    EXPECT_NE(stop.note.find("sectors 1-" + std::to_string(2 * region - 1) + " of 1-40099 are encrypted"),
              std::string::npos)
        << stop.note;
    EXPECT_EQ(stop.note.find("unsettled"), std::string::npos) << stop.note;
    const std::string image = dir.read("disk.img");
    EXPECT_TRUE(isSealed(image));
    EXPECT_TRUE(image.substr(512) == encryptedUpTo(2 * region).substr(512, (2 * region - 1) * 512) +
                                         original.substr(2 * region * 512));
}

// A failed write leaves its region in flight: the stop line names it as
// unsettled, not among the untouched sectors.
TEST_F(DriveWalk, FailedWriteNamesTheUnsettledRegion) {
    failAtSector = 2 * region + 50;
    failWrites = true;
    const Stop stop = stopOf(Direction::encryption);
    EXPECT_EQ(stop.number, 160);
    EXPECT_EQ(stop.location.rfind("write sectors " + std::to_string(2 * region + 1) + "-", 0), 0u) << stop.location;
    EXPECT_NE(stop.note.find("sectors 1-" + std::to_string(2 * region - 1) + " of 1-40099 are encrypted (10.21%), " +
                             "sectors " + std::to_string(2 * region) + "-" + std::to_string(3 * region - 1) +
                             " are unsettled (the record settles them), the others not."),
              std::string::npos)
        << stop.note;
    const std::string image = dir.read("disk.img");
    EXPECT_TRUE(sectors(image, 3 * region, 40103 - 3 * region) == sectors(original, 3 * region, 40103 - 3 * region));
    // The record settles it: the same command, now that writes work, gives
    // the uninterrupted result.
    failAtSector = ~0ull;
    EXPECT_EQ(stopOf(Direction::encryption).number, 0);
    EXPECT_TRUE(dir.read("disk.img") == encryptedUpTo(40100));
}

// A termination signal (raised through the seam after the third unit) ends
// the run on a whole unit: the units before are transformed, the rest not,
// and the same command finishes the run.
TEST_F(DriveWalk, InterruptAfterAUnitIsFinishedByTheSameCommand) {
    const Stop stop = encryptionInterruptedAfter(3);
    EXPECT_EQ(stop.kind, Stop::Kind::interrupt);
    EXPECT_NE(stop.note.find("running the same command again finishes the run"), std::string::npos) << stop.note;
    const std::string image = dir.read("disk.img");
    // The third unit ends where the writes of the run end.
    std::uint64_t end = 0;
    for (const Transfer& t : transfers)
        if (t.write) end = std::max<std::uint64_t>(end, (t.offset + t.size) / 512);
    ASSERT_GT(end, 1u);
    EXPECT_TRUE(isSealed(image));
    EXPECT_TRUE(sectors(image, 1, end - 1) == sectors(encryptedUpTo(end), 1, end - 1)) << "the units written";
    EXPECT_TRUE(sectors(image, end, 40103 - end) == sectors(original, end, 40103 - end)) << "the rest";
    EXPECT_EQ(stopOf(Direction::encryption).number, 0);
    EXPECT_TRUE(dir.read("disk.img") == encryptedUpTo(40100));
}

// A drive transformed in part by a run whose record is lost: a run that
// meets the other form in a region past its first stops before recording
// that region, says which sector showed it, and the opposite command turns
// back exactly what it did. The sector lies in the third region, which is
// read for its digests while the second one is written.
TEST_F(DriveWalk, TheOtherFormMetOnTheWayStopsBeforeItsRegion) {
    const std::uint64_t planted = 2 * region + 100;
    const struct {
        const char* name;
        Direction run;
        const char* says;
    } rows[] = {
        {"a decryption meets a sector never encrypted", Direction::decryption,
         "it is all zero, so it was never encrypted"},
        {"an encryption meets a sector encrypted already", Direction::encryption,
         "it decrypts to all zero, so it is encrypted already"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dir / "state");
        std::string before = row.run == Direction::decryption ? encryptedUpTo(40100) : original;
        std::uint8_t* sector = reinterpret_cast<std::uint8_t*>(before.data()) + planted * 512;
        std::memset(sector, 0, 512);
        if (row.run == Direction::encryption) {
            // Zeros in cipher form, chained to the plain sector below it.
            ChainBlock c{Block{}, true};
            std::memcpy(c.value.data(), sector - 8, 8);
            cipher->encrypt(sector, 512 / 8, c);
        }
        dir.write("disk.img", before);
        openDrive(services);
        const Stop stop = stopOf(row.run);
        EXPECT_EQ(stop.number, 5);
        EXPECT_NE(stop.location.find("sector " + std::to_string(planted) + " of drive X"), std::string::npos)
            << stop.location;
        EXPECT_NE(stop.location.find(row.says), std::string::npos) << stop.location;
        EXPECT_NE(stop.note.find("the opposite command turns the done part back"), std::string::npos) << stop.note;
        // The regions below it done as one chain, it and the rest untouched.
        const std::string image = dir.read("disk.img");
        const std::string done = row.run == Direction::decryption ? original : encryptedUpTo(2 * region);
        EXPECT_TRUE(isSealed(image));
        EXPECT_TRUE(sectors(image, 1, 2 * region - 1) == sectors(done, 1, 2 * region - 1)) << "the regions before it";
        EXPECT_TRUE(sectors(image, 2 * region, 40103 - 2 * region) == sectors(before, 2 * region, 40103 - 2 * region))
            << "its region and the rest";
        const Direction back = row.run == Direction::decryption ? Direction::encryption : Direction::decryption;
        EXPECT_EQ(stopOf(back).number, 0);
        EXPECT_TRUE(dir.read("disk.img") == before) << "the opposite command did not turn the done part back";
    }
}

TEST_F(DriveWalk, WriteToAReadOnlyTargetIs150) {
    // The seal is the first write.
    failAtSector = 0;
    failWrites = true;
    failErrno = EROFS;
    const Stop stop = stopOf(Direction::encryption);
    EXPECT_EQ(stop.number, 150);
    EXPECT_EQ(stop.location.rfind("write sectors 0-0 ", 0), 0u) << stop.location;
    EXPECT_TRUE(dir.read("disk.img") == original);
}

// One errno, two numbers by where it happened: a drive's sectors fail as a
// device, a file as the file system refuses it.
TEST(StopNumbers, ADriveFailsAsADeviceAFileAsAFile) {
    const struct {
        int err;
        bool writing;
        int file;
        int drive;
    } rows[] = {
        {EROFS, true, 5, 150},    {EACCES, true, 5, 150},  {ENOSPC, true, 101, 101}, {EIO, true, 160, 160},
        {EIO, false, 161, 161},   {ENOMEDIUM, false, 162, 152}, {ENXIO, true, 15, 152}, {EINVAL, true, 12, 160},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(strerrorname_np(row.err)) + (row.writing ? " writing" : " reading"));
        EXPECT_EQ(platform::dosErrorCode(row.err, "file", row.writing), row.file);
        EXPECT_EQ(platform::deviceErrorCode(row.err, row.writing), row.drive);
    }
}

// A signal while the last region is made durable: the run is complete, so
// it ends as complete (no stop, the record gone), not as interrupted.
TEST_F(DriveWalk, ASignalDuringTheLastFlushLetsTheRunComplete) {
    platform::installInterruptHandling();
    constexpr std::uint64_t last = 40100 / region;  // regions 0 .. last
    driveSeams.after = [](DriveStep step, std::uint64_t at) {
        if (step == DriveStep::regionWritten && at == last) ::raise(SIGTERM);
    };
    const Stop stop = stopOf(Direction::encryption);
    platform::clearInterrupt();
    EXPECT_EQ(stop.number, 0) << stop.location;
    EXPECT_TRUE(dir.read("disk.img") == encryptedUpTo(40100));
    EXPECT_FALSE(std::filesystem::exists(recordPath()));
}

TEST_F(DriveWalk, FullDiskIs101) {
    failAtSector = 1;
    failWrites = true;
    failErrno = ENOSPC;
    EXPECT_EQ(stopOf(Direction::encryption).number, 101);
}

// A write-back failure shows at its region: the stop names its sectors.
// Every flush after the seal's fails.
int flushesBefore = 0;
int failingFlush(int fd) { return flushesBefore++ == 0 ? platform::systemSectorServices.flush(fd) : EIO; }

TEST_F(DriveWalk, WriteBackFailureStopsAtItsRegion) {
    flushesBefore = 0;
    openDrive({recordingRead, recordingWrite, failingFlush});
    const Stop stop = stopOf(Direction::encryption);
    EXPECT_EQ(stop.number, 160);
    EXPECT_EQ(stop.location.rfind("flush sectors 1-1 of drive X", 0), 0u) << stop.location;
    EXPECT_NE(stop.note.find("sectors 1-" + std::to_string(region - 1) + " are unsettled"), std::string::npos)
        << stop.note;
}

// A record folder that cannot be made, or that others may write, refuses
// the run at its check (exit code 1 in the dialogue), the drive untouched.
TEST_F(DriveWalk, RecordFoldersThatCannotBeUsedRefuseTheRun) {
    const struct {
        const char* name;
        std::function<void()> make;
        const char* says;
    } rows[] = {
        {"a file where the folder would be", [&] { dir.write("state", "a file where the folder would be"); },
         "Not a directory"},
        {"a folder others may write",
         [&] {
             std::filesystem::create_directories(dir / "state/kavex");
             ASSERT_EQ(::chmod((dir / "state/kavex").c_str(), 0777), 0);
         },
         "others may write"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dir / "state");
        row.make();
        const DriveCheck check = checkLocking(*drive, *cipher, chain, Direction::encryption);
        EXPECT_EQ(check.status, DriveCheck::Status::refused);
        EXPECT_EQ(check.why.rfind("error: drive X cannot keep the record of a run in '" + (dir / "state/kavex") + "' (", 0),
                  0u)
            << check.why;
        EXPECT_NE(check.why.find(row.says), std::string::npos) << check.why;
        EXPECT_NE(check.why.find("; nothing was changed"), std::string::npos) << check.why;
        EXPECT_TRUE(dir.read("disk.img") == original);
    }
}

TEST_F(DriveWalk, RecordNamesAreNeverFollowed) {
    const struct {
        const char* name;
        bool atTemporary;
        bool fifo;
        bool refused;
    } rows[] = {
        {"a symbolic link at the record", false, false, true},
        {"a FIFO at the record", false, true, true},
        {"a symbolic link at the temporary", true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dir / "state");
        dir.write("disk.img", original);
        dir.write("victim", "not to be written");
        std::filesystem::create_directories(dir / "state/kavex");
        ::chmod((dir / "state/kavex").c_str(), 0700);
        // A new record is linked aside under a temporary's name of this
        // process before its rename (its random part is not known ahead:
        // this one stands for it).
        const std::string at = row.atTemporary ? (dir / "state/kavex") + "/" +
                                                     platform::temporaryNameOf(::getpid(), platform::namespaceMark(), 0)
                                               : recordPath();
        if (row.fifo)
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        else
            ASSERT_EQ(::symlink((dir / "victim").c_str(), at.c_str()), 0);
        const Stop stop = stopOf(Direction::encryption);
        EXPECT_EQ(dir.read("victim"), "not to be written");
        if (row.refused) {
            EXPECT_EQ(stop.number, 5);
            EXPECT_NE(stop.location.find("cannot be used"), std::string::npos) << stop.location;
            EXPECT_EQ(dir.read("disk.img"), original);
        } else {
            EXPECT_EQ(stop.number, 0) << stop.location;
            EXPECT_TRUE(dir.read("disk.img") == encryptedUpTo(40100));
        }
    }
}

// A record folder that others may write could be steered by a planted
// file: the run refuses to make its record there, and changes nothing.
// The record folder, from XDG_STATE_HOME down, and the record file: no link
// of another user's is followed, the folder itself is no link, and a record
// that another user owns or others may write is refused; nothing is written
// through any of them.
TEST_F(DriveWalk, RecordFoldersAndFilesOthersCouldSteerAreRefused) {
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        bool needsRoot;
        const char* says;
        std::function<void()> plant;
    } rows[] = {
        {"a link at the record folder, in a folder all may write", false, "/shared/kavex' is a symbolic link)",
         [&] {
             std::filesystem::create_directories(dir / "shared");
             ::chmod((dir / "shared").c_str(), 01777);
             ::setenv("XDG_STATE_HOME", (dir / "shared").c_str(), 1);
             ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "shared/kavex").c_str()), 0);
             if (root) {
                 ASSERT_EQ(::lchown((dir / "shared/kavex").c_str(), 65534, 65534), 0);
             }
         }},
        {"another user's link on the way", true, "/shared/state' is a symbolic link of another user's",
         [&] {
             std::filesystem::create_directories(dir / "shared");
             ::chmod((dir / "shared").c_str(), 01777);
             ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "shared/state").c_str()), 0);
             ASSERT_EQ(::lchown((dir / "shared/state").c_str(), 65534, 65534), 0);
             ::setenv("XDG_STATE_HOME", (dir / "shared/state").c_str(), 1);
         }},
        {"a record others may write", false, "(others may write it)",
         [&] {
             ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
             ASSERT_EQ(encryptionInterruptedAfter(3).number, 255);
             dir.write("disk.img", original);
             ::chmod(recordPath().c_str(), 0666);
         }},
        {"a record of another user's", true, "(it belongs to another user)",
         [&] {
             ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
             ASSERT_EQ(encryptionInterruptedAfter(3).number, 255);
             dir.write("disk.img", original);
             ASSERT_EQ(::chown(recordPath().c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && !root) {
            std::cout << "[ NOT RUN  ] " << row.name << ": needs root, to plant another user's file\n";
            continue;
        }
        std::filesystem::remove_all(dir / "state");
        std::filesystem::remove_all(dir / "shared");
        std::filesystem::remove_all(dir / "victim");
        std::filesystem::create_directories(dir / "victim");
        row.plant();
        const std::string before = dir.read("disk.img");
        const Stop stop = stopOf(Direction::encryption);
        EXPECT_NE(stop.number, 0) << "went ahead";
        EXPECT_NE(stop.location.find(row.says), std::string::npos) << stop.location;
        EXPECT_TRUE(dir.read("disk.img") == before);
        EXPECT_TRUE(std::filesystem::is_empty(dir / "victim")) << "written through the link";
    }
}

// Runs on one volume exclude each other by the lock beside its record,
// whatever path they reach it by.
TEST_F(DriveWalk, ARunHoldingTheVolumesLockExcludesAnother) {
    DriveRecord other(*drive, *cipher, chain);
    std::string why;
    ASSERT_EQ(other.lock(why), 0) << why;
    const Stop stop = stopOf(Direction::encryption);
    EXPECT_EQ(stop.number, 5);
    EXPECT_NE(stop.location.find("is in use by another run"), std::string::npos) << stop.location;
    EXPECT_EQ(dir.read("disk.img"), original);
    ASSERT_EQ(other.remove(), 0);
    EXPECT_EQ(stopOf(Direction::encryption).number, 0);
}

// A run another user stopped keeps its record in that user's state folder,
// where root's run takes no record from: the refusal names the file found
// under this volume's record name in a user's home, and leaves it as it is.
TEST_F(DriveWalk, ARecordInAnotherUsersFolderIsNamedNotTaken) {
    ASSERT_EQ(encryptionInterruptedAfter(3).kind, Stop::Kind::interrupt);
    openDrive(services);  // sealed now
    std::string record;
    for (const std::string& name : platform::namesInFolder(dir / "state/kavex"))
        if (name.ends_with(".record")) record = name;
    ASSERT_FALSE(record.empty());
    const std::string stopped = dir.read("disk.img");
    const std::string kept = dir.read("state/kavex/" + record);
    const struct {
        const char* name;
        const char* home;  // where the record went: a user's home, or out of every home
    } rows[] = {{"in a user's state folder", "home/nobody"}, {"elsewhere", "saved"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = dir / (std::string(row.home) + "/.local/state/kavex");
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::rename((dir / ("state/kavex/" + record)).c_str(), (folder + "/" + record).c_str()), 0);
        if (::geteuid() == 0) {
            for (const std::string& path : {dir / row.home, folder, folder + "/" + record})
                ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        const std::vector<std::string> homes = {dir / "home/nobody", dir / "home/other"};
        const DriveCheck c = checkLocking(*drive, *cipher, chain, Direction::encryption, region, &homes);
        EXPECT_EQ(c.status, DriveCheck::Status::refused);
        std::string notes;
        for (const std::string& note : c.notes) notes += note + "\n";
        const bool named = notes.find("'" + folder + "/" + record + "' in another user's state folder") !=
                           std::string::npos;
        EXPECT_EQ(named, std::string(row.home) == "home/nobody") << notes;
        EXPECT_EQ(notes.find("keeps its record in that user's state folder") != std::string::npos, !named) << notes;
        EXPECT_EQ(dir.read(row.home + std::string("/.local/state/kavex/") + record), kept);
        EXPECT_TRUE(dir.read("disk.img") == stopped);
        ASSERT_EQ(::rename((folder + "/" + record).c_str(), (dir / ("state/kavex/" + record)).c_str()), 0);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown((dir / ("state/kavex/" + record)).c_str(), 0, 0), 0);
        }
    }
    // Back in the runner's folder, it is the run's record again.
    EXPECT_EQ(stopOf(Direction::encryption).number, 0);
    EXPECT_TRUE(dir.read("disk.img") == encryptedUpTo(40100));
}

// A copy made before the run (cp A B), the run on A stopped: the same
// command on B finishes B under a record of its own, and A's record stays,
// so A is finished exactly too.
TEST_F(DriveWalk, ACopyMadeBeforeTheRunLeavesTheOriginalItsRecord) {
    dir.write("copy.img", original);
    dir.write("rc", "drive x: file=\"" + (dir / "disk.img") + "\"\ndrive y: file=\"" + (dir / "copy.img") + "\"\n");
    ASSERT_EQ(encryptionInterruptedAfter(1).number, 255);
    const std::string record = recordPath();
    ASSERT_TRUE(std::filesystem::exists(record));
    const std::string stopped = dir.read("disk.img");

    std::string problem;
    auto copy = Drive::open("y", problem);
    ASSERT_NE(copy, nullptr) << problem;
    const DriveCheck check = checkLocking(*copy, *cipher, chain, Direction::encryption);
    ASSERT_EQ(check.status, DriveCheck::Status::resume) << check.why;
    ASSERT_FALSE(check.notes.empty());
    EXPECT_NE(check.notes[0].find("is a copy of it"), std::string::npos) << check.notes[0];
    EXPECT_NE(check.recordPath, record);
    EXPECT_EQ(stopOfRun([&] { runDrive(*copy, *cipher, chain, Direction::encryption, check, {}, driveSeams); }).number,
              0);
    copy.reset();
    EXPECT_TRUE(dir.read("copy.img") == encryptedUpTo(40100)) << "the copy";
    EXPECT_TRUE(std::filesystem::exists(record)) << "the original's record went with the copy's run";
    EXPECT_TRUE(dir.read("disk.img") == stopped);

    EXPECT_EQ(stopOf(Direction::encryption).number, 0);
    EXPECT_TRUE(dir.read("disk.img") == encryptedUpTo(40100)) << "the original";
    EXPECT_FALSE(std::filesystem::exists(record));
}

// A record is proven by a MAC under the key: one edited without the key,
// or one of another volume put under this volume's name, is refused.
TEST_F(DriveWalk, ForgedAndReplayedRecordsAreRefused) {
    ASSERT_EQ(encryptionInterruptedAfter(2).kind, Stop::Kind::interrupt);
    const std::string record = dir.read(recordPath().substr(dir.path().size() + 1));
    const std::string interrupted = dir.read("disk.img");

    // Edited: hi moved far up in each slot, as a forger would to skip sectors.
    std::string forged = record;
    for (std::size_t at = 4096; at + 256 <= forged.size(); at += 4096)
        if (forged.compare(at, 8, "KAVEXSLT") == 0) forged[at + 8 + 8 + 20 + 8 + 1 + 1 + 8 + 8 + 1] ^= 0x40;
    dir.write(recordPath().substr(dir.path().size() + 1), forged);
    Stop stop = stopOf(Direction::encryption);
    EXPECT_EQ(stop.number, 5);
    EXPECT_NE(stop.location.find("does not prove itself"), std::string::npos) << stop.location;
    EXPECT_TRUE(dir.read("disk.img") == interrupted);

    // Replayed onto another volume (another sector 0): not its record.
    std::string other = original;
    other[39] ^= 1;  // the volume's serial number
    dir.write("disk.img", other);
    openDrive(services);
    const std::string otherRecord = recordPath();
    ASSERT_NE(otherRecord, "");
    dir.write(otherRecord.substr(dir.path().size() + 1), record);
    stop = stopOf(Direction::encryption);
    EXPECT_EQ(stop.number, 5);
    EXPECT_NE(stop.location.find("cannot be used"), std::string::npos) << stop.location;
    EXPECT_EQ(dir.read("disk.img"), other);
}

// ---- Crashes at every step, then the same or the opposite command -----------------

// The process ends at once, without clean-up, at the chosen point; under a
// power cut only what was made durable stays.
[[noreturn]] void crash() {
    if (powerCut::armed()) powerCut::cut();
    ::_exit(99);
}

std::uint64_t crashReadAt = ~0ull;   // byte offset of a region read that crashes
std::uint64_t crashWriteAt = ~0ull;  // byte offset of a write torn halfway, then a crash
std::uint64_t crashFlushAt = ~0ull;  // the drive flush (counted from 0) before which it crashes
std::uint64_t flushes = 0;
std::uint64_t crashWriteSkip = 0;    // writes at crashWriteAt to let through first
bool crashAtTheUnsealFlush = false;  // the flush after sector 0's second write crashes
std::uint64_t sectorZeroWrites = 0;
std::size_t crashSectorSize = 512;
const platform::SectorServices* crashInner = &platform::systemSectorServices;  // what moves the sectors

int crashingRead(int fd, void* data, std::size_t size, std::uint64_t offset) {
    if (offset == crashReadAt) crash();
    return crashInner->readAt(fd, data, size, offset);
}

int crashingWrite(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    if (offset == 0 && ++sectorZeroWrites == 2 && crashAtTheUnsealFlush) crashFlushAt = flushes;
    if (offset == crashWriteAt && crashWriteSkip > 0) {
        --crashWriteSkip;
    } else if (offset == crashWriteAt) {
        // Some of it new, some old, torn at a 512-byte boundary inside a
        // sector where sectors are larger.
        std::size_t half = size / 1024 * 512;
        if (half % crashSectorSize == 0 && half + 512 < size) half += 512;
        (void)crashInner->writeAt(fd, data, half, offset);
        if (!powerCut::armed()) (void)::fdatasync(fd);
        crash();
    }
    return crashInner->writeAt(fd, data, size, offset);
}

int crashingFlush(int fd) {
    if (flushes++ == crashFlushAt) crash();
    return crashInner->flush(fd);
}

const platform::SectorServices crashingServices = {crashingRead, crashingWrite, crashingFlush};

enum class CrashPoint {
    whileTheSealIsWritten,
    beforeTheSealIsFlushed,
    afterTheSeal,
    beforeFirstRecord,
    whileFirstRecordIsWritten,
    betweenTheFirstRecordAndTheDriveWrite,
    whileARecordIsWritten,
    betweenRecordAndDriveWrite,
    inTheMiddleOfARegion,
    beforeTheFlushThatEndsARegion,
    afterTheDriveWriteBeforeTheRecordAdvances,
    atTheLastRegion,
    afterAResumedRunSettles,
    whileTheSealIsRemoved,
    beforeTheSealsRemovalIsFlushed,
    afterTheSealIsRemoved,
    afterTheRun,
};

struct CrashPointRow {
    const char* name;
    CrashPoint point;
};
const CrashPointRow crashPoints[] = {
    {"while the seal is written", CrashPoint::whileTheSealIsWritten},
    {"before the seal is flushed", CrashPoint::beforeTheSealIsFlushed},
    {"after the seal", CrashPoint::afterTheSeal},
    {"before the first record", CrashPoint::beforeFirstRecord},
    {"while the first record is written", CrashPoint::whileFirstRecordIsWritten},
    {"between the first record and the drive write", CrashPoint::betweenTheFirstRecordAndTheDriveWrite},
    {"while a record is written", CrashPoint::whileARecordIsWritten},
    {"between the record and the drive write", CrashPoint::betweenRecordAndDriveWrite},
    {"in the middle of a region's sectors", CrashPoint::inTheMiddleOfARegion},
    {"before the flush that ends a region", CrashPoint::beforeTheFlushThatEndsARegion},
    {"after the drive write, before the record advances", CrashPoint::afterTheDriveWriteBeforeTheRecordAdvances},
    {"at the last region", CrashPoint::atTheLastRegion},
    {"when a resumed run has settled its region", CrashPoint::afterAResumedRunSettles},
    {"while the seal is removed", CrashPoint::whileTheSealIsRemoved},
    {"before the seal's removal is flushed", CrashPoint::beforeTheSealsRemovalIsFlushed},
    {"after the seal is removed, before the record goes", CrashPoint::afterTheSealIsRemoved},
    {"after the run", CrashPoint::afterTheRun},
};

struct CrashMode {
    const char* name;
    Direction run;
    bool cbc;
    std::uint32_t sectorSize;
    bool powerCut = false;  // else the process ends, the page cache kept
    Landed landed = Landed::nothing;
};

void PrintTo(const CrashMode& m, std::ostream* os) { *os << m.name; }

// Flips a byte in the header of the newest slot of a record file (its MAC
// then fails, as after damage once it was written). false when there is no slot.
bool damageNewestSlot(const std::string& path) {
    std::string record;
    {
        std::ifstream in(path, std::ios::binary);
        record.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::size_t newest = 0;
    std::uint64_t sequence = 0;
    for (std::size_t at = 4096; at + 256 <= record.size(); at += 4096) {
        if (record.compare(at, 8, "KAVEXSLT") != 0) continue;
        const std::uint64_t s = platform::load64(reinterpret_cast<const std::uint8_t*>(record.data()) + at + 8);
        if (newest == 0 || s > sequence) {
            newest = at;
            sequence = s;
        }
    }
    if (newest == 0) return false;
    record[newest + 200] ^= 0x5A;
    std::ofstream(path, std::ios::binary) << record;
    return true;
}

class DriveCrash : public ::testing::TestWithParam<CrashMode> {
protected:
    void SetUp() override {
        const std::uint32_t size = GetParam().sectorSize;
        crashSectorSize = size;
        // 12000 sectors of 512 bytes (or 1500 of 4096) in whole clusters, 3 behind.
        const std::uint64_t total = (size == 512 ? 12000 : 1500) + 63;
        BootFields f;
        f.bytesPerSector = static_cast<std::uint16_t>(size);
        f.sectorsPerCluster = 4;
        f.reserved = 20;
        f.fats = 2;
        f.rootEntries = static_cast<std::uint16_t>(size / 2);  // 16 sectors
        f.fatSize16 = 12;
        f.total32 = static_cast<std::uint32_t>(total);
        const auto boot = bootSector(f);
        std::string image(total * size, '\0');
        // Data in the first third, free (zero) sectors above, as on a disk
        // not yet full: the drive check finds both.
        auto rng = seededGenerator(41);
        for (std::size_t i = 0; i < image.size() / 3; ++i) image[i] = static_cast<char>(rng());
        std::memcpy(image.data(), boot.data(), boot.size());
        markFats(image, f, size);
        dir.write("rc", "drive x: file=\"" + (dir / "disk.img") + "\"\n");
        ::setenv("MTOOLSRC", (dir / "rc").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        chain.cbc = GetParam().cbc;
        chain.value = {3, 1, 4, 1, 5, 9, 2, 6};
        // The image before the run and after it, computed in one call.
        FatGeometry g;
        ASSERT_EQ(readFatGeometry(boot.data(), 512, image.size(), g), "");
        const std::uint64_t blocks = (g.totalSectors - 1) * size / 8;
        std::string transformed = image;
        ChainBlock c = chain;
        cipher.transform(GetParam().run, reinterpret_cast<std::uint8_t*>(transformed.data()) + size, blocks, c);
        // A decryption run starts from an encrypted image.
        before = image;
        after = transformed;
        if (GetParam().run == Direction::decryption) {
            ChainBlock e = chain;
            cipher.encrypt(reinterpret_cast<std::uint8_t*>(before.data()) + size, blocks, e);
            after = image;
        }
        per = (128 << 10) / size;  // regions of 128 KiB
        seams.regionSectors = per;
        regions = g.totalSectors / per + 1;
        lastRegionStart = (regions - 1) * per;
    }
    void TearDown() override {
        ::unsetenv("MTOOLSRC");
        ::unsetenv("XDG_STATE_HOME");
    }

    // Runs `direction` in this process (or, with seams that crash, in a
    // child): the stop, or a stop of number 0.
    Stop runOnce(Direction direction, const platform::SectorServices& services, DriveSeams driveSeams,
                 const platform::StorageOps& files = platform::systemStorage, bool anyway = false) {
        std::string problem;
        auto drive = Drive::open("x", problem, services, files);
        EXPECT_NE(drive, nullptr) << problem;
        if (drive == nullptr) return Stop::error(-1, problem);
        driveSeams.regionSectors = per;
        return stopOfRun([&] { runDriveUnasked(direction, *drive, cipher, chain, {}, driveSeams, anyway); });
    }

    void crashAt(CrashPoint point) {
        crashReadAt = ~0ull;
        crashWriteAt = ~0ull;
        crashFlushAt = ~0ull;
        flushes = 0;
        crashWriteSkip = 0;
        crashAtTheUnsealFlush = false;
        sectorZeroWrites = 0;
        const std::uint64_t size = GetParam().sectorSize;
        constexpr std::uint64_t k = 3;  // a region in the middle
        DriveSeams crashing;
        std::uint64_t records = 0;
        switch (point) {
            // Sector 0 is written twice: sealed first, given back last.
            case CrashPoint::whileTheSealIsWritten: crashWriteAt = 0; break;
            case CrashPoint::beforeTheSealIsFlushed: crashFlushAt = 0; break;
            case CrashPoint::afterTheSeal:
                crashing.after = [](DriveStep step, std::uint64_t) {
                    if (step == DriveStep::sealed) crash();
                };
                break;
            case CrashPoint::whileTheSealIsRemoved:
                crashWriteAt = 0;
                crashWriteSkip = 1;
                break;
            case CrashPoint::beforeTheSealsRemovalIsFlushed: crashAtTheUnsealFlush = true; break;
            case CrashPoint::afterTheSealIsRemoved:
                crashing.after = [](DriveStep step, std::uint64_t) {
                    if (step == DriveStep::unsealed) crash();
                };
                break;
            case CrashPoint::beforeFirstRecord: crashReadAt = size; break;  // the first region's first read
            case CrashPoint::whileFirstRecordIsWritten: crashing.recordHalfWritten = [] { crash(); }; break;
            case CrashPoint::betweenTheFirstRecordAndTheDriveWrite:
                crashing.after = [](DriveStep step, std::uint64_t region) {
                    if (step == DriveStep::recordWritten && region == 0) crash();
                };
                break;
            case CrashPoint::whileARecordIsWritten:
                crashing.recordHalfWritten = [&records] {
                    if (records++ == k) crash();
                };
                break;
            case CrashPoint::betweenRecordAndDriveWrite:
                crashing.after = [](DriveStep step, std::uint64_t region) {
                    if (step == DriveStep::recordWritten && region == k) crash();
                };
                break;
            // Past the region's first sector, which is written alone.
            case CrashPoint::inTheMiddleOfARegion: crashWriteAt = (k * per + 1) * size; break;
            // The seal's flush, then two for each region: its first
            // sector's, then its own.
            case CrashPoint::beforeTheFlushThatEndsARegion: crashFlushAt = 2 * k + 2; break;
            case CrashPoint::afterTheDriveWriteBeforeTheRecordAdvances:
                crashing.after = [](DriveStep step, std::uint64_t region) {
                    if (step == DriveStep::regionWritten && region == k) crash();
                };
                break;
            case CrashPoint::atTheLastRegion: crashWriteAt = (lastRegionStart + 1) * size; break;
            case CrashPoint::afterAResumedRunSettles:
                // Stopped in a region, then stopped again once the next run
                // has settled it and recorded its next region.
                crashAt(CrashPoint::inTheMiddleOfARegion);
                crashWriteAt = ~0ull;
                crashing.after = [](DriveStep step, std::uint64_t region) {
                    if (step == DriveStep::recordWritten && region == 1) crash();
                };
                break;
            case CrashPoint::afterTheRun: break;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            const platform::StorageOps* files = &platform::systemStorage;
            if (GetParam().powerCut) {
                powerCut::arm(dir.path(), GetParam().landed);
                crashInner = &powerCut::sectors;
                files = &powerCut::storage;
            }
            const Stop stop = runOnce(GetParam().run, crashingServices, crashing, *files);
            if (point == CrashPoint::afterTheRun && stop.number == 0) crash();
            ::_exit(0);  // no crash: the test's mistake
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 99) << "the run did not crash where asked";
    }

    // The crashed image under a new inode, as a copy moved into place is,
    // and the state folder as the crash left it.
    void restore(const std::string& image) {
        dir.write("disk.copy", image);
        ASSERT_EQ(::rename((dir / "disk.copy").c_str(), (dir / "disk.img").c_str()), 0);
        std::filesystem::remove_all(dir / "state");
        if (std::filesystem::exists(dir / "state.saved"))
            std::filesystem::copy(dir / "state.saved", dir / "state", std::filesystem::copy_options::recursive);
    }

    std::string recordFile() const {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "state/kavex", ec))
            if (entry.path().extension() == ".record") return entry.path();
        return {};
    }

    ScratchDir dir;
    const CipherContext cipher{KeyBlock{0x31, 0x41, 0x59, 0x26, 0x53, 0x58, 0x97, 0x93}, fastestEngine()};
    ChainBlock chain;
    DriveSeams seams;
    std::string before, after;
    std::uint64_t per = 0, regions = 0, lastRegionStart = 0;
};

// After a crash at each step (the process ended, or a power cut that keeps
// what was flushed and lands unflushed pages in part): the same command
// gives the uninterrupted result and the opposite one the drive before the
// run, through a copy of the image; with the record deleted, or its newest
// slot damaged, no run ever transforms a sector twice.
TEST_P(DriveCrash, EveryContinuationIsExactOrRefused) {
    ASSERT_GT(regions, 4u) << "the image must span several regions";
    const Direction run = GetParam().run;
    const Direction back = run == Direction::encryption ? Direction::decryption : Direction::encryption;
    for (const CrashPointRow& row : crashPoints) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dir / "state");
        dir.write("disk.img", before);
        crashAt(row.point);
        const std::string crashed = dir.read("disk.img");
        std::filesystem::remove_all(dir / "state.saved");
        if (std::filesystem::exists(dir / "state"))
            std::filesystem::copy(dir / "state", dir / "state.saved", std::filesystem::copy_options::recursive);
        const bool nothingDone = crashed == before;
        const bool recorded = !recordFile().empty();
        if (row.point == CrashPoint::afterTheRun) {
            // Done, and its record gone for good: the drive is as the run
            // made it and the opposite command turns it back.
            EXPECT_TRUE(crashed == after) << "the completed run did not stay";
            EXPECT_TRUE(recordFile().empty()) << "the record of the completed run came back";
            restore(crashed);
            EXPECT_EQ(runOnce(back, platform::systemSectorServices, {}).number, 0);
            EXPECT_TRUE(dir.read("disk.img") == before) << "the opposite command did not give the drive before the run";
            continue;
        }

        restore(crashed);
        EXPECT_EQ(runOnce(run, platform::systemSectorServices, {}).number, 0);
        EXPECT_TRUE(dir.read("disk.img") == after) << "the same command did not give the uninterrupted result";
        EXPECT_TRUE(recordFile().empty()) << "the record stayed";

        restore(crashed);
        const Stop opposite = runOnce(back, platform::systemSectorServices, {});
        if (nothingDone) {
            // With nothing done, the opposite command meets a drive that is
            // not in the form it needs, or a record of nothing done to undo.
            EXPECT_EQ(opposite.number, recorded ? 0 : 5);
            EXPECT_TRUE(dir.read("disk.img") == before);
        } else {
            EXPECT_EQ(opposite.number, 0) << opposite.location;
            EXPECT_TRUE(dir.read("disk.img") == before) << "the opposite command did not give the drive before the run";
        }

        // Done but for its record: without the record it is a completed run.
        if (nothingDone || crashed == after) continue;
        // The record lost: the seal, or the drive itself, tells that it is
        // partly transformed.
        restore(crashed);
        std::filesystem::remove_all(dir / "state");
        for (const Direction d : {run, back}) {
            SCOPED_TRACE(d == Direction::encryption ? "encryption without the record" : "decryption without the record");
            std::filesystem::remove_all(dir / "state");
            const Stop refused = runOnce(d, platform::systemSectorServices, {});
            EXPECT_EQ(refused.number, 5) << "a run without the record went ahead";
            if (dir.read("disk.img") != crashed) {
                // Refused only on the way, where it met the other form: what
                // it did is recorded and turned back exactly.
                EXPECT_NE(refused.note.find("the opposite command turns the done part back"), std::string::npos)
                    << refused.note;
                EXPECT_EQ(runOnce(d == Direction::encryption ? Direction::decryption : Direction::encryption,
                                  platform::systemSectorServices, {})
                              .number,
                          0);
                EXPECT_TRUE(dir.read("disk.img") == crashed) << "the refused decryption was not turned back";
            }
        }
        // The newest slot damaged after it was written: the older one may
        // be used only where the drive has not moved past it, whatever the
        // answer (the sectors the later state changed are no other writer's).
        restore(crashed);
        ASSERT_TRUE(damageNewestSlot(recordFile()));
        const Stop resumed = runOnce(run, platform::systemSectorServices, {}, platform::systemStorage, true);
        if (resumed.number == 0)
            EXPECT_TRUE(dir.read("disk.img") == after) << "resumed from the older slot, but not exactly";
        else
            EXPECT_TRUE(dir.read("disk.img") == crashed) << "refused, but changed: " << resumed.location;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DriveCrash,
                         ::testing::Values(CrashMode{"ecb_encryption", Direction::encryption, false, 512},
                                           CrashMode{"cbc_encryption", Direction::encryption, true, 512},
                                           CrashMode{"cbc_decryption", Direction::decryption, true, 512},
                                           CrashMode{"cbc_encryption_4096", Direction::encryption, true, 4096},
                                           CrashMode{"cbc_decryption_4096", Direction::decryption, true, 4096},
                                           CrashMode{"ecb_encryption_power_cut", Direction::encryption, false, 512, true},
                                           CrashMode{"cbc_encryption_power_cut_odd_pieces_land", Direction::encryption,
                                                     true, 512, true, Landed::oddPieces},
                                           CrashMode{"cbc_decryption_power_cut_even_pieces_land", Direction::decryption,
                                                     true, 512, true, Landed::evenPieces},
                                           CrashMode{"cbc_encryption_4096_power_cut_odd_pieces_land",
                                                     Direction::encryption, true, 4096, true, Landed::oddPieces},
                                           CrashMode{"cbc_decryption_4096_power_cut", Direction::decryption, true,
                                                     4096, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The binary: dialogue and refusals ----------------------------------------------

struct DriveFixture {
    ScratchDir dir;
    std::vector<std::string> env;
    explicit DriveFixture(const std::string& rc) {
        dir.write("rc", rc);
        // Records go to the scratch folder, not to the user's state folder.
        env = {"MTOOLSRC=" + (dir / "rc"), "XDG_STATE_HOME=" + (dir / "state")};
    }
};

// A volume of 5120 or 5119 data sectors: 3 MB or 2 MB.
std::string smallVolume(std::uint32_t dataSectors) {
    BootFields f;
    f.sectorsPerCluster = 1;
    f.reserved = 1;
    f.fats = 1;
    f.rootEntries = 0;
    f.fatSize16 = 1;
    f.total32 = 2 + dataSectors;
    const auto sector = bootSector(f);
    std::string image(static_cast<std::size_t>(f.total32) * 512, 'd');
    // Free (zero) sectors at the end, as on a disk not yet full.
    std::fill(image.end() - 64 * 512, image.end(), '\0');
    std::memcpy(image.data(), sector.data(), 512);
    markFats(image, f);
    return image;
}

TEST(DriveDialogue, OnlyAnExactYesGoesAhead) {
    const struct {
        std::string answer;
        bool runs;
    } rows[] = {{"Yes\n", true}, {"yes\n", false}, {"YES\n", false}, {"Yes \n", false}, {"\n", false}, {"", false}};
    for (const auto& row : rows) {
        DriveFixture fx("drive k: file=\"disk.img\"\n");
        const std::string image = smallVolume(5120);
        fx.dir.write("disk.img", image);
        const ToolResult r = runTool({"e", "-k:k", "-drive:k"}, row.answer, fx.dir.path(), fx.env);
        EXPECT_EQ(r.exitCode, 0) << row.answer << r.err;
        EXPECT_EQ(fx.dir.read("disk.img") != image, row.runs) << "answer \"" << row.answer << "\"";
        EXPECT_NE(r.err.find("Your answer: "), std::string::npos);
        EXPECT_EQ(r.err.find("0.00% of K") != std::string::npos, row.runs);
    }
}

TEST(DriveDialogue, LinesAndTheLongTimeWarningFromThreeMegabytes) {
    for (const std::uint32_t sectors : {5120u, 5119u}) {
        DriveFixture fx("drive k: file=\"disk.img\"\n");
        fx.dir.write("disk.img", smallVolume(sectors));
        const ToolResult r = runTool({"e", "-k:k", "-drive:k", "name1", "name2"}, "no\n", fx.dir.path(), fx.env);
        EXPECT_EQ(r.exitCode, 0);
        const auto lines = linesOf(r.err);
        const std::string size = sectors == 5120 ? "Size of K is about 3 MB." : "Size of K is about 2 MB.";
        std::vector<std::string> expected = {"Warning: Drive encryption/decryption on Drive K !", size};
        if (sectors == 5120) expected.push_back("Encryption/Decryption may take a long time!");
        for (const char* line : {"Loss of all Data is possible, if", " - Program has BUGS",
                                 " - Program is interrupted while coding data", " - you forget your KEYWORD(S)",
                                 "Do you want do continue? Type \"Yes\" or something else if not.", "Your answer: "})
            expected.push_back(line);
        EXPECT_EQ(lines, expected);
    }
}

TEST(DriveDialogue, DrivesThatCannotBeUsed) {
    const struct {
        const char* name;
        std::string rc;
        std::string letter;
        bool writeImage;
        const char* why;
    } rows[] = {
        {"no drive line", "drive k: file=\"disk.img\"\n", "q", true, "no drive line for drive q:"},
        {"unsupported option", "drive k: file=\"disk.img\" exclusive\n", "k", true, "option 'exclusive'"},
        {"offset beyond the end", "drive k: file=\"disk.img\" offset=99999999\n", "k", true, "lies beyond the end"},
        {"offset off the device's grid", "drive k: file=\"disk.img\" offset=1000\n", "k", true,
         "offset=1000 of 'disk.img' is not a multiple of 512 bytes"},
        {"an empty partition", "drive k: file=\"disk.img\" partition=1\n", "k", true, "partition 1 of"},
        {"image missing", "drive k: file=\"nothere.img\"\n", "k", false, "'nothere.img' cannot be found"},
        {"not a FAT volume", "drive k: file=\"plain.txt\"\n", "k", false, "holds no FAT volume"},
        {"not a letter", "drive k: file=\"disk.img\"\n", "1", true, "'1' is not a drive letter"},
    };
    for (const auto& row : rows) {
        DriveFixture fx(row.rc);
        if (row.writeImage) fx.dir.write("disk.img", smallVolume(5120));
        fx.dir.write("plain.txt", std::string(4096, 't'));
        const ToolResult r = runTool({"e", "-k:k", "-drive:" + row.letter}, "Yes\n", fx.dir.path(), fx.env);
        const std::string upper(1, static_cast<char>(std::toupper(row.letter[0])));
        EXPECT_EQ(r.exitCode, 1) << row.name;
        const auto lines = linesOf(r.err);
        ASSERT_EQ(lines.size(), 3u) << row.name << ": " << r.err;
        EXPECT_EQ(lines[0], "Warning: Drive encryption/decryption on Drive " + upper + " !");
        EXPECT_EQ(lines[1], "Error: Unable to access Drive" + upper);
        EXPECT_NE(lines[2].find(row.why), std::string::npos) << row.name << ": " << lines[2];
    }
}

// A volume whose FAT start is neither plain nor this key's (another key,
// or damaged): a Yes does not go on; the explicit answer does, both ways.
TEST(DriveDialogue, AnUnclearStartNeedsTheExplicitAnswer) {
    DriveFixture fx("drive k: file=\"disk.img\"\n");
    std::string image = smallVolume(5120);
    image[512] = 0;  // the media byte in the FAT's first entry, damaged
    fx.dir.write("disk.img", image);
    const struct {
        const char* command;
        const char* answer;
        int exitCode;
        bool changes;
    } rows[] = {
        {"e", "Yes\n", 1, false},
        {"e", "no\n", 0, false},
        {"e", "Encrypt anyway\n", 0, true},
        {"d", "Yes\n", 1, false},
        {"d", "Decrypt anyway\n", 0, true},
    };
    for (const auto& row : rows) {
        const std::string before = fx.dir.read("disk.img");
        const ToolResult r = runTool({row.command, "-k:k", "-drive:k"}, row.answer, fx.dir.path(), fx.env);
        EXPECT_EQ(r.exitCode, row.exitCode) << row.command << " " << row.answer << r.err;
        EXPECT_NE(r.err.find("starts neither as a plain FAT volume nor as one encrypted with this key"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(std::string("Type \"") + (row.command[0] == 'e' ? "Encrypt" : "Decrypt") + " anyway\""),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(fx.dir.read("disk.img") != before, row.changes) << row.command << " " << row.answer;
        if (std::string(row.answer) == "Yes\n") {
            EXPECT_NE(r.err.find(row.command[0] == 'e' ? "is not what an encryption expects"
                                                       : "is not what a decryption expects"),
                      std::string::npos)
                << r.err;
        }
    }
    EXPECT_TRUE(fx.dir.read("disk.img") == image) << "encrypted anyway and decrypted anyway: as it was";
}

// Records of other drives' runs are named, so that none is left for ever
// unseen.
TEST(DriveDialogue, RecordsOfOtherDrivesAreNamed) {
    DriveFixture fx("drive k: file=\"disk.img\"\n");
    fx.dir.write("disk.img", smallVolume(5120));
    std::filesystem::create_directories(fx.dir / "state/kavex");
    const std::string other = fx.dir / "state/kavex/drive-0123456789abcdef-40100-512.record";
    fx.dir.write("state/kavex/drive-0123456789abcdef-40100-512.record", "");
    const ToolResult r = runTool({"e", "-k:k", "-drive:k"}, "no\n", fx.dir.path(), fx.env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("Note: '" + other + "' records an interrupted run of another drive"), std::string::npos)
        << r.err;
}

// Who may steer a run's record depends on who runs it: a record file or
// record folder is taken when it is the runner's own or root's, and refused
// when it is another user's, for root and for an ordinary user alike. The
// planted record is no record (garbage): one that is taken says so.
TEST(DriveDialogue, RecordsAreTakenFromTheRunnerAndRootAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant other users' files and to be another user";
    const ScratchDir bin;
    const std::string tool = toolForOthers(bin);
    if (tool.empty()) GTEST_SKIP() << "the scratch folders are closed to other users";
    constexpr unsigned nobody = 65534, other = 65533;
    const struct {
        const char* name;
        unsigned runner;
        unsigned recordOwner;
        unsigned folderOwner;
        const char* says;
    } rows[] = {
        {"root, a record of another user's", 0, nobody, 0, "(it belongs to another user)"},
        {"root, a record of root's", 0, 0, 0, "(it is no record of this program's, or damaged)"},
        {"a user, a record of another user's", nobody, other, nobody, "(it belongs to another user)"},
        {"a user, a record of root's", nobody, 0, nobody, "(it is no record of this program's, or damaged)"},
        {"a user, a record of the user's own", nobody, nobody, nobody,
         "(it is no record of this program's, or damaged)"},
        {"a user, a record folder of another user's", nobody, nobody, other, "belongs to another user"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DriveFixture fx("drive k: file=\"disk.img\"\n");
        const std::string image = smallVolume(5120);
        fx.dir.write("disk.img", image);
        const std::string record = "state/kavex/drive-" + [&] {
            char name[64];
            std::snprintf(name, sizeof name, "%016llx-5122-512.record",
                          static_cast<unsigned long long>(
                              digest64(reinterpret_cast<const std::uint8_t*>(image.data()), 512)));
            return std::string(name);
        }();
        std::filesystem::create_directories(fx.dir / "state/kavex");
        fx.dir.write(record, std::string(8192, 'g'));
        for (const char* path : {"", "rc", "disk.img", "state"})
            ASSERT_EQ(::chown((fx.dir / path).c_str(), row.runner, row.runner), 0);
        // Readable by all, writable by its owner alone: the owner decides.
        ASSERT_EQ(::chmod((fx.dir / "state/kavex").c_str(), 0755), 0);
        ASSERT_EQ(::chmod((fx.dir / record).c_str(), 0644), 0);
        ASSERT_EQ(::chown((fx.dir / "state/kavex").c_str(), row.folderOwner, row.folderOwner), 0);
        ASSERT_EQ(::chown((fx.dir / record).c_str(), row.recordOwner, row.recordOwner), 0);
        const unsigned runner = row.runner;
        const ToolResult r = runTool({"e", "-k:k", "-drive:k"}, "Yes\n", fx.dir.path(), fx.env, [runner] {
            if (runner != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(runner) != 0 || ::setuid(runner) != 0))
                ::_exit(125);
        }, tool);
        ASSERT_NE(r.exitCode, 125) << "could not become another user";
        EXPECT_NE(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
        EXPECT_EQ(fx.dir.read("disk.img"), image);
        EXPECT_EQ(fx.dir.read(record), std::string(8192, 'g'));
    }
    // A user's run with no record: its folder made private to it, the
    // record made there and gone with the complete run.
    DriveFixture fx("drive k: file=\"disk.img\"\n");
    const std::string image = smallVolume(5120);
    fx.dir.write("disk.img", image);
    for (const char* path : {"", "rc", "disk.img"}) ASSERT_EQ(::chown((fx.dir / path).c_str(), nobody, nobody), 0);
    const ToolResult r = runTool({"e", "-k:k", "-drive:k"}, "Yes\n", fx.dir.path(), fx.env, [] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(125);
    }, tool);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(fx.dir.read("disk.img"), image);
    struct stat folder {};
    ASSERT_EQ(::stat((fx.dir / "state/kavex").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, nobody);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(fx.dir / "state/kavex")) << "a record or lock was left";
}

TEST(DriveDialogue, ALockedImageIsBusy) {
    DriveFixture fx("drive k: file=\"disk.img\"\n");
    const std::string image = smallVolume(5120);
    fx.dir.write("disk.img", image);
    const int fd = ::open((fx.dir / "disk.img").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const ToolResult r = runTool({"e", "-k:k", "-drive:k"}, "Yes\n", fx.dir.path(), fx.env);
    ::close(fd);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("is busy"), std::string::npos) << r.err;
    EXPECT_EQ(fx.dir.read("disk.img"), image);
}

// ---- Round trips on real FAT images ---------------------------------------------------------

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

struct ImageCase {
    const char* name;
    int fatBits;
    int sectorSize;
    int kilobytes;
    std::vector<std::string> mode;
    std::string chainText;
    int reserved = 0;        // mkfs.fat's choice when 0
    bool flagsCleared = false;  // FAT entry 1 as a volume not cleanly unmounted leaves it
    int clusterSectors = 1;     // a new directory's cluster has all-zero sectors from 2 on
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class FatImages : public ::testing::TestWithParam<ImageCase> {};

// The image as the drivers must leave it: sectors 1 to the last of the last
// whole cluster in one chain, computed here by the table engine (which the
// engine tests hold to the reference form) in a single run.
std::string expectedEncryption(const std::string& image, const ImageCase& c, const std::string& keyText) {
    FatGeometry g;
    EXPECT_EQ(readFatGeometry(reinterpret_cast<const std::uint8_t*>(image.data()), 512, image.size(), g), "");
    KeyBlock key{};
    convertKeyText(keyText, key.data(), 7);
    const CipherContext cipher(key, *engineNamed("table"));
    ChainBlock chain;
    chain.cbc = !c.mode.empty();
    convertKeyText(c.chainText, chain.value.data(), 7);
    std::string out = image;
    cipher.encrypt(reinterpret_cast<std::uint8_t*>(out.data()) + g.bytesPerSector,
                   (g.totalSectors - 1) * g.bytesPerSector / 8, chain);
    return out;
}

// Clears the two flag bits of FAT entry 1 in every FAT copy.
void clearFatFlags(std::string& image) {
    FatGeometry g;
    ASSERT_EQ(readFatGeometry(reinterpret_cast<const std::uint8_t*>(image.data()), 512, image.size(), g), "");
    ASSERT_NE(g.fatBits, 12) << "FAT12 has no flag bits";
    for (std::uint32_t copy = 0; copy < g.fats; ++copy) {
        char* fat = image.data() + (g.reservedSectors + copy * g.fatSectors) * g.bytesPerSector;
        if (g.fatBits == 16)
            fat[3] = static_cast<char>(fat[3] & 0x3F);
        else
            fat[7] = static_cast<char>(fat[7] & 0xF3);
    }
}

// The case's volume made by mkfs.fat in `fx`'s disk.img, with big.bin
// (`big`) and note.txt copied in by mtools.
void makeImage(const ImageCase& c, const DriveFixture& fx, std::string& big) {
    ASSERT_TRUE(run("cd " + fx.dir.path() + " && mkfs.fat -F " + std::to_string(c.fatBits) + " -S " +
                    std::to_string(c.sectorSize) + " -s " + std::to_string(c.clusterSectors) + (c.reserved ? " -R " + std::to_string(c.reserved) : "") +
                    " -C disk.img " + std::to_string(c.kilobytes)))
        << "mkfs.fat";
    auto rng = seededGenerator(8);
    big.assign(150'000, '\0');
    for (auto& ch : big) ch = static_cast<char>(rng());
    fx.dir.write("big.bin", big);
    fx.dir.write("note.txt", "Verschlüsselt und wieder hergestellt.\n");
    ASSERT_TRUE(run("cd " + fx.dir.path() + " && MTOOLSRC=rc mcopy big.bin note.txt k:")) << "mcopy";
}

TEST_P(FatImages, EncryptInPlaceAndRestore) {
    const ImageCase& c = GetParam();
    DriveFixture fx("mtools_skip_check=1\ndrive k: file=\"disk.img\"\n");
    std::string big;
    ASSERT_NO_FATAL_FAILURE(makeImage(c, fx, big));
    const std::string mtools = "cd " + fx.dir.path() + " && MTOOLSRC=rc ";
    if (c.flagsCleared) {
        std::string image = fx.dir.read("disk.img");
        clearFatFlags(image);
        fx.dir.write("disk.img", image);
    }
    const std::string original = fx.dir.read("disk.img");
    FatGeometry g;
    ASSERT_EQ(readFatGeometry(reinterpret_cast<const std::uint8_t*>(original.data()), 512, original.size(), g), "");
    ASSERT_EQ(g.fatBits, c.fatBits);

    const auto withKey = [&](const char* command, const std::string& key, std::vector<std::string> mode) {
        std::vector<std::string> args{command, "-k:" + key};
        args.insert(args.end(), mode.begin(), mode.end());
        args.push_back("-drive:k");
        return runTool(args, "Yes\n", fx.dir.path(), fx.env);
    };
    // A decryption of the plain volume is refused.
    ToolResult r = withKey("d", "Laufwerk", c.mode);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("is not encrypted"), std::string::npos) << r.err;
    EXPECT_TRUE(fx.dir.read("disk.img") == original);

    ASSERT_EQ(withKey("e", "Laufwerk", c.mode).exitCode, 0);
    const std::string encrypted = fx.dir.read("disk.img");
    const std::size_t s = g.bytesPerSector;
    EXPECT_EQ(encrypted.substr(0, s), original.substr(0, s)) << "sector 0";
    EXPECT_EQ(encrypted.substr(g.totalSectors * s), original.substr(g.totalSectors * s)) << "behind the last cluster";
    for (std::uint64_t k = 1; k < g.totalSectors; ++k)
        ASSERT_NE(encrypted.substr(k * s, s), original.substr(k * s, s)) << "sector " << k << " unchanged";
    EXPECT_TRUE(encrypted == expectedEncryption(original, c, "Laufwerk")) << "differs from the reference";

    // Encrypted once: a second encryption, and a decryption under another
    // key, mode or start value, are refused and change nothing; the mode
    // that fits is named, and a wrong key only where none does.
    const bool ecb = c.mode.empty();
    const struct {
        const char* command;
        const char* key;
        std::vector<std::string> mode;
        const char* says;
        std::string note;
    } refusals[] = {
        {"e", "Laufwerk", c.mode, "is already encrypted with this key, mode and start value", ""},
        {"d", "Anderer", c.mode, "starts neither as a plain FAT volume nor as one encrypted with this key",
         "No mode fits its FAT start: the key looks wrong"},
        {"d", "Laufwerk", ecb ? std::vector<std::string>{"-cbc"} : std::vector<std::string>{},
         "with this key, mode and start value",
         std::string("it looks like it was encrypted ") + (ecb ? "without -cbc" : "with -cbc")},
    };
    for (const auto& refusal : refusals) {
        r = withKey(refusal.command, refusal.key, refusal.mode);
        EXPECT_EQ(r.exitCode, 1) << refusal.command << " " << refusal.key << ": " << r.err;
        EXPECT_NE(r.err.find(refusal.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(refusal.note), std::string::npos) << r.err;
        EXPECT_TRUE(fx.dir.read("disk.img") == encrypted);
    }

    ASSERT_EQ(withKey("d", "Laufwerk", c.mode).exitCode, 0);
    EXPECT_TRUE(fx.dir.read("disk.img") == original) << "the image was not restored";
    ::mkdir((fx.dir / "out").c_str(), 0700);
    ASSERT_TRUE(run(mtools + "mcopy k:big.bin k:note.txt out/")) << "mcopy out";
    EXPECT_TRUE(fx.dir.read("out/big.bin") == big);
    EXPECT_EQ(fx.dir.read("out/note.txt"), "Verschlüsselt und wieder hergestellt.\n");
}

// A run stopped after its seal, or after its first region: mtools will not
// read or write the sealed volume; with the record gone both commands see
// the run from the seal and refuse; with it back the same command finishes
// the run and the opposite one undoes it, each exactly. Where sector 1
// holds boot code (nothing a check recognises), the seal alone tells that
// it may be transformed already.
TEST_P(FatImages, ASealedVolumeIsKeptFromOtherWritersAndFoundWithoutItsRecord) {
    const ImageCase& c = GetParam();
    DriveFixture fx("");
    // Absolute: the run in this process sees it too.
    fx.dir.write("rc", "mtools_skip_check=1\ndrive k: file=\"" + (fx.dir / "disk.img") + "\"\n");
    std::string big;
    ASSERT_NO_FATAL_FAILURE(makeImage(c, fx, big));
    if (c.reserved > 1) {
        std::string image = fx.dir.read("disk.img");
        auto rng = seededGenerator(12);
        for (int i = 0; i < c.sectorSize; ++i) image[c.sectorSize + i] = static_cast<char>(rng() | 1);
        fx.dir.write("disk.img", image);
    }
    const std::string original = fx.dir.read("disk.img");
    const std::string key = "Siegel";
    const std::string encrypted = expectedEncryption(original, c, key);
    const std::string mtools = "cd " + fx.dir.path() + " && MTOOLSRC=rc ";
    const auto withKey = [&](const char* command, const char* answer) {
        std::vector<std::string> args{command, "-k:" + key};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        args.push_back("-drive:k");
        return runTool(args, answer, fx.dir.path(), fx.env);
    };
    for (const DriveStep stopAt : {DriveStep::sealed, DriveStep::regionWritten}) {
        SCOPED_TRACE(stopAt == DriveStep::sealed ? "stopped after the seal" : "stopped after the first region");
        fx.dir.write("disk.img", original);
        std::filesystem::remove_all(fx.dir / "state");
        ::setenv("MTOOLSRC", (fx.dir / "rc").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (fx.dir / "state").c_str(), 1);
        {
            std::string problem;
            auto drive = Drive::open("k", problem);
            ASSERT_NE(drive, nullptr) << problem;
            KeyBlock block{};
            convertKeyText(key, block.data(), 7);
            const CipherContext cipher(block, fastestEngine());
            ChainBlock chain;
            chain.cbc = !c.mode.empty();
            convertKeyText(c.chainText, chain.value.data(), 7);
            DriveSeams seams;
            seams.regionSectors = (64u << 10) / static_cast<unsigned>(c.sectorSize);
            seams.after = [stopAt](DriveStep step, std::uint64_t) {
                if (step == stopAt) throw Stop::error(160, "stopped here");
            };
            EXPECT_EQ(stopOfRun([&] { runDriveUnasked(Direction::encryption, *drive, cipher, chain, {}, seams); })
                          .number,
                      160);
        }
        ::unsetenv("MTOOLSRC");
        ::unsetenv("XDG_STATE_HOME");
        const std::string stopped = fx.dir.read("disk.img");
        ASSERT_TRUE(isSealed(stopped));
        for (const char* writer : {"mdir k:", "mcopy -o note.txt k:", "mlabel k:ANDERS", "mmd k:NEU"}) {
            EXPECT_FALSE(run(mtools + writer)) << writer << " on the sealed volume";
            EXPECT_TRUE(fx.dir.read("disk.img") == stopped) << writer;
        }
        std::filesystem::rename(fx.dir / "state", fx.dir / "state.saved");
        for (const char* command : {"e", "d"}) {
            const ToolResult r = withKey(command, "Yes\n");
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_NE(r.err.find("is sealed by an interrupted encryption of this program"), std::string::npos) << r.err;
            EXPECT_TRUE(fx.dir.read("disk.img") == stopped);
        }
        std::filesystem::remove_all(fx.dir / "state");
        std::filesystem::copy(fx.dir / "state.saved", fx.dir / "state", std::filesystem::copy_options::recursive);
        ToolResult r = withKey("e", "Yes\n");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(fx.dir.read("disk.img") == encrypted) << "finished";
        fx.dir.write("disk.img", stopped);
        std::filesystem::remove_all(fx.dir / "state");
        std::filesystem::rename(fx.dir / "state.saved", fx.dir / "state");
        r = withKey("d", "Yes\n");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(fx.dir.read("disk.img") == original) << "undone";
    }
    EXPECT_TRUE(run(mtools + "mdir k:"));
}


// The sector of the first free cluster of a plain image: where the next
// file or directory mtools makes goes.
std::uint64_t firstFreeSector(const std::string& image) {
    FatGeometry g;
    EXPECT_EQ(readFatGeometry(reinterpret_cast<const std::uint8_t*>(image.data()), 512, image.size(), g), "");
    const auto* fat = reinterpret_cast<const std::uint8_t*>(image.data()) + g.reservedSectors * g.bytesPerSector;
    for (std::uint64_t n = 2; n < g.clusters + 2; ++n) {
        std::uint32_t entry = 0;
        if (g.fatBits == 12) {
            const std::uint32_t pair = fat[n * 3 / 2] | fat[n * 3 / 2 + 1] << 8;
            entry = n % 2 == 0 ? pair & 0xFFF : pair >> 4;
        } else if (g.fatBits == 16) {
            entry = fat[n * 2] | fat[n * 2 + 1] << 8;
        } else {
            std::memcpy(&entry, fat + n * 4, 4);
            entry &= 0x0FFFFFFF;
        }
        if (entry == 0) return g.firstDataSector + (n - 2) * g.sectorsPerCluster;
    }
    ADD_FAILURE() << "no free cluster";
    return 0;
}

// A run of drive k in `dir` (its rc and state folder) in this process,
// walking regions of `regionSectors` and stopped at `step` of region
// `region` (counted from 0).
void stopRunAt(const ScratchDir& dir, Direction direction, const std::string& keyText, const ChainBlock& chain,
               std::uint64_t regionSectors, DriveStep step, std::uint64_t region) {
    ::setenv("MTOOLSRC", (dir / "rc").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    std::string problem;
    if (auto drive = Drive::open("k", problem); drive == nullptr) {
        ADD_FAILURE() << problem;
    } else {
        KeyBlock block{};
        convertKeyText(keyText, block.data(), 7);
        const CipherContext cipher(block, fastestEngine());
        DriveSeams seams;
        seams.regionSectors = regionSectors;
        seams.after = [step, region](DriveStep at, std::uint64_t n) {
            if (at == step && n == region) throw Stop::error(160, "stopped here");
        };
        EXPECT_EQ(stopOfRun([&] { runDriveUnasked(direction, *drive, cipher, chain, {}, seams); }).number, 160);
    }
    ::unsetenv("MTOOLSRC");
    ::unsetenv("XDG_STATE_HOME");
}

// Where raw bytes go: across the middle of the region in flight (torn or
// not), into the sector before it, into the first one after it, or into
// sector 0 outside the seal.
enum class Raw { acrossMiddle, sectorBefore, sectorAhead, bootSector };

// A writer that ignores the seal, between two runs: sector 0 put back as it
// was, the volume written, the seal put on again (or raw bytes written past
// it). Whatever it changed, the same command goes on by the explicit answer,
// which names what it cannot bring back: the sectors that writer changed
// stay as it left them, the rest is finished exactly, none transformed twice.
// The opposite command is refused and names that way on.
TEST_P(FatImages, AWriterThatIgnoresTheSealLeavesAWayOn) {
    const ImageCase& c = GetParam();
    const struct {
        const char* name;
        Direction run;       // the run that was stopped, and finished
        bool inFlight;       // the write lands in the region in flight (else past it)
        bool regionWritten;  // that region was written before the stop (else only recorded)
        bool torn;           // its second half put back as it was (a stop in mid-region)
        const char* write;   // mtools commands; none: raw bytes
        Raw raw = Raw::acrossMiddle;
    } rows[] = {
        {"a file written into the region in flight and deleted", Direction::decryption, true, false, false,
         "mcopy -o new.bin k: && mdel k:new.bin"},
        {"a file written into the written region in flight and deleted", Direction::decryption, true, true, false,
         "mcopy -o new.bin k: && mdel k:new.bin"},
        {"a directory made and removed past the done part", Direction::decryption, false, true, false,
         "mmd k:NEU && mrd k:NEU"},
        {"a new label", Direction::decryption, false, true, false, "mlabel k:ANDERS"},
        {"raw bytes across a torn region in flight", Direction::encryption, true, true, true, nullptr},
        {"raw bytes across a torn region in flight of a decryption", Direction::decryption, true, true, true, nullptr},
        {"raw bytes into the sector before the region in flight", Direction::decryption, true, false, false, nullptr,
         Raw::sectorBefore},
        {"raw bytes into the sector the run goes on with", Direction::decryption, true, false, false, nullptr,
         Raw::sectorAhead},
        {"raw bytes into sector 0 outside the seal", Direction::decryption, true, false, false, nullptr,
         Raw::bootSector},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DriveFixture fx("");
        fx.dir.write("rc", "mtools_skip_check=1\ndrive k: file=\"" + (fx.dir / "disk.img") + "\"\n");
        std::string big;
        ASSERT_NO_FATAL_FAILURE(makeImage(c, fx, big));
        std::string newFile(3 * 512, '\0');
        auto rng = seededGenerator(41);
        for (auto& ch : newFile) ch = static_cast<char>(rng());
        fx.dir.write("new.bin", newFile);
        const std::string original = fx.dir.read("disk.img");
        const std::string key = "Fremd";
        const std::string encrypted = expectedEncryption(original, c, key);
        const std::string mtools = "cd " + fx.dir.path() + " && export MTOOLSRC=rc && ";
        const bool decrypting = row.run == Direction::decryption;
        const auto withKey = [&](Direction d, const std::string& answer) {
            std::vector<std::string> args{d == Direction::encryption ? "e" : "d", "-k:" + key};
            args.insert(args.end(), c.mode.begin(), c.mode.end());
            args.push_back("-drive:k");
            return runTool(args, answer, fx.dir.path(), fx.env);
        };
        const std::string before = decrypting ? encrypted : original;
        fx.dir.write("disk.img", before);
        const std::uint64_t size = static_cast<std::uint64_t>(c.sectorSize);
        const std::uint64_t regionSectors = (64u << 10) / size;
        const std::uint64_t target = firstFreeSector(original);
        const std::uint64_t region = target / regionSectors - (row.inFlight ? 0 : 1);
        ASSERT_GE(region, 1u);
        ChainBlock chain;
        chain.cbc = !c.mode.empty();
        convertKeyText(c.chainText, chain.value.data(), 7);
        stopRunAt(fx.dir, row.run, key, chain, regionSectors,
                  row.regionWritten ? DriveStep::regionWritten : DriveStep::recordWritten, region);
        std::string stopped = fx.dir.read("disk.img");
        ASSERT_TRUE(isSealed(stopped));
        const std::uint64_t first = region * regionSectors;
        const std::uint64_t middle = first + regionSectors / 2;
        if (row.torn) {
            stopped.replace(middle * size, (first + regionSectors - middle) * size, before, middle * size,
                            (first + regionSectors - middle) * size);
        }
        std::string written = stopped;
        if (row.write != nullptr) {
            written.replace(0, 512, original, 0, 512);
            fx.dir.write("disk.img", written);
            ASSERT_TRUE(run(mtools + row.write)) << row.write;
            written = fx.dir.read("disk.img");
            // Sealed again: the seal's fields as they were, the rest of
            // sector 0 as the writer left it.
            written.replace(11, 3, stopped, 11, 3);
            written.replace(sealAt, sealBytes, stopped, sealAt, sealBytes);
        } else if (row.raw == Raw::bootSector) {
            written.replace(3, 8, "ANDERS  ");
        } else {
            const std::uint64_t from = row.raw == Raw::sectorBefore  ? first - 1
                                       : row.raw == Raw::sectorAhead ? first + regionSectors
                                                                     : middle - 2;
            const std::uint64_t end = row.raw == Raw::acrossMiddle ? middle + 2 : from + 1;
            for (std::uint64_t at = from * size; at < end * size; ++at)
                written[at] = static_cast<char>(rng());
        }
        fx.dir.write("disk.img", written);
        // The sectors that writer changed.
        std::vector<std::uint64_t> changed;
        for (std::uint64_t k = 1; k * size < written.size(); ++k)
            if (written.compare(k * size, size, stopped, k * size, size) != 0) changed.push_back(k);
        ASSERT_TRUE(written != stopped);
        if (row.inFlight && row.write != nullptr) {
            const bool inside = std::any_of(changed.begin(), changed.end(),
                                            [&](std::uint64_t k) { return k >= first && k < first + regionSectors; });
            ASSERT_TRUE(inside) << "the write missed the region in flight";
        }
        std::filesystem::copy(fx.dir / "state", fx.dir / "state.stopped", std::filesystem::copy_options::recursive);

        // A Yes and the opposite command are refused, each naming the way on.
        const std::string onward = explicitAnswer(row.run);
        ToolResult r = withKey(row.run, "Yes\n");
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("only \"" + onward + "\" goes on"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("was written since the run stopped"), std::string::npos) << r.err;
        const Direction back = decrypting ? Direction::encryption : Direction::decryption;
        r = withKey(back, explicitAnswer(back) + "\n");
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("finish the run with the same command and \"" + onward + "\""), std::string::npos)
            << r.err;
        EXPECT_TRUE(fx.dir.read("disk.img") == written);

        r = withKey(row.run, onward + "\n");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("cannot be brought back"), std::string::npos) << r.err;
        EXPECT_TRUE(std::filesystem::is_empty(fx.dir / "state/kavex"));
        std::string finished = fx.dir.read("disk.img");
        EXPECT_FALSE(isSealed(finished));
        // What it changed in the region in flight stays as written, 512
        // bytes at a time (as the record keeps it); past it, it is
        // transformed with the rest.
        for (std::size_t at = first * size; at < (first + regionSectors) * size; at += 512) {
            if (written.compare(at, 512, stopped, at, 512) != 0) {
                EXPECT_EQ(finished.compare(at, 512, written, at, 512), 0) << "byte " << at;
            }
        }
        if (!decrypting) {
            // Encrypted in one chain from the changed sectors on: its plain
            // text is what an uninterrupted run restores.
            const std::size_t unchanged = changed.empty() ? finished.size() : changed.front() * size;
            EXPECT_EQ(finished.compare(size, unchanged - size, encrypted, size, unchanged - size), 0)
                << "before the first change";
            const ToolResult back = withKey(Direction::decryption, "Yes\n");
            ASSERT_EQ(back.exitCode, 0) << back.err;
            finished = fx.dir.read("disk.img");
        }
        // Byte for byte as the uninterrupted run's but for the sectors
        // changed and, in CBC, where the chain runs through what that writer
        // left: the first block of the sector after it, or of the first one
        // after it the stopped run had not reached.
        std::string expected = original;
        // Sector 0 as that writer left it, unsealed.
        expected.replace(0, 512, written, 0, 512);
        expected.replace(11, 3, original, 11, 3);
        expected.replace(sealAt, sealBytes, original, sealAt, sealBytes);
        const auto keep = [&](std::uint64_t k, std::size_t bytes) {
            if ((k + 1) * size <= expected.size()) expected.replace(k * size, bytes, finished, k * size, bytes);
        };
        for (const std::uint64_t k : changed) {
            keep(k, size);
            if (c.mode.empty()) continue;
            keep(k + 1, 8);
            std::uint64_t untouched = k + 1;
            while ((untouched + 1) * size <= stopped.size() &&
                   stopped.compare(untouched * size, size, before, untouched * size, size) != 0)
                ++untouched;
            keep(untouched, 8);
        }
        EXPECT_TRUE(finished == expected) << "differs from the uninterrupted run";
        ASSERT_TRUE(run(mtools + "mdir k:")) << "mdir";
        ::mkdir((fx.dir / "out").c_str(), 0700);
        if (row.write != nullptr) {
            ASSERT_TRUE(run(mtools + "mcopy -o k:big.bin out/")) << "mcopy out";
            EXPECT_TRUE(fx.dir.read("out/big.bin") == big);
        }
    }
}
INSTANTIATE_TEST_SUITE_P(
    Volumes, FatImages,
    ::testing::Values(ImageCase{"fat12_512_ecb", 12, 512, 1440, {}, ""},
                      ImageCase{"fat16_512_cbc", 16, 512, 8192, {"-cbc"}, ""},
                      ImageCase{"fat16_4_reserved_ecb", 16, 512, 8192, {}, "", 4},
                      ImageCase{"fat16_unclean_cbc", 16, 512, 8192, {"-cbc"}, "", 0, true},
                      ImageCase{"fat16_2_per_cluster_cbc", 16, 512, 8192, {"-cbc"}, "", 0, false, 2},
                      ImageCase{"fat16_4096_cbc_start", 16, 4096, 20480, {"-cbc:Startwert"}, "Startwert"},
                      ImageCase{"fat32_512_cbc_start", 32, 512, 34000, {"-cbc:Startwert"}, "Startwert"},
                      ImageCase{"fat32_unclean_ecb", 32, 512, 34000, {}, "", 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// In CBC a start value decides sector 1's first block alone. Where sector 1
// is a reserved sector that was all zero, a wrong start value shows there
// and the decryption (or a second encryption) is refused naming it; where it
// holds something else, the dialogue says the start value cannot be checked.
TEST(DriveDialogue, AWrongStartValueIsSeenInSectorOneOrNamedAsUncheckable) {
    for (const bool zeroSectorOne : {true, false}) {
        SCOPED_TRACE(zeroSectorOne ? "sector 1 all zero" : "sector 1 holds code");
        DriveFixture fx("drive k: file=\"disk.img\"\n");
        ASSERT_TRUE(run("cd " + fx.dir.path() + " && mkfs.fat -F 16 -R 4 -s 1 -C disk.img 8192")) << "mkfs.fat";
        std::string image = fx.dir.read("disk.img");
        if (!zeroSectorOne)
            for (int i = 0; i < 512; ++i) image[512 + i] = static_cast<char>(0x90 + i % 7);
        fx.dir.write("disk.img", image);
        ASSERT_EQ(runTool({"e", "-k:k", "-cbc:Anfang", "-drive:k"}, "Yes\n", fx.dir.path(), fx.env).exitCode, 0);
        const std::string encrypted = fx.dir.read("disk.img");
        // A second encryption under another start value names the start value.
        ToolResult r = runTool({"e", "-k:k", "-cbc:Falsch", "-drive:k"}, "Yes\n", fx.dir.path(), fx.env);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(zeroSectorOne ? ", under another start value (sector 1 decrypts to all zero except"
                                           : " (the start value cannot be checked: sector 1 holds nothing known)"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("already encrypted with this key, mode and start value"), std::string::npos) << r.err;
        EXPECT_TRUE(fx.dir.read("disk.img") == encrypted);
        if (zeroSectorOne) {
            r = runTool({"d", "-k:k", "-cbc:Falsch", "-drive:k"}, "Yes\n", fx.dir.path(), fx.env);
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_NE(r.err.find("sector 1 decrypts to all zero except its first block: another start value leaves "
                                 "it so"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("only \"Decrypt anyway\" goes on"), std::string::npos) << r.err;
            EXPECT_TRUE(fx.dir.read("disk.img") == encrypted);
        }
        r = runTool({"d", "-k:k", "-cbc:Anfang", "-drive:k"}, "Yes\n", fx.dir.path(), fx.env);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err.find("The start value cannot be checked") == std::string::npos, zeroSectorOne) << r.err;
        EXPECT_TRUE(fx.dir.read("disk.img") == image);
    }
}

// A plain sector 1 that holds something in its first 8 bytes alone reads,
// once encrypted under a start value, like one of another start value: the
// decryption with the right one is asked by the explicit answer, not
// refused, and the round trip is exact.
TEST(DriveDialogue, ASectorOneNonZeroInItsFirstBlockAloneIsAskedNotRefused) {
    DriveFixture fx("drive k: file=\"disk.img\"\n");
    ASSERT_TRUE(run("cd " + fx.dir.path() + " && mkfs.fat -F 16 -R 4 -s 1 -C disk.img 8192")) << "mkfs.fat";
    std::string image = fx.dir.read("disk.img");
    std::memcpy(image.data() + 512, "BOOT1234", 8);
    fx.dir.write("disk.img", image);
    ASSERT_EQ(runTool({"e", "-k:k", "-cbc:Anfang", "-drive:k"}, "Yes\n", fx.dir.path(), fx.env).exitCode, 0);
    const std::string encrypted = fx.dir.read("disk.img");
    ToolResult r = runTool({"d", "-k:k", "-cbc:Anfang", "-drive:k"}, "Yes\n", fx.dir.path(), fx.env);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("a sector 1 that held something in its first 8 bytes alone"), std::string::npos) << r.err;
    EXPECT_TRUE(fx.dir.read("disk.img") == encrypted);
    r = runTool({"d", "-k:k", "-cbc:Anfang", "-drive:k"}, "Decrypt anyway\n", fx.dir.path(), fx.env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fx.dir.read("disk.img") == image) << "the round trip";
}

// A plain volume holding a container made with this key whose blocks, as
// its sectors hold them, decrypt to all zero: the file explains them as well
// as a run whose record is lost, so the run is asked for, not refused; the
// explicit answer encrypts the volume once and a decryption gives it back.
TEST(DriveDialogue, AContainerInsideAPlainVolumeIsAskedNotRefused) {
    DriveFixture fx("mtools_skip_check=1\ndrive k: file=\"disk.img\"\n");
    const std::string mtools = "cd " + fx.dir.path() + " && export MTOOLSRC=rc && ";
    ASSERT_TRUE(run("cd " + fx.dir.path() + " && mkfs.fat -F 32 -C disk.img 65536")) << "mkfs.fat";
    KeyBlock key{};
    convertKeyText("k", key.data(), 7);
    const CipherContext cipher(key, *engineNamed("table"));
    // The container's header shifts its blocks off the sector grid by
    // `shift` bytes: plain blocks are chosen whose cipher blocks, read on
    // the grid, are the key's encryption of a zero block.
    fx.dir.write("probe.bin", std::string(8, 'p'));
    ASSERT_EQ(runTool({"e", "-k:k", "probe.bin", "probe.kvx"}, "", fx.dir.path(), fx.env).exitCode, 0);
    const std::size_t shift = (8 - (fx.dir.read("probe.kvx").size() - 8) % 8) % 8;
    Block zero{}, onGrid{};
    ChainBlock ecb;
    cipher.encrypt(zero.data(), 1, ecb);
    for (std::size_t t = 0; t < 8; ++t) onGrid[t] = zero[(t + 8 - shift) % 8];
    ChainBlock back;
    cipher.decrypt(onGrid.data(), 1, back);
    std::string plain;
    for (int i = 0; i < (4 << 20) / 8; ++i) plain.append(reinterpret_cast<const char*>(onGrid.data()), 8);
    fx.dir.write("plain.bin", plain);
    ASSERT_EQ(runTool({"e", "-k:k", "plain.bin", "box.kvx"}, "", fx.dir.path(), fx.env).exitCode, 0);
    ASSERT_TRUE(run(mtools + "mcopy box.kvx k:")) << "mcopy";
    const std::string image = fx.dir.read("disk.img");

    ToolResult r = runTool({"e", "-k:k", "-drive:k"}, "Yes\n", fx.dir.path(), fx.env);
    EXPECT_NE(r.err.find("files made with this key (containers) hold such sectors"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("partly encrypted"), std::string::npos) << r.err;
    EXPECT_TRUE(fx.dir.read("disk.img") == image);
    r = runTool({"e", "-k:k", "-drive:k"}, "Encrypt anyway\n", fx.dir.path(), fx.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fx.dir.read("disk.img") == expectedEncryption(image, ImageCase{"", 32, 512, 65536, {}, ""}, "k"));
    r = runTool({"d", "-k:k", "-drive:k"}, "Yes\n", fx.dir.path(), fx.env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fx.dir.read("disk.img") == image) << "the round trip";
}

// The shape tests the drive check takes plain text from: FAT sectors by
// their entries (where chance cannot pass random bytes) and directory
// sectors by their entries.
TEST(DriveShapes, FatAndDirectorySectors) {
    const auto fat = [](int bits, std::uint64_t clusters) {
        FatGeometry g;
        g.bytesPerSector = 512;
        g.fatBits = bits;
        g.clusters = clusters;
        return g;
    };
    const auto entries = [](int bits, std::uint64_t first, const std::vector<std::uint32_t>& values) {
        std::vector<std::uint8_t> sector(512, 0);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::uint64_t e = first + i;
            const std::uint32_t v = values[i];
            if (bits == 16) platform::store16(sector.data() + 2 * e % 512, static_cast<std::uint16_t>(v));
            if (bits == 32) platform::store32(sector.data() + 4 * e % 512, v);
        }
        return sector;
    };
    std::vector<std::uint32_t> chain;
    for (std::uint32_t c = 3; c < 200; ++c) chain.push_back(c);
    chain.push_back(0xFFFF);
    auto rng = seededGenerator(31);
    std::vector<std::uint8_t> noise(512);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    const std::vector<std::uint8_t> chain16 = entries(16, 2, chain);
    // A sector holds 128 FAT32 entries, from entry 2 in the first.
    std::vector<std::uint32_t> chain32(chain.begin(), chain.begin() + 125);
    chain32.push_back(0x0FFFFFFF);
    std::vector<std::uint32_t> reserved32 = chain32;
    reserved32[5] |= 0x10000000;
    const struct {
        const char* name;
        std::vector<std::uint8_t> sector;
        FatGeometry g;
        std::uint64_t index;
        ShapeTest expected;
    } fats[] = {
        {"a FAT16 chain", chain16, fat(16, 16000), 0, ShapeTest::passes},
        {"random bytes as FAT16", noise, fat(16, 16000), 1, ShapeTest::fails},
        {"a cluster past the last", chain16, fat(16, 150), 0, ShapeTest::fails},
        {"FAT16 nearly full of clusters: chance passes random entries", noise, fat(16, 65524), 1,
         ShapeTest::tooWeak},
        {"a FAT32 chain", entries(32, 2, chain32), fat(32, 100000), 0, ShapeTest::passes},
        {"a FAT32 entry with its reserved nibble set", entries(32, 2, reserved32), fat(32, 100000), 0,
         ShapeTest::fails},
        {"random bytes as FAT12", noise, fat(12, 2847), 1, ShapeTest::fails},
        {"a free FAT12 sector past the first", std::vector<std::uint8_t>(512, 0), fat(12, 2847), 1,
         ShapeTest::passes},
    };
    for (const auto& row : fats) EXPECT_EQ(fatSectorShape(row.sector.data(), row.g, row.index), row.expected) << row.name;

    const auto directory = [](const std::vector<std::string>& names, const std::vector<std::uint8_t>& attributes) {
        std::vector<std::uint8_t> sector(512, 0);
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::memcpy(sector.data() + 32 * i, names[i].data(), 11);
            sector[32 * i + 11] = attributes[i];
        }
        return sector;
    };
    std::vector<std::uint8_t> longName = directory({"\x41N\0o\0t\0e\0.\0", "NOTE    TXT"}, {0x0F, 0x20});
    const struct {
        const char* name;
        std::vector<std::uint8_t> sector;
        bool expected;
    } directories[] = {
        {"a file's entry", directory({"NOTE    TXT"}, {0x20}), true},
        {"a subdirectory's . and ..", directory({".          ", "..         ", "DATA    BIN"}, {0x10, 0x10, 0x20}), true},
        {"a long name before its short one", longName, true},
        {"random bytes", noise, false},
        {"all zero (no entry)", std::vector<std::uint8_t>(512, 0), false},
        {"a name with a forbidden character", directory({"NO*E    TXT"}, {0x20}), false},
        {"an entry after the end mark", directory({"NOTE    TXT", std::string(11, '\0'), "LATE    TXT"}, {0x20, 0, 0x20}),
         false},
    };
    for (const auto& row : directories)
        EXPECT_EQ(directorySectorShape(row.sector.data(), row.sector.size()), row.expected) << row.name;
}

// ---- The drive check's evidence ------------------------------------------------------

struct EvidenceCase {
    const char* name;
    int fatBits;
    int sectorSize;
    int kilobytes;
    int reserved;  // mkfs.fat's choice when 0
    bool cbc;
    std::string startText;  // with cbc: "" is the zero start value
};

void PrintTo(const EvidenceCase& c, std::ostream* os) { *os << c.name; }

// Real volumes made with mkfs.fat and written by mtools, whose free space
// was wiped with random bytes before (no zero sector in the data area but
// in the directories mtools made), run in this process on a grid of eight
// regions so that a run stopped part way leaves a boundary in the middle.
class DriveEvidence : public ::testing::TestWithParam<EvidenceCase> {
protected:
    void SetUp() override {
        const EvidenceCase& c = GetParam();
        ASSERT_TRUE(run("cd " + dir.path() + " && mkfs.fat -F " + std::to_string(c.fatBits) + " -S " +
                        std::to_string(c.sectorSize) + " -s 1" + (c.reserved ? " -R " + std::to_string(c.reserved) : "") +
                        " -C disk.img " + std::to_string(c.kilobytes)))
            << "mkfs.fat";
        std::string image = dir.read("disk.img");
        ASSERT_EQ(readFatGeometry(reinterpret_cast<const std::uint8_t*>(image.data()), 512, image.size(), g), "");
        // Past FAT32's root directory cluster, which mkfs.fat made.
        const std::uint64_t from = (g.firstDataSector + (g.fatBits == 32 ? 1 : 0)) * g.bytesPerSector;
        auto rng = seededGenerator(23);
        for (std::uint64_t i = from; i < image.size(); ++i) image[i] = static_cast<char>(rng());
        dir.write("disk.img", image);
        dir.write("rc", "mtools_skip_check=1\ndrive k: file=\"" + (dir / "disk.img") + "\"\n");
        // A file over the first half of the data area, so that the
        // directories made after it lie in the second.
        std::string data(g.dataSectors * g.bytesPerSector / 2, '\0');
        for (auto& ch : data) ch = static_cast<char>(rng());
        dir.write("data.bin", data);
        dir.write("note.txt", "Beweis im Verzeichnis.\n");
        const std::string mtools = "cd " + dir.path() + " && export MTOOLSRC=rc && ";
        ASSERT_TRUE(run(mtools + "mcopy data.bin k: && mmd k:Ordner && mmd k:Ordner/Tiefer && mcopy note.txt "
                                 "k:Ordner/Tiefer/"))
            << "mtools";
        original = dir.read("disk.img");
        ::setenv("MTOOLSRC", (dir / "rc").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        env = {"MTOOLSRC=" + (dir / "rc"), "XDG_STATE_HOME=" + (dir / "state")};
        convertKeyText("Beweisstueck", key.data(), 7);
        cipher = std::make_unique<CipherContext>(key, fastestEngine());
        chain.cbc = c.cbc;
        convertKeyText(c.startText, chain.value.data(), 7);
        grid = g.totalSectors / 8 / 8 * 8;
        mode = c.cbc ? std::vector<std::string>{c.startText.empty() ? "-cbc" : "-cbc:" + c.startText}
                     : std::vector<std::string>{};
    }
    void TearDown() override {
        ::unsetenv("MTOOLSRC");
        ::unsetenv("XDG_STATE_HOME");
    }
    std::unique_ptr<Drive> open() {
        std::string problem;
        auto drive = Drive::open("k", problem);
        EXPECT_NE(drive, nullptr) << problem;
        return drive;
    }
    // The volume as an encryption stopped once `regions` regions of the grid
    // were written leaves it, its record lost: one chain from sector 1.
    std::string encryptedUpTo(std::uint64_t regions) const {
        std::string image = original;
        ChainBlock c = chain;
        cipher->encrypt(reinterpret_cast<std::uint8_t*>(image.data()) + g.bytesPerSector,
                        (regions * grid - 1) * g.bytesPerSector / 8, c);
        return image;
    }
    DriveCheck::Status statusOf(Direction direction) {
        auto drive = open();
        return drive == nullptr ? DriveCheck::Status::refused
                                : checkLocking(*drive, *cipher, chain, direction, grid).status;
    }
    ToolResult tool(const char* command, const std::string& answer) {
        std::vector<std::string> args{command, "-k:Beweisstueck"};
        args.insert(args.end(), mode.begin(), mode.end());
        args.push_back("-drive:k");
        return runTool(args, answer, dir.path(), env);
    }

    ScratchDir dir;
    FatGeometry g;
    std::string original;
    std::vector<std::string> env;
    KeyBlock key{};
    std::unique_ptr<CipherContext> cipher;
    ChainBlock chain;
    std::uint64_t grid = 0;
    std::vector<std::string> mode;
};

// Stopped part way with the record lost: neither command goes on with a
// Yes, on the run's grid or the tool's; nothing is changed. Stopped below
// the directories, these show the boundary (the FAT encrypted, they plain);
// stopped above them, nothing past them shows either form.
TEST_P(DriveEvidence, APartlyEncryptedVolumeWithoutZeroSectorsIsNeverTakenAsWhole) {
    for (const std::uint64_t regions : {3, 6}) {
        SCOPED_TRACE(regions);
        const std::string stopped = encryptedUpTo(regions);
        dir.write("disk.img", stopped);
        EXPECT_EQ(statusOf(Direction::encryption), DriveCheck::Status::refused);
        EXPECT_EQ(statusOf(Direction::decryption),
                  regions == 3 ? DriveCheck::Status::refused : DriveCheck::Status::unclear);
        for (const char* command : {"e", "d"}) {
            const ToolResult r = tool(command, "Yes\n");
            EXPECT_EQ(r.exitCode, 1) << command << ": " << r.err;
            if (regions == 3) {
                EXPECT_NE(r.err.find("is partly encrypted with this key, mode and start value"), std::string::npos)
                    << r.err;
            }
            EXPECT_TRUE(dir.read("disk.img") == stopped) << command;
        }
    }
}

// A run killed right after a region's first sector, which goes first and
// alone: sector 1 alone encrypted, and the record lost.
TEST_P(DriveEvidence, SectorOneAloneEncryptedIsSeen) {
    std::string image = original;
    ChainBlock c = chain;
    cipher->encrypt(reinterpret_cast<std::uint8_t*>(image.data()) + g.bytesPerSector, g.bytesPerSector / 8, c);
    dir.write("disk.img", image);
    for (const Direction direction : {Direction::encryption, Direction::decryption})
        EXPECT_EQ(statusOf(direction), DriveCheck::Status::refused);
    for (const char* command : {"e", "d"}) {
        const ToolResult r = tool(command, "Yes\n");
        EXPECT_EQ(r.exitCode, 1) << command << ": " << r.err;
        EXPECT_NE(r.err.find("is partly encrypted"), std::string::npos) << r.err;
        EXPECT_TRUE(dir.read("disk.img") == image) << command;
    }
}

// Whole, the volume is plain or this key's by its FAT and directories alone:
// the evidence reaches the end only where the free space shows it, and the
// explicit answer is asked for otherwise; a round trip is exact either way.
TEST_P(DriveEvidence, AWholeVolumeRoundTripsByTheExplicitAnswer) {
    ToolResult r = tool("e", "Yes\n");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("past it no sector shows either form"), std::string::npos) << r.err;
    EXPECT_TRUE(dir.read("disk.img") == original);
    ASSERT_EQ(tool("e", "Encrypt anyway\n").exitCode, 0);
    EXPECT_FALSE(dir.read("disk.img") == original);
    r = tool("e", "Yes\n");
    EXPECT_NE(r.err.find("is already encrypted with this key"), std::string::npos) << r.err;
    r = tool("d", "Decrypt anyway\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(dir.read("disk.img") == original) << "not restored";
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, DriveEvidence,
    ::testing::Values(EvidenceCase{"fat12_ecb", 12, 512, 1440, 0, false, ""},
                      EvidenceCase{"fat16_cbc", 16, 512, 8192, 0, true, ""},
                      EvidenceCase{"fat16_4_reserved_cbc_start", 16, 512, 8192, 4, true, "Anfang"},
                      EvidenceCase{"fat16_4096_ecb", 16, 4096, 20480, 0, false, ""},
                      EvidenceCase{"fat32_cbc_start", 32, 512, 34000, 0, true, "Anfang"}),
    [](const auto& info) { return std::string(info.param.name); });

// A whole-disk image: a partition table and two FAT partitions behind it,
// made with mkfs.fat; the table's CHS fields as a partitioning tool writes
// them for 255 heads and 63 sectors.
struct DiskImage {
    std::string bytes;
    std::uint64_t start[2] = {};
    std::uint64_t size[2] = {};
};

DiskImage partitionedImage(const ScratchDir& dir) {
    DiskImage disk;
    EXPECT_TRUE(run("cd " + dir.path() + " && mkfs.fat -F 16 -s 1 -C p1.img 8192 && mkfs.fat -F 12 -C p2.img 1440"));
    const std::string parts[2] = {dir.read("p1.img"), dir.read("p2.img")};
    std::string table(512, '\0');
    const auto chs = [](std::uint64_t lba, char* at) {
        std::uint64_t c = lba / (255 * 63), h = (lba / 63) % 255, sector = lba % 63 + 1;
        if (c > 1023) c = 1023, h = 254, sector = 63;
        at[0] = static_cast<char>(h);
        at[1] = static_cast<char>(sector | ((c >> 8) << 6));
        at[2] = static_cast<char>(c & 0xFF);
    };
    const std::uint8_t types[2] = {0x06, 0x01};
    std::uint64_t lba = 2048;
    for (int i = 0; i < 2; ++i) {
        char* e = table.data() + 446 + 16 * i;
        const std::uint64_t count = parts[i].size() / 512;
        chs(lba, e + 1);
        e[4] = static_cast<char>(types[i]);
        chs(lba + count - 1, e + 5);
        platform::store32(reinterpret_cast<std::uint8_t*>(e + 8), static_cast<std::uint32_t>(lba));
        platform::store32(reinterpret_cast<std::uint8_t*>(e + 12), static_cast<std::uint32_t>(count));
        disk.start[i] = lba * 512;
        disk.size[i] = count * 512;
        lba += count;
    }
    table[510] = static_cast<char>(0x55);
    table[511] = static_cast<char>(0xAA);
    disk.bytes = table + std::string(2047 * 512, '\0') + parts[0] + parts[1] + std::string(16 * 512, 'z');
    return disk;
}

// Each partition, reached by partition= or offset=, is encrypted and
// restored with every byte outside its volume unchanged; the other stays
// readable by mtools; the whole image names the options that reach them.
TEST(DiskImages, EachPartitionAloneIsEncryptedAndRestored) {
    DriveFixture fx("mtools_skip_check=1\n");
    const DiskImage disk = partitionedImage(fx.dir);
    fx.dir.write("disk.img", disk.bytes);
    std::string rc = "mtools_skip_check=1\ndrive w: file=\"disk.img\"\n";
    for (int i = 0; i < 2; ++i) {
        // mtools itself reaches them by offset here (its partition= wants a
        // disk geometry this image does not give).
        rc += std::string("drive ") + static_cast<char>('p' + i) + ": file=\"disk.img\" partition=" +
              std::to_string(i + 1) + "\n";
        rc += std::string("drive ") + static_cast<char>('m' + i) + ": file=\"disk.img\" offset=" +
              std::to_string(disk.start[i]) + "\n";
    }
    fx.dir.write("rc", rc);
    fx.dir.write("note.txt", "in der zweiten Partition\n");
    ASSERT_TRUE(run("cd " + fx.dir.path() + " && MTOOLSRC=rc mcopy note.txt n:")) << "mcopy";
    const std::string original = fx.dir.read("disk.img");

    const ToolResult whole = runTool({"e", "-k:k", "-drive:w"}, "Yes\n", fx.dir.path(), fx.env);
    EXPECT_EQ(whole.exitCode, 1);
    EXPECT_NE(whole.err.find("holds a partition table, not a FAT volume; add to its drive line partition=1 or "
                             "offset=1048576 (FAT16, 8192 KiB); partition=2 or offset=" +
                             std::to_string(disk.start[1]) + " (FAT12, 1440 KiB)"),
              std::string::npos)
        << whole.err;

    const struct {
        const char* name;
        std::string letter;
        int partition;
    } rows[] = {{"partition=1", "p", 0}, {"partition=2", "q", 1}, {"offset= of partition 1", "m", 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::uint64_t start = disk.start[row.partition], size = disk.size[row.partition];
        ASSERT_EQ(runTool({"e", "-k:Teil", "-cbc", "-drive:" + row.letter}, "Yes\n", fx.dir.path(), fx.env).exitCode,
                  0);
        const std::string encrypted = fx.dir.read("disk.img");
        EXPECT_TRUE(encrypted.substr(0, start + 512) == original.substr(0, start + 512)) << "before the volume";
        EXPECT_TRUE(encrypted.substr(start + size) == original.substr(start + size)) << "behind the volume";
        EXPECT_NE(encrypted.substr(start + 512, 512), original.substr(start + 512, 512));
        EXPECT_TRUE(encrypted.substr(start, size) ==
                    expectedEncryption(original.substr(start, size), ImageCase{"", 16, 512, 0, {"-cbc"}, ""}, "Teil"));
        if (row.partition == 0) {
            // The other partition is untouched and mtools still reads it.
            ::mkdir((fx.dir / "out").c_str(), 0700);
            ASSERT_TRUE(run("cd " + fx.dir.path() + " && MTOOLSRC=rc mcopy -o n:note.txt out/")) << "mcopy out";
            EXPECT_EQ(fx.dir.read("out/note.txt"), "in der zweiten Partition\n");
        }
        ASSERT_EQ(runTool({"d", "-k:Teil", "-cbc", "-drive:" + row.letter}, "Yes\n", fx.dir.path(), fx.env).exitCode,
                  0);
        EXPECT_TRUE(fx.dir.read("disk.img") == original) << "not restored";
    }
}

// ---- Interrupted runs of the binary ------------------------------------------------------

// Waits, by file events, for a drive run to be under way: its record's name
// appearing in the state folder (a record is renamed into place whole), and
// then the image's first write, which only ever follows the record. (A loop
// device's writes raise no events on its image: there the record alone.)
class RunWatch {
public:
    RunWatch(const ScratchDir& dir, bool imageToo) : image_path_(dir / "disk.img") {
        if (imageToo) sector1_ = dir.read("disk.img").substr(512, 512);
        std::filesystem::create_directories(dir / "state/kavex");
        ::chmod((dir / "state/kavex").c_str(), 0700);
        events_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (events_ >= 0) (void)::inotify_add_watch(events_, (dir / "state/kavex").c_str(), IN_MOVED_TO);
        if (events_ >= 0 && imageToo) image_ = ::inotify_add_watch(events_, (dir / "disk.img").c_str(), IN_MODIFY);
    }
    ~RunWatch() {
        if (events_ >= 0) ::close(events_);
    }
    RunWatch(const RunWatch&) = delete;
    RunWatch& operator=(const RunWatch&) = delete;

    // The record, then (with the image watched) a write into the image
    // past the seal: sector 1 changed.
    bool underWay() {
        while (!(record_ && (image_ < 0 || written_))) {
            struct pollfd p {events_, POLLIN, 0};
            if (events_ < 0 || ::poll(&p, 1, 120'000) <= 0) return false;
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = ::read(events_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                if (e->wd == image_) written_ = written_ || (record_ && sectorOneChanged());
                else if (e->len > 0 && std::string(e->name).ends_with(".record")) record_ = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return true;
    }

private:
    bool sectorOneChanged() const {
        std::ifstream in(image_path_, std::ios::binary);
        std::string sector(512, '\0');
        in.seekg(512);
        in.read(sector.data(), 512);
        return in && sector != sector1_;
    }
    std::string image_path_;
    std::string sector1_;
    int events_ = -1;
    int image_ = -1;
    bool record_ = false;
    bool written_ = false;
};

TEST(DriveRecordRuns, InterruptedRunsAreFinishedAndForeignRunsRefused) {
    DriveFixture fx("mtools_skip_check=1\ndrive k: file=\"disk.img\"\n");
    ASSERT_TRUE(run("cd " + fx.dir.path() + " && mkfs.fat -F 16 -s 1 -C disk.img 8192")) << "mkfs.fat";
    const std::string original = fx.dir.read("disk.img");
    const std::string expected = expectedEncryption(original, ImageCase{"", 16, 512, 8192, {"-cbc"}, ""}, "Schluessel");
    fx.dir.write("yes", "Yes\n");
    const std::vector<std::string> encrypt = {"e", "-k:Schluessel", "-cbc", "-286", "-drive:k"};

    // A real hard kill in the middle of a real run.
    {
        RunWatch watch(fx.dir, true);
        const int pid = startTool(encrypt, fx.dir.path(), "yes", fx.env);
        ASSERT_TRUE(watch.underWay());
        ::kill(pid, SIGKILL);
        EXPECT_EQ(waitTool(pid), 1000 + SIGKILL);
    }
    // Another key, mode or start value is refused and changes nothing.
    const std::string stopped = fx.dir.read("disk.img");
    for (const std::vector<std::string>& other :
         {std::vector<std::string>{"e", "-k:Anders", "-cbc", "-drive:k"}, {"e", "-k:Schluessel", "-drive:k"},
          {"d", "-k:Schluessel", "-cbc:x", "-drive:k"}}) {
        const ToolResult r = runTool(other, "Yes\n", fx.dir.path(), fx.env);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("under another key, mode or start value (record '"), std::string::npos) << r.err;
        EXPECT_TRUE(fx.dir.read("disk.img") == stopped);
    }
    // The record lost (another state folder, another user, deleted): the
    // drive itself tells that it is encrypted in part, and neither command
    // goes on.
    std::filesystem::rename(fx.dir / "state", fx.dir / "state.saved");
    for (const std::string command : {"e", "d"}) {
        const ToolResult r = runTool({command, "-k:Schluessel", "-cbc", "-drive:k"}, "Yes\n", fx.dir.path(), fx.env);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("is sealed by an interrupted encryption of this program ("), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Put the run's record back as '"), std::string::npos) << r.err;
        EXPECT_TRUE(fx.dir.read("disk.img") == stopped);
    }
    std::filesystem::remove_all(fx.dir / "state");
    std::filesystem::rename(fx.dir / "state.saved", fx.dir / "state");
    // A copy of the image moved into place (a new inode) still finds its
    // record, and the same command finishes the run.
    fx.dir.write("disk.copy", stopped);
    ASSERT_EQ(::rename((fx.dir / "disk.copy").c_str(), (fx.dir / "disk.img").c_str()), 0);
    const ToolResult resumed = runTool({"e", "-k:Schluessel", "-cbc", "-drive:k"}, "Yes\n", fx.dir.path(), fx.env);
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("An interrupted encryption of drive K stopped at sector "), std::string::npos)
        << resumed.err;
    EXPECT_TRUE(fx.dir.read("disk.img") == expected) << "the finished run differs from an uninterrupted one";
    EXPECT_TRUE(std::filesystem::is_empty(fx.dir / "state/kavex"));
}

// A run killed in its first region, then resumed and turned back: each
// progress line opens at the share of the drive already in its form (the
// dialogue's figure for the run it finishes, the rest for the one that
// turns it back), not at 0.00.
TEST(DriveRecordRuns, TheResumedProgressOpensAtTheShareDone) {
    DriveFixture fx("mtools_skip_check=1\ndrive k: file=\"disk.img\"\n");
    // Three regions of the run's grid: the two shares differ.
    ASSERT_TRUE(run("cd " + fx.dir.path() + " && mkfs.fat -F 32 -C disk.img 98304")) << "mkfs.fat";
    fx.dir.write("yes", "Yes\n");
    {
        RunWatch watch(fx.dir, true);
        const int pid = startTool({"e", "-k:k", "-drive:k"}, fx.dir.path(), "yes", fx.env);
        ASSERT_TRUE(watch.underWay());
        ::kill(pid, SIGKILL);
        EXPECT_EQ(waitTool(pid), 1000 + SIGKILL);
    }
    // The figure before "% of K <done>." where the line opens, and the one
    // the dialogue gives for the encrypted part.
    const auto opening = [](const std::string& err, const char* done) {
        const std::size_t at = err.find(std::string("% of K ") + done + ".");
        return at == std::string::npos || at < 6 ? std::string() : err.substr(at - 6, 6);
    };
    const auto told = [](const std::string& err) {
        const std::size_t at = err.find(" are encrypted (");
        const std::size_t end = err.find("%)", at);
        return at == std::string::npos || end == std::string::npos ? std::string() : err.substr(at + 16, end - at - 16);
    };
    const std::string stopped = fx.dir.read("disk.img");
    std::filesystem::copy(fx.dir / "state", fx.dir / "state.stopped", std::filesystem::copy_options::recursive);
    const struct {
        const char* command;
        const char* done;
        bool finishes;  // the run that was stopped, or the one turning it back
    } rows[] = {{"e", "encrypted", true}, {"d", "decrypted", false}};
    for (const auto& row : rows) {
        fx.dir.write("disk.img", stopped);
        std::filesystem::remove_all(fx.dir / "state");
        std::filesystem::copy(fx.dir / "state.stopped", fx.dir / "state", std::filesystem::copy_options::recursive);
        const ToolResult r = runTool({row.command, "-k:k", "-drive:k"}, "Yes\n", fx.dir.path(), fx.env);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string share = told(r.err);
        ASSERT_FALSE(share.empty()) << r.err;
        ASSERT_NE(share, "0.00");
        ASSERT_NE(share, "100.00");
        char rest[16];
        std::snprintf(rest, sizeof rest, "%.2f", 100.0 - std::stod(share));
        const std::string expected = row.finishes ? share : std::string(rest);
        EXPECT_EQ(opening(r.err, row.done), std::string(6 - expected.size(), ' ') + expected) << row.command << r.err;
    }
}

TEST(DriveRecordRuns, StopNoteAndADriveNoLongerInTheRecordedState) {
    DriveFixture fx("mtools_skip_check=1\ndrive k: file=\"disk.img\"\n");
    ASSERT_TRUE(run("cd " + fx.dir.path() + " && mkfs.fat -F 16 -s 1 -C disk.img 8192")) << "mkfs.fat";
    const std::string original = fx.dir.read("disk.img");
    fx.dir.write("yes", "Yes\n");
    const std::string errPath = fx.dir / "stderr";
    RunWatch watch(fx.dir, true);
    const int pid = startTool({"e", "-k:k", "-cbc", "-286", "-drive:k"}, fx.dir.path(), "yes", fx.env, errPath);
    ASSERT_TRUE(watch.underWay());
    ::kill(pid, SIGINT);
    EXPECT_EQ(waitTool(pid), 255);
    const auto lines = linesOf(fx.dir.read("stderr"));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Drive K: sectors 1-"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("running the same command again finishes the run."), std::string::npos)
        << lines.back();
    // Restored from a copy and written since: a sector of the region in
    // flight is neither as it was nor as the run makes it, which is named,
    // and a Yes does not go on.
    std::string written = original;
    written[600 * 512 + 17] ^= 1;
    fx.dir.write("disk.img", written);
    ToolResult r = runTool({"e", "-k:k", "-cbc", "-drive:k"}, "Yes\n", fx.dir.path(), fx.env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("(sector 600 of the region in flight cannot be told as it was or as the run makes it)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("only \"Encrypt anyway\" goes on"), std::string::npos) << r.err;
    EXPECT_TRUE(fx.dir.read("disk.img") == written);
}

// A decryption stopped past the FAT, then a new file written by mtools into
// the half-decrypted volume (its clusters where the run had not reached):
// neither a Yes nor the opposite command goes on, the new file intact;
// copied off and deleted, the same command by the explicit answer finishes
// the run and every other file is restored.
TEST(DriveRecordRuns, AVolumeWrittenSinceTheRunStoppedIsNotFinishedOver) {
    ScratchDir dir;
    dir.write("rc", "mtools_skip_check=1\ndrive k: file=\"" + (dir / "disk.img") + "\"\n");
    const std::vector<std::string> env = {"MTOOLSRC=" + (dir / "rc"), "XDG_STATE_HOME=" + (dir / "state")};
    const std::string mtools = "cd " + dir.path() + " && export MTOOLSRC=rc && ";
    ASSERT_TRUE(run("cd " + dir.path() + " && mkfs.fat -F 16 -s 1 -C disk.img 8192")) << "mkfs.fat";
    auto rng = seededGenerator(29);
    std::string big(4'800'000, '\0');
    for (auto& ch : big) ch = static_cast<char>(rng());
    dir.write("big.bin", big);
    dir.write("note.txt", "vorher da\n");
    dir.write("new.txt", "seit dem Abbruch geschrieben\n");
    ASSERT_TRUE(run(mtools + "mcopy big.bin note.txt k:")) << "mcopy";
    const std::vector<std::string> key = {"-k:Zeuge", "-cbc"};
    const auto tool = [&](const char* command, const std::string& answer) {
        std::vector<std::string> args{command};
        args.insert(args.end(), key.begin(), key.end());
        args.push_back("-drive:k");
        return runTool(args, answer, dir.path(), env);
    };
    ASSERT_EQ(tool("e", "Yes\n").exitCode, 0);
    const std::string boot = dir.read("disk.img").substr(0, 512);

    // The decryption stopped after three regions of 1 MiB, in this process.
    ::setenv("MTOOLSRC", (dir / "rc").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    {
        std::string problem;
        auto drive = Drive::open("k", problem);
        ASSERT_NE(drive, nullptr) << problem;
        KeyBlock block{};
        convertKeyText("Zeuge", block.data(), 7);
        const CipherContext cipher(block, fastestEngine());
        DriveSeams seams;
        seams.regionSectors = 2048;
        seams.after = [](DriveStep step, std::uint64_t region) {
            if (step == DriveStep::regionWritten && region == 2) throw Stop::error(160, "stopped here");
        };
        EXPECT_EQ(stopOfRun([&] { runDriveUnasked(Direction::decryption, *drive, cipher, ChainBlock{{}, true}, {}, seams); }).number, 160);
    }
    ::unsetenv("MTOOLSRC");
    ::unsetenv("XDG_STATE_HOME");

    // mtools refuses the sealed volume; a writer that ignores the seal (its
    // sector 0 put back as it was) writes into the half-decrypted volume.
    EXPECT_FALSE(run(mtools + "mcopy new.txt k:")) << "mcopy into the sealed volume";
    {
        std::string image = dir.read("disk.img");
        image.replace(0, 512, boot);
        dir.write("disk.img", image);
    }
    ASSERT_TRUE(run(mtools + "mcopy new.txt k:")) << "mcopy into the half-decrypted volume";
    const std::string written = dir.read("disk.img");
    const std::string since = "drive K was written since the run stopped (FAT 1, FAT 2 and the root directory differ)";
    ToolResult r = tool("d", "Yes\n");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Drive K was written since the run stopped (FAT 1, FAT 2 and the root directory differ)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("only \"Decrypt anyway\" goes on; nothing was changed"), std::string::npos) << r.err;
    r = tool("e", "Encrypt anyway\n");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("error: " + since + "; nothing was changed. Turning the decrypted part back"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(dir.read("disk.img") == written);
    ::mkdir((dir / "out").c_str(), 0700);
    ASSERT_TRUE(run(mtools + "mcopy k:new.txt out/ && mdel k:new.txt")) << "copy off and delete";
    EXPECT_EQ(dir.read("out/new.txt"), "seit dem Abbruch geschrieben\n");

    r = tool("d", "Decrypt anyway\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(run(mtools + "mcopy -o k:big.bin k:note.txt out/")) << "mcopy out";
    EXPECT_TRUE(dir.read("out/big.bin") == big);
    EXPECT_EQ(dir.read("out/note.txt"), "vorher da\n");
    EXPECT_FALSE(run(mtools + "mdir k:new.txt"));
}

// A drive put back as it was before a stopped run (an older copy): its done
// part shows the other form, which no writer of a FAT volume leaves, and no
// answer goes on, in either direction.
TEST(DriveRecordRuns, AnOlderCopyOfTheDriveIsRefusedForEveryAnswer) {
    ScratchDir dir;
    dir.write("rc", "mtools_skip_check=1\ndrive k: file=\"" + (dir / "disk.img") + "\"\n");
    const std::vector<std::string> env = {"MTOOLSRC=" + (dir / "rc"), "XDG_STATE_HOME=" + (dir / "state")};
    ASSERT_TRUE(run("cd " + dir.path() + " && mkfs.fat -F 16 -s 1 -C disk.img 8192")) << "mkfs.fat";
    ASSERT_EQ(runTool({"e", "-k:Alt", "-cbc", "-drive:k"}, "Yes\n", dir.path(), env).exitCode, 0);
    const std::string older = dir.read("disk.img");
    stopRunAt(dir, Direction::decryption, "Alt", ChainBlock{{}, true}, 2048, DriveStep::regionWritten, 2);
    dir.write("disk.img", older);
    const struct {
        const char* command;
        const char* answer;
    } rows[] = {{"d", "Yes\n"}, {"d", "Decrypt anyway\n"}, {"e", "Yes\n"}, {"e", "Encrypt anyway\n"}};
    for (const auto& row : rows) {
        const ToolResult r = runTool({row.command, "-k:Alt", "-cbc", "-drive:k"}, row.answer, dir.path(), env);
        EXPECT_EQ(r.exitCode, 1) << row.command << " " << row.answer << r.err;
        EXPECT_NE(r.err.find("is not in the state its record '"), std::string::npos) << r.err;
        EXPECT_TRUE(dir.read("disk.img") == older);
    }
}

// The tool started in `dir` with `args`, at its question: standard input
// and error are pipes, read until "Your answer: " is written.
class AskedRun {
public:
    AskedRun(const ScratchDir& dir, const std::vector<std::string>& args, const std::vector<std::string>& env) {
        for (const char* fifo : {"in", "err"}) {
            std::filesystem::remove(dir / fifo);
            if (::mkfifo((dir / fifo).c_str(), 0600) != 0) return;
        }
        // Both ends held here, so neither open waits for the other side.
        in_ = ::open((dir / "in").c_str(), O_RDWR | O_CLOEXEC);
        err_ = ::open((dir / "err").c_str(), O_RDWR | O_CLOEXEC);
        if (in_ < 0 || err_ < 0) return;
        pid_ = startTool(args, dir.path(), dir / "in", env, dir / "err");
        char buffer[4096];
        while (said.find("Your answer: ") == std::string::npos) {
            const ssize_t n = ::read(err_, buffer, sizeof buffer);
            if (n <= 0) return;
            said.append(buffer, static_cast<std::size_t>(n));
        }
        waiting_ = true;
    }
    ~AskedRun() {
        if (pid_ > 0) (void)answer("\n");
        if (in_ >= 0) ::close(in_);
        if (err_ >= 0) ::close(err_);
    }
    AskedRun(const AskedRun&) = delete;
    AskedRun& operator=(const AskedRun&) = delete;

    bool waiting() const { return waiting_; }
    // Answers; the exit code, with all the tool wrote in `said`.
    int answer(const std::string& text) {
        if (pid_ <= 0) return -1;
        if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
        const int code = waitTool(pid_);
        pid_ = -1;
        ::fcntl(err_, F_SETFL, O_NONBLOCK);
        char buffer[4096];
        for (ssize_t n; (n = ::read(err_, buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
        return code;
    }
    std::string said;

private:
    int in_ = -1;
    int err_ = -1;
    int pid_ = -1;
    bool waiting_ = false;
};

// The check is repeated once the answer is in: a write while "Your
// answer: " waits (mtools, a data-only overwrite, or one that leaves the
// modification time as it was, as a block device's node keeps it) refuses
// the run, which changes nothing.
TEST(DriveDialogue, AWriteWhileTheQuestionWaitsRefusesTheRun) {
    DriveFixture fx("mtools_skip_check=1\ndrive k: file=\"disk.img\"\n");
    ASSERT_TRUE(run("cd " + fx.dir.path() + " && mkfs.fat -F 16 -s 1 -C disk.img 8192")) << "mkfs.fat";
    fx.dir.write("note.txt", "vorher\n");
    fx.dir.write("other.txt", "anders\n");
    const std::string mtools = "cd " + fx.dir.path() + " && MTOOLSRC=rc ";
    ASSERT_TRUE(run(mtools + "mcopy note.txt k:"));
    const std::string original = fx.dir.read("disk.img");
    const std::string image = fx.dir / "disk.img";
    const struct {
        const char* name;
        std::function<void()> write;
        bool refused;
    } rows[] = {
        {"nothing written", [] {}, false},
        {"a new file by mtools", [&] { ASSERT_TRUE(run(mtools + "mcopy other.txt k:")); }, true},
        {"a data-only overwrite", [&] { ASSERT_TRUE(run(mtools + "mcopy -o -m other.txt k:NOTE.TXT")); }, true},
        {"the root directory, the modification time kept",
         [&] {
             struct stat st {};
             ASSERT_EQ(::stat(image.c_str(), &st), 0);
             std::string now = fx.dir.read("disk.img");
             FatGeometry g;
             ASSERT_EQ(readFatGeometry(reinterpret_cast<const std::uint8_t*>(now.data()), 512, now.size(), g), "");
             now[(g.firstDataSector - g.rootSectors) * 512 + 32 + 11] ^= 0x01;  // NOTE.TXT read-only
             fx.dir.write("disk.img", now);
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), times, 0), 0);
         },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fx.dir.write("disk.img", original);
        std::filesystem::remove_all(fx.dir / "state");
        AskedRun asked(fx.dir, {"e", "-k:Frage", "-cbc", "-drive:k"}, fx.env);
        ASSERT_TRUE(asked.waiting()) << asked.said;
        row.write();
        const std::string written = fx.dir.read("disk.img");
        const int code = asked.answer("Yes\n");
        const std::string& said = asked.said;
        if (!row.refused) {
            EXPECT_EQ(code, 0) << said;
            EXPECT_FALSE(fx.dir.read("disk.img") == original);
            continue;
        }
        EXPECT_EQ(code, 1) << said;
        EXPECT_NE(said.find("error: drive K was written while the question waited; run the command again"),
                  std::string::npos)
            << said;
        EXPECT_TRUE(fx.dir.read("disk.img") == written) << "changed after the answer";
    }
}

TEST(DriveDialogue, AnImageAnotherProcessHoldsOpenIsRefusedAndNamed) {
    DriveFixture fx("drive k: file=\"disk.img\"\n");
    const std::string image = smallVolume(5120);
    fx.dir.write("disk.img", image);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open((fx.dir / "disk.img").c_str(), O_RDWR);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(fd >= 0 ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    const ToolResult r = runTool({"e", "-k:k", "-drive:k"}, "Yes\n", fx.dir.path(), fx.env);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("is busy (open in process " + std::to_string(holder)), std::string::npos) << r.err;
    EXPECT_EQ(fx.dir.read("disk.img"), image);
}

// ---- A real loop device -------------------------------------------------------------------------

std::string capture(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A loop device attached for the test, detached when it goes, also where a
// failed assertion ends the test early (a device left attached outlives the
// run and its scratch folder).
struct AttachedLoop {
    explicit AttachedLoop(const std::string& how) : device(capture("losetup " + how + " 2>/dev/null")) {}
    ~AttachedLoop() { detach(); }
    AttachedLoop(const AttachedLoop&) = delete;
    AttachedLoop& operator=(const AttachedLoop&) = delete;
    void detach() {
        if (device.rfind("/dev/loop", 0) == 0) run("losetup -d " + device);
        device.clear();
    }
    std::string device;
};

// Two loop devices on one image whose name was removed: while a run
// through one waits at its question, a run through the other is refused,
// whatever record folder each user has.
TEST(LoopDevice, TwoLoopDevicesOnOneRemovedImageTakeTurns) {
    if (::geteuid() != 0 || !run("command -v losetup")) GTEST_SKIP() << "needs root and losetup";
    ScratchDir dir;
    ASSERT_TRUE(run("cd " + dir.path() + " && mkfs.fat -F 16 -s 1 -C disk.img 8192"));
    AttachedLoop first("-f --show " + (dir / "disk.img"));
    AttachedLoop second("-f --show " + (dir / "disk.img"));
    if (first.device.rfind("/dev/loop", 0) != 0 || second.device.rfind("/dev/loop", 0) != 0)
        GTEST_SKIP() << "no two loop devices can be attached here";
    ASSERT_EQ(::unlink((dir / "disk.img").c_str()), 0);
    dir.write("first.rc", "drive k: file=\"" + first.device + "\"\n");
    dir.write("second.rc", "drive k: file=\"" + second.device + "\"\n");
    const std::vector<std::string> encrypt = {"e", "-k:k", "-drive:k"};
    AskedRun waiting(dir, encrypt, {"MTOOLSRC=" + (dir / "first.rc"), "XDG_STATE_HOME=" + (dir / "one")});
    ASSERT_TRUE(waiting.waiting()) << waiting.said;
    const ToolResult other =
        runTool(encrypt, "Yes\n", dir.path(), {"MTOOLSRC=" + (dir / "second.rc"), "XDG_STATE_HOME=" + (dir / "two")});
    EXPECT_EQ(other.exitCode, 1) << other.err;
    EXPECT_NE(other.err.find("is busy (another run holds its file's lock '"), std::string::npos) << other.err;
    EXPECT_EQ(waiting.answer("no\n"), 0) << waiting.said;
    // The first run over, the second may go.
    const ToolResult after =
        runTool(encrypt, "no\n", dir.path(), {"MTOOLSRC=" + (dir / "second.rc"), "XDG_STATE_HOME=" + (dir / "two")});
    EXPECT_EQ(after.exitCode, 0) << after.err;
}

TEST(LoopDevice, BusyDevicesAndTheirImagesAreRefused) {
    if (::geteuid() != 0 || !run("command -v losetup")) GTEST_SKIP() << "needs root and losetup";
    ScratchDir dir;
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    ASSERT_TRUE(run("cd " + dir.path() + " && mkfs.fat -F 16 -s 1 -C disk.img 8192"));
    AttachedLoop first("-f --show " + (dir / "disk.img"));
    const std::string loop = first.device;
    if (loop.rfind("/dev/loop", 0) != 0) GTEST_SKIP() << "no loop device can be attached here";
    const std::string original = dir.read("disk.img");

    dir.write("image.rc", "drive k: file=\"" + (dir / "disk.img") + "\"\n");
    const ToolResult viaImage = runTool({"e", "-k:k", "-drive:k"}, "Yes\n", dir.path(), {"MTOOLSRC=" + (dir / "image.rc")});
    EXPECT_EQ(viaImage.exitCode, 1);
    EXPECT_NE(viaImage.err.find("busy (it backs " + loop + ")"), std::string::npos) << viaImage.err;

    dir.write("device.rc", "drive k: file=\"" + loop + "\"\n");
    const int holder = ::open(loop.c_str(), O_RDONLY | O_EXCL);
    const ToolResult held = runTool({"e", "-k:k", "-drive:k"}, "Yes\n", dir.path(), {"MTOOLSRC=" + (dir / "device.rc")});
    if (holder >= 0) ::close(holder);
    EXPECT_EQ(held.exitCode, 1);
    EXPECT_NE(held.err.find("is busy"), std::string::npos) << held.err;

    // A hard link to the image, its first name gone: still found by device and inode.
    ASSERT_EQ(::link((dir / "disk.img").c_str(), (dir / "other.img").c_str()), 0);
    ASSERT_EQ(::rename((dir / "disk.img").c_str(), (dir / "moved.img").c_str()), 0);
    dir.write("link.rc", "drive k: file=\"" + (dir / "other.img") + "\"\n");
    const ToolResult viaLink = runTool({"e", "-k:k", "-drive:k"}, "Yes\n", dir.path(), {"MTOOLSRC=" + (dir / "link.rc")});
    EXPECT_EQ(viaLink.exitCode, 1);
    EXPECT_NE(viaLink.err.find("busy (it backs " + loop + ")"), std::string::npos) << viaLink.err;
    ASSERT_EQ(::rename((dir / "moved.img").c_str(), (dir / "disk.img").c_str()), 0);

    // The image locked, as a run on it holds it: a run through the loop
    // device is refused too, so the two never work on one image at once.
    {
        const int image = ::open((dir / "disk.img").c_str(), O_RDONLY);
        ASSERT_EQ(::flock(image, LOCK_EX), 0);
        const ToolResult r = runTool({"e", "-k:k", "-drive:k"}, "Yes\n", dir.path(), {"MTOOLSRC=" + (dir / "device.rc")});
        ::close(image);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("its backing file '" + (dir / "disk.img") + "' is locked"), std::string::npos) << r.err;
        EXPECT_TRUE(dir.read("disk.img") == original);
    }

    // Attached through a second name that is then removed (the loop's
    // backing file reads "... (deleted)"), while a run on the image holds it
    // open: the run through the loop device is refused, the file found by
    // device and inode.
    {
        ASSERT_EQ(::link((dir / "disk.img").c_str(), (dir / "second.img").c_str()), 0);
        AttachedLoop attached("-f --show " + (dir / "second.img"));
        const std::string second = attached.device;
        ASSERT_EQ(second.rfind("/dev/loop", 0), 0u);
        ASSERT_EQ(::unlink((dir / "second.img").c_str()), 0);
        dir.write("second.rc", "drive k: file=\"" + second + "\"\n");
        const int image = ::open((dir / "disk.img").c_str(), O_RDONLY);
        const ToolResult r = runTool({"e", "-k:k", "-drive:k"}, "Yes\n", dir.path(), {"MTOOLSRC=" + (dir / "second.rc")});
        ::close(image);
        attached.detach();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("is busy (its backing file is open in process " + std::to_string(::getpid())),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(dir.read("disk.img") == original);
    }

    // Free, the device itself can be encrypted and restored.
    const std::vector<std::string> env = {"MTOOLSRC=" + (dir / "device.rc")};
    EXPECT_EQ(runTool({"e", "-k:k", "-cbc", "-drive:k"}, "Yes\n", dir.path(), env).exitCode, 0);
    EXPECT_EQ(runTool({"d", "-k:k", "-cbc", "-drive:k"}, "Yes\n", dir.path(), env).exitCode, 0);

    // Killed under way, the device detached and the image attached again
    // under another number (as a USB stick comes back as another device):
    // the record is the volume's, and the run is finished exactly.
    dir.write("yes", "Yes\n");
    RunWatch watch(dir, false);
    const int pid = startTool({"e", "-k:k", "-cbc", "-286", "-drive:k"}, dir.path(), "yes", env);
    ASSERT_TRUE(watch.underWay());
    ::kill(pid, SIGKILL);
    EXPECT_EQ(waitTool(pid), 1000 + SIGKILL);
    AttachedLoop attachedAgain("-f --show " + (dir / "disk.img"));
    const std::string again = attachedAgain.device;
    first.detach();
    ASSERT_EQ(again.rfind("/dev/loop", 0), 0u);
    EXPECT_NE(again, loop);
    dir.write("again.rc", "drive k: file=\"" + again + "\"\n");
    const ToolResult finished = runTool({"e", "-k:k", "-cbc", "-drive:k"}, "Yes\n", dir.path(),
                                        {"MTOOLSRC=" + (dir / "again.rc")});
    attachedAgain.detach();
    EXPECT_EQ(finished.exitCode, 0) << finished.err;
    EXPECT_NE(finished.err.find("An interrupted encryption of drive K"), std::string::npos) << finished.err;
    EXPECT_TRUE(dir.read("disk.img") == expectedEncryption(original, ImageCase{"", 16, 512, 8192, {"-cbc"}, ""}, "k"));
    dir.write("disk.img", original);

    // A read-only loop device is refused before the dialogue.
    AttachedLoop attachedReadOnly("-r -f --show " + (dir / "disk.img"));
    const std::string readOnly = attachedReadOnly.device;
    if (readOnly.rfind("/dev/loop", 0) == 0) {
        dir.write("ro.rc", "drive k: file=\"" + readOnly + "\"\n");
        const ToolResult r = runTool({"e", "-k:k", "-drive:k"}, "Yes\n", dir.path(), {"MTOOLSRC=" + (dir / "ro.rc")});
        attachedReadOnly.detach();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("is read-only"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Your answer"), std::string::npos);
    }
}

}  // namespace
}  // namespace kavex::testing
