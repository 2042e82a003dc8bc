// Whole-drive runs: the geometry from the boot sector, the drive lines, the
// chunk walk and its failure paths (through the sector seam), the dialogue,
// and round trips on real FAT images made with mkfs.fat and filled with mcopy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cipher/cipher.h"
#include "cipher/context.h"
#include "console/console.h"
#include "console/output.h"
#include "drive/boot_sector.h"
#include "drive/drive.h"
#include "drive/drive_config.h"
#include "drive/drive_drivers.h"
#include "file/pipeline.h"
#include "platform/platform.h"
#include "platform/stop.h"
#include "test_seed.h"
#include "tool_harness.h"

namespace kavex::testing {
namespace {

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
    } rows[] = {
        {"drive x: file=\"/img\"\n", S::found, "/img"},
        {"DRIVE X: FILE=\"/img\"\n", S::found, "/img"},
        {"drive x: file=/plain.img", S::found, "/plain.img"},
        {"# drive x: file=\"/no\"\ndrive x: file=\"/yes\" # the real one\n", S::found, "/yes"},
        {"drive x: file=\"/a b/c.img\"\n", S::found, "/a b/c.img"},
        {"mtools_skip_check=1\ndrive x: file=\"/img\"\nMTOOLS_LOWER_CASE=1\n", S::found, "/img"},
        {"drive a: file=\"/dev/fd0\" exclusive\ndrive x: file=\"/img\"\n", S::found, "/img"},
        {"drive x: file=\"/img\" offset=512\n", S::unsupportedOption, ""},
        {"drive x: file=\"/img\" partition=1\n", S::unsupportedOption, ""},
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
        }
    }
    EXPECT_EQ(findDriveLine("drive x: file=\"/img\" offset=512", 'X').option, "offset=512");
}

// ---- The chunk walk, through the sector seam ------------------------------------------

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

class DriveWalk : public ::testing::Test {
protected:
    void SetUp() override {
        const auto sector = bootSector({});
        std::string image(40103ull * 512, '\0');
        auto rng = seededGenerator(7);
        for (auto& c : image) c = static_cast<char>(rng());
        std::memcpy(image.data(), sector.data(), sector.size());
        dir.write("disk.img", image);
        original = image;
        dir.write("rc", "drive x: file=\"" + (dir / "disk.img") + "\"\n");
        ::setenv("MTOOLSRC", (dir / "rc").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        transfers.clear();
        failAtSector = ~0ull;
        failWrites = false;
        failErrno = EIO;
        std::string problem;
        drive = Drive::open("x", problem, services);
        ASSERT_NE(drive, nullptr) << problem;
        // The walk is under test here, not the engine.
        cipher = std::make_unique<CipherContext>(KeyBlock{1, 2, 3, 4, 5, 6, 7, 8}, fastestEngine());
        chain.cbc = true;
    }
    void TearDown() override {
        ::unsetenv("MTOOLSRC");
        ::unsetenv("XDG_STATE_HOME");
    }
    std::string recordPath() const {
        const DriveIdentity& id = drive->identity();
        return DriveRecord(id.device, id.inode, id.size, id.sectorZeroDigest).path();
    }
    std::string sectors(const std::string& image, std::uint64_t first, std::uint64_t count) {
        return image.substr(first * 512, count * 512);
    }
    // The run's stop, or a stop of number 0 when it ran through.
    Stop stopOf(Direction direction) {
        return stopOfRun([&] {
            if (direction == Direction::encryption)
                encryptDrive(*drive, *cipher, chain);
            else
                decryptDrive(*drive, *cipher, chain);
        });
    }
    const platform::SectorServices services = {recordingRead, recordingWrite, platform::systemSectorServices.flush};
    ScratchDir dir;
    std::string original;
    std::unique_ptr<Drive> drive;
    std::unique_ptr<CipherContext> cipher;
    ChainBlock chain;
};

// The sectors of one region: as many as the pipeline's unit holds.
std::uint64_t regionSectors() { return pipelineShapeFor(true, 512).unitBytes / 512; }

TEST_F(DriveWalk, RegionsFromSector1ToTheLastWholeCluster) {
    EXPECT_EQ(stopOf(Direction::encryption).number, 0);
    std::vector<Transfer> reads;
    std::vector<Transfer> writes;
    for (const auto& t : transfers) (t.write ? writes : reads).push_back(t);
    const std::uint64_t per = regionSectors();
    const std::uint64_t regions = (40099 + per - 1) / per;
    ASSERT_EQ(reads.size(), 1u + regions) << "the boot sector, then the regions";
    ASSERT_EQ(writes.size(), regions);
    for (std::uint64_t c = 0; c < regions; ++c) {
        const std::uint64_t first = 1 + per * c;
        const std::uint64_t sectors = std::min(per, 40100 - first);
        EXPECT_EQ(reads[1 + c].offset, first * 512) << "region " << c;
        EXPECT_EQ(reads[1 + c].size, sectors * 512) << "region " << c;
        EXPECT_EQ(writes[c].offset, first * 512) << "region " << c;
        EXPECT_EQ(writes[c].size, sectors * 512) << "region " << c;
    }
    const std::string image = dir.read("disk.img");
    EXPECT_EQ(sectors(image, 0, 1), sectors(original, 0, 1));
    EXPECT_EQ(sectors(image, 40100, 3), sectors(original, 40100, 3)) << "sectors behind the last cluster";
    // One chain over the whole drive: the first block of a region is chained
    // to the last block of the region before.
    const std::uint64_t second = 1 + per;
    std::string block = original.substr(second * 512, 8);
    const std::string before = image.substr(second * 512 - 8, 8);
    xorBlock(reinterpret_cast<std::uint8_t*>(block.data()), reinterpret_cast<const std::uint8_t*>(before.data()));
    encryptBlock(cipher->subkeys(), roundStep186, reinterpret_cast<std::uint8_t*>(block.data()));
    EXPECT_EQ(image.substr(second * 512, 8), block);
    EXPECT_FALSE(std::filesystem::exists(recordPath())) << "the record goes with a complete run";
}

// A failed read stops before its region is written; what came before stays
// transformed, the rest untouched, and the stop names the sectors.
TEST_F(DriveWalk, FailedReadStopsBeforeWritingTheRegion) {
    const std::uint64_t per = regionSectors();
    failAtSector = 2 * per + 50;  // in the third region
    const Stop stop = stopOf(Direction::encryption);
    EXPECT_EQ(stop.number, 161);
    const std::string third = std::to_string(1 + 2 * per) + "-" + std::to_string(3 * per);
    EXPECT_EQ(stop.location.rfind("read sectors " + third + " of drive X ('" + (dir / "disk.img") + "')", 0), 0u)
        << stop.location;
    EXPECT_NE(stop.note.find("sectors 1-" + std::to_string(2 * per) + " of 1-40099 are encrypted"), std::string::npos)
        << stop.note;
    const std::string image = dir.read("disk.img");
    EXPECT_NE(sectors(image, 1, 2 * per), sectors(original, 1, 2 * per));
    EXPECT_EQ(sectors(image, 1 + 2 * per, 40103 - 1 - 2 * per), sectors(original, 1 + 2 * per, 40103 - 1 - 2 * per));
}

TEST_F(DriveWalk, FailedWriteStopsAtOnce) {
    const std::uint64_t per = regionSectors();
    failAtSector = 2 * per + 50;
    failWrites = true;
    const Stop stop = stopOf(Direction::encryption);
    EXPECT_EQ(stop.number, 160);
    EXPECT_EQ(stop.location.rfind("write sectors " + std::to_string(1 + 2 * per) + "-" + std::to_string(3 * per) +
                                      " of drive X",
                                  0),
              0u)
        << stop.location;
    const std::string image = dir.read("disk.img");
    EXPECT_EQ(sectors(image, 1 + 3 * per, 40103 - 1 - 3 * per), sectors(original, 1 + 3 * per, 40103 - 1 - 3 * per));
}

// A termination signal (raised through the seam after the third region) lets
// the region in hand be written: the drive is then whole transformed regions
// followed by untouched sectors.
TEST_F(DriveWalk, InterruptAfterARegionLeavesAPrefixOfWholeRegions) {
    platform::installInterruptHandling();
    const std::uint64_t per = regionSectors();
    std::string expected = original;
    ChainBlock reference = chain;
    cipher->encrypt(reinterpret_cast<std::uint8_t*>(expected.data()) + 512, 3 * per * 512 / 8, reference);
    const Stop stop = stopOfRun([&] {
        encryptDrive(*drive, *cipher, chain, {[](std::uint64_t regions) {
                         if (regions == 3) ::raise(SIGTERM);
                     }});
    });
    platform::clearInterrupt();
    EXPECT_EQ(stop.kind, Stop::Kind::interrupt);
    EXPECT_NE(stop.note.find("running the same command again finishes the run"), std::string::npos) << stop.note;
    const std::string image = dir.read("disk.img");
    EXPECT_TRUE(sectors(image, 0, 1 + 3 * per) == sectors(expected, 0, 1 + 3 * per)) << "the three regions";
    EXPECT_TRUE(sectors(image, 1 + 3 * per, 40103 - 1 - 3 * per) == sectors(original, 1 + 3 * per, 40103 - 1 - 3 * per))
        << "the rest";
}

TEST_F(DriveWalk, WriteToAReadOnlyTargetIs150) {
    failAtSector = 1;
    failWrites = true;
    failErrno = EROFS;
    const Stop stop = stopOf(Direction::decryption);
    EXPECT_EQ(stop.number, 150);
    EXPECT_EQ(stop.location.rfind("write sectors 1-", 0), 0u) << stop.location;
    EXPECT_EQ(dir.read("disk.img"), original);
}

// A signal while the last region is made durable: the run is complete, so
// it ends as complete (no stop, the record gone), not as interrupted.
TEST_F(DriveWalk, ASignalDuringTheLastFlushLetsTheRunComplete) {
    platform::installInterruptHandling();
    const std::uint64_t last = (40099 + regionSectors() - 1) / regionSectors() - 1;
    DriveSeams seams;
    seams.after = [last](DriveStep step, std::uint64_t region) {
        if (step == DriveStep::regionWritten && region == last) ::raise(SIGTERM);
    };
    const Stop stop = stopOfRun([&] { encryptDrive(*drive, *cipher, chain, {}, seams); });
    platform::clearInterrupt();
    EXPECT_EQ(stop.number, 0) << stop.location;
    std::string expected = original;
    ChainBlock reference = chain;
    cipher->encrypt(reinterpret_cast<std::uint8_t*>(expected.data()) + 512, 40099 * 512 / 8, reference);
    EXPECT_TRUE(dir.read("disk.img") == expected);
    EXPECT_FALSE(std::filesystem::exists(recordPath()));
}

TEST_F(DriveWalk, FullDiskIs101) {
    failAtSector = 1;
    failWrites = true;
    failErrno = ENOSPC;
    EXPECT_EQ(stopOf(Direction::encryption).number, 101);
}

// ---- Crashes at every step, then the same or the opposite command -----------------

// The process ends at once, without clean-up, at the chosen point.
[[noreturn]] void crash() { ::_exit(99); }

std::uint64_t crashReadAt = ~0ull;   // byte offset of a region read that crashes
std::uint64_t crashWriteAt = ~0ull;  // byte offset of a region write torn halfway, then a crash

int crashingRead(int fd, void* data, std::size_t size, std::uint64_t offset) {
    if (offset == crashReadAt) crash();
    return platform::systemSectorServices.readAt(fd, data, size, offset);
}

int crashingWrite(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    if (offset == crashWriteAt) {
        // Some sectors new, some old: the first half reaches the image.
        const std::size_t half = size / 1024 * 512;
        (void)platform::systemSectorServices.writeAt(fd, data, half, offset);
        (void)::fdatasync(fd);
        crash();
    }
    return platform::systemSectorServices.writeAt(fd, data, size, offset);
}

const platform::SectorServices crashingServices = {crashingRead, crashingWrite, platform::systemSectorServices.flush};

enum class CrashPoint {
    beforeFirstRecord,
    whileFirstRecordIsWritten,
    whileARecordIsWritten,
    betweenRecordAndDriveWrite,
    inTheMiddleOfARegion,
    afterTheDriveWriteBeforeTheRecordAdvances,
    atTheLastRegion,
};

struct CrashPointRow {
    const char* name;
    CrashPoint point;
};
const CrashPointRow crashPoints[] = {
    {"before the first record", CrashPoint::beforeFirstRecord},
    {"while the first record is written", CrashPoint::whileFirstRecordIsWritten},
    {"while a record is written", CrashPoint::whileARecordIsWritten},
    {"between the record and the drive write", CrashPoint::betweenRecordAndDriveWrite},
    {"in the middle of a region's sectors", CrashPoint::inTheMiddleOfARegion},
    {"after the drive write, before the record advances", CrashPoint::afterTheDriveWriteBeforeTheRecordAdvances},
    {"at the last region", CrashPoint::atTheLastRegion},
};

struct CrashMode {
    const char* name;
    Direction run;
    bool cbc;
};

void PrintTo(const CrashMode& m, std::ostream* os) { *os << m.name; }

class DriveCrash : public ::testing::TestWithParam<CrashMode> {
protected:
    static constexpr std::uint64_t totalSectors = 12003;  // 12000 in whole clusters, 3 behind
    void SetUp() override {
        BootFields f;
        f.sectorsPerCluster = 4;
        f.reserved = 20;
        f.fats = 2;
        f.rootEntries = 256;
        f.fatSize16 = 12;
        f.total32 = static_cast<std::uint32_t>(totalSectors);
        const auto boot = bootSector(f);
        std::string image(totalSectors * 512, '\0');
        auto rng = seededGenerator(41);
        for (auto& c : image) c = static_cast<char>(rng());
        std::memcpy(image.data(), boot.data(), boot.size());
        dir.write("rc", "drive x: file=\"" + (dir / "disk.img") + "\"\n");
        ::setenv("MTOOLSRC", (dir / "rc").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        chain.cbc = GetParam().cbc;
        chain.value = {3, 1, 4, 1, 5, 9, 2, 6};
        // The image before the run and after it, computed in one call.
        FatGeometry g;
        ASSERT_EQ(readFatGeometry(boot.data(), 512, image.size(), g), "");
        lastSector = g.totalSectors - 1;
        std::string transformed = image;
        ChainBlock c = chain;
        cipher.transform(GetParam().run, reinterpret_cast<std::uint8_t*>(transformed.data()) + 512,
                         lastSector * 512 / 8, c);
        // A decryption run starts from an encrypted image.
        if (GetParam().run == Direction::encryption) {
            before = image;
            after = transformed;
        } else {
            before = image;
            ChainBlock e = chain;
            cipher.encrypt(reinterpret_cast<std::uint8_t*>(before.data()) + 512, lastSector * 512 / 8, e);
            after = image;
        }
        per = regionSectors(GetParam());
        regions = (lastSector + per - 1) / per;
    }
    void TearDown() override {
        ::unsetenv("MTOOLSRC");
        ::unsetenv("XDG_STATE_HOME");
    }
    static std::uint64_t regionSectors(const CrashMode& m) {
        return pipelineShapeFor(m.cbc && m.run == Direction::encryption, 512).unitBytes / 512;
    }

    // Runs `direction` in this process (or, with seams that crash, in a child).
    void runOnce(Direction direction, const platform::SectorServices& services, const DriveSeams& seams) {
        std::string problem;
        auto drive = Drive::open("x", problem, services);
        ASSERT_NE(drive, nullptr) << problem;
        const Stop stop = stopOfRun([&] {
            if (direction == Direction::encryption)
                encryptDrive(*drive, cipher, chain, {}, seams);
            else
                decryptDrive(*drive, cipher, chain, {}, seams);
        });
        EXPECT_EQ(stop.number, 0) << "stop at " << stop.location;
    }

    void crashAt(CrashPoint point) {
        crashReadAt = ~0ull;
        crashWriteAt = ~0ull;
        const std::uint64_t k = regions > 4 ? 3 : regions - 1;  // a region in the middle
        const std::uint64_t lastRegion = regions - 1;
        DriveSeams seams;
        std::uint64_t records = 0;
        switch (point) {
            case CrashPoint::beforeFirstRecord: crashReadAt = 512; break;
            case CrashPoint::whileFirstRecordIsWritten:
                seams.recordHalfWritten = [] { crash(); };
                break;
            case CrashPoint::whileARecordIsWritten:
                seams.recordHalfWritten = [&records, k] {
                    if (records++ == k) crash();
                };
                break;
            case CrashPoint::betweenRecordAndDriveWrite:
                seams.after = [k](DriveStep step, std::uint64_t region) {
                    if (step == DriveStep::recordWritten && region == k) crash();
                };
                break;
            case CrashPoint::inTheMiddleOfARegion: crashWriteAt = (1 + k * per) * 512; break;
            case CrashPoint::afterTheDriveWriteBeforeTheRecordAdvances:
                seams.after = [k](DriveStep step, std::uint64_t region) {
                    if (step == DriveStep::regionWritten && region == k) crash();
                };
                break;
            case CrashPoint::atTheLastRegion: crashWriteAt = (1 + lastRegion * per) * 512; break;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            runOnce(GetParam().run, crashingServices, seams);
            ::_exit(0);  // no crash: the test's mistake
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 99) << "the run did not crash where asked";
    }

    ScratchDir dir;
    const CipherContext cipher{KeyBlock{0x31, 0x41, 0x59, 0x26, 0x53, 0x58, 0x97, 0x93}, fastestEngine()};
    ChainBlock chain;
    std::string before, after;
    std::uint64_t lastSector = 0, per = 0, regions = 0;
};

TEST_P(DriveCrash, SameCommandFinishesAndTheOppositeUndoes) {
    ASSERT_GT(regions, 4u) << "the image must span several regions";
    const Direction run = GetParam().run;
    const Direction back = run == Direction::encryption ? Direction::decryption : Direction::encryption;
    for (const CrashPointRow& row : crashPoints) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dir / "state");
        dir.write("disk.img", before);
        crashAt(row.point);
        const std::string crashed = dir.read("disk.img");
        const std::filesystem::path state = dir / "state";
        std::filesystem::remove_all(dir / "state.saved");
        if (std::filesystem::exists(state)) std::filesystem::copy(state, dir / "state.saved",
                                                                std::filesystem::copy_options::recursive);

        runOnce(run, platform::systemSectorServices, {});
        EXPECT_TRUE(dir.read("disk.img") == after) << "the same command did not give the uninterrupted result";
        EXPECT_TRUE(std::filesystem::is_empty(state / "kavex")) << "the record stayed";

        dir.write("disk.img", crashed);
        std::filesystem::remove_all(state);
        if (std::filesystem::exists(dir / "state.saved"))
            std::filesystem::copy(dir / "state.saved", state, std::filesystem::copy_options::recursive);
        runOnce(back, platform::systemSectorServices, {});
        const bool nothingDone = row.point == CrashPoint::beforeFirstRecord ||
                                 row.point == CrashPoint::whileFirstRecordIsWritten;
        // With no record, the opposite command is an ordinary run over the
        // untouched drive; otherwise it turns the done part back.
        if (nothingDone) {
            std::string expected = before;
            ChainBlock c = chain;
            cipher.transform(back, reinterpret_cast<std::uint8_t*>(expected.data()) + 512, lastSector * 512 / 8, c);
            EXPECT_TRUE(dir.read("disk.img") == expected) << "not an ordinary run";
        } else {
            EXPECT_TRUE(dir.read("disk.img") == before) << "the opposite command did not give the drive before the run";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DriveCrash,
                         ::testing::Values(CrashMode{"ecb_encryption", Direction::encryption, false},
                                           CrashMode{"cbc_encryption", Direction::encryption, true},
                                           CrashMode{"cbc_decryption", Direction::decryption, true}),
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
    std::memcpy(image.data(), sector.data(), 512);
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
        const ToolResult r = runTool({"d", "-k:k", "-drive:k", "name1", "name2"}, "no\n", fx.dir.path(), fx.env);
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
        {"unsupported option", "drive k: file=\"disk.img\" offset=512\n", "k", true, "option 'offset=512'"},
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

TEST_P(FatImages, EncryptInPlaceAndRestore) {
    const ImageCase& c = GetParam();
    DriveFixture fx("mtools_skip_check=1\ndrive k: file=\"disk.img\"\n");
    ASSERT_TRUE(run("cd " + fx.dir.path() + " && mkfs.fat -F " + std::to_string(c.fatBits) + " -S " +
                    std::to_string(c.sectorSize) + " -s 1 -C disk.img " + std::to_string(c.kilobytes)))
        << "mkfs.fat";
    auto rng = seededGenerator(8);
    std::string big(150'000, '\0');
    for (auto& ch : big) ch = static_cast<char>(rng());
    fx.dir.write("big.bin", big);
    fx.dir.write("note.txt", "Verschlüsselt und wieder hergestellt.\n");
    const std::string mtools = "cd " + fx.dir.path() + " && MTOOLSRC=rc ";
    ASSERT_TRUE(run(mtools + "mcopy big.bin note.txt k:")) << "mcopy";
    const std::string original = fx.dir.read("disk.img");
    FatGeometry g;
    ASSERT_EQ(readFatGeometry(reinterpret_cast<const std::uint8_t*>(original.data()), 512, original.size(), g), "");

    std::vector<std::string> args{"e", "-k:Laufwerk"};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    args.push_back("-drive:k");
    ASSERT_EQ(runTool(args, "Yes\n", fx.dir.path(), fx.env).exitCode, 0);
    const std::string encrypted = fx.dir.read("disk.img");
    const std::size_t s = g.bytesPerSector;
    EXPECT_EQ(encrypted.substr(0, s), original.substr(0, s)) << "sector 0";
    EXPECT_EQ(encrypted.substr(g.totalSectors * s), original.substr(g.totalSectors * s)) << "behind the last cluster";
    for (std::uint64_t k = 1; k < g.totalSectors; ++k)
        ASSERT_NE(encrypted.substr(k * s, s), original.substr(k * s, s)) << "sector " << k << " unchanged";
    EXPECT_TRUE(encrypted == expectedEncryption(original, c, "Laufwerk")) << "differs from the reference";

    args[0] = "d";
    ASSERT_EQ(runTool(args, "Yes\n", fx.dir.path(), fx.env).exitCode, 0);
    EXPECT_TRUE(fx.dir.read("disk.img") == original) << "the image was not restored";
    ::mkdir((fx.dir / "out").c_str(), 0700);
    ASSERT_TRUE(run(mtools + "mcopy k:big.bin k:note.txt out/")) << "mcopy out";
    EXPECT_TRUE(fx.dir.read("out/big.bin") == big);
    EXPECT_EQ(fx.dir.read("out/note.txt"), "Verschlüsselt und wieder hergestellt.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, FatImages,
    ::testing::Values(ImageCase{"fat12_512_ecb", 12, 512, 1440, {}, ""},
                      ImageCase{"fat16_512_cbc", 16, 512, 8192, {"-cbc"}, ""},
                      ImageCase{"fat16_4096_cbc_start", 16, 4096, 20480, {"-cbc:Startwert"}, "Startwert"},
                      ImageCase{"fat32_512_cbc_start", 32, 512, 34000, {"-cbc:Startwert"}, "Startwert"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Interrupted runs of the binary ------------------------------------------------------

std::string sectorOf(const std::string& path, std::uint64_t sector) {
    std::string data(512, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        (void)!::pread(fd, data.data(), 512, static_cast<off_t>(sector * 512));
        ::close(fd);
    }
    return data;
}

// Waits until the record of the run exists and sector `sector` of the drive
// differs from `before`: the run is then under way, with a region done.
bool waitUnderWay(const ScratchDir& dir, const std::string& before, std::uint64_t sector = 1) {
    for (int tries = 0; tries < 60000; ++tries) {
        std::error_code ec;
        bool record = false;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "state/kavex", ec))
            record = record || entry.path().extension() == ".record";
        if (record && sectorOf(dir / "disk.img", sector) != before.substr(sector * 512, 512)) return true;
        ::usleep(1000);
    }
    return false;
}

TEST(DriveRecordRuns, InterruptedRunsAreFinishedAndForeignRunsRefused) {
    DriveFixture fx("mtools_skip_check=1\ndrive k: file=\"disk.img\"\n");
    ASSERT_TRUE(run("cd " + fx.dir.path() + " && mkfs.fat -F 16 -s 1 -C disk.img 8192")) << "mkfs.fat";
    const std::string original = fx.dir.read("disk.img");
    const std::string expected = expectedEncryption(original, ImageCase{"", 16, 512, 8192, {"-cbc"}, ""}, "Schluessel");
    fx.dir.write("yes", "Yes\n");
    const std::vector<std::string> encrypt = {"e", "-k:Schluessel", "-cbc", "-286", "-drive:k"};

    // A real hard kill in the middle of a real run.
    {
        const int pid = startTool(encrypt, fx.dir.path(), "yes", fx.env);
        ASSERT_TRUE(waitUnderWay(fx.dir, original));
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
    // The same command finishes it.
    const ToolResult resumed = runTool({"e", "-k:Schluessel", "-cbc", "-drive:k"}, "Yes\n", fx.dir.path(), fx.env);
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("An interrupted encryption of drive K stopped at sector "), std::string::npos)
        << resumed.err;
    EXPECT_TRUE(fx.dir.read("disk.img") == expected) << "the finished run differs from an uninterrupted one";
    EXPECT_TRUE(std::filesystem::is_empty(fx.dir / "state/kavex"));
}

TEST(DriveRecordRuns, StopNoteAndADriveNoLongerInTheRecordedState) {
    DriveFixture fx("mtools_skip_check=1\ndrive k: file=\"disk.img\"\n");
    ASSERT_TRUE(run("cd " + fx.dir.path() + " && mkfs.fat -F 16 -s 1 -C disk.img 8192")) << "mkfs.fat";
    const std::string original = fx.dir.read("disk.img");
    fx.dir.write("yes", "Yes\n");
    const std::string errPath = fx.dir / "stderr";
    const int pid = startTool({"e", "-k:k", "-cbc", "-286", "-drive:k"}, fx.dir.path(), "yes", fx.env, errPath);
    // Past the first regions, so that the record's edge lies on the drive.
    ASSERT_TRUE(waitUnderWay(fx.dir, original, 4097));
    ::kill(pid, SIGINT);
    EXPECT_EQ(waitTool(pid), 255);
    const auto lines = linesOf(fx.dir.read("stderr"));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Drive K: sectors 1-"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("running the same command again finishes the run."), std::string::npos)
        << lines.back();
    // Restored from a copy: the drive is not what the record says.
    fx.dir.write("disk.img", original);
    const ToolResult r = runTool({"e", "-k:k", "-cbc", "-drive:k"}, "Yes\n", fx.dir.path(), fx.env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("is not in the state its record '" + (fx.dir / "state/kavex/")), std::string::npos) << r.err;
    EXPECT_TRUE(fx.dir.read("disk.img") == original);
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

// A write-back failure shows at its region: the stop names its sectors.
int failingFlush(int) { return EIO; }

TEST_F(DriveWalk, WriteBackFailureStopsAtItsRegion) {
    const platform::SectorServices flushFails = {recordingRead, recordingWrite, failingFlush};
    std::string problem;
    drive.reset();
    drive = Drive::open("x", problem, flushFails);
    ASSERT_NE(drive, nullptr) << problem;
    const Stop stop = stopOf(Direction::encryption);
    EXPECT_EQ(stop.number, 160);
    EXPECT_EQ(stop.location.rfind("flush sectors 1-" + std::to_string(regionSectors()) + " of drive X", 0), 0u)
        << stop.location;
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

TEST(LoopDevice, BusyDevicesAndTheirImagesAreRefused) {
    if (::geteuid() != 0 || !run("command -v losetup")) GTEST_SKIP() << "needs root and losetup";
    ScratchDir dir;
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    ASSERT_TRUE(run("cd " + dir.path() + " && mkfs.fat -F 12 -C disk.img 1440"));
    const std::string loop = capture("losetup -f --show " + (dir / "disk.img") + " 2>/dev/null");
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

    // Free, the device itself can be encrypted and restored.
    const std::vector<std::string> env = {"MTOOLSRC=" + (dir / "device.rc")};
    EXPECT_EQ(runTool({"e", "-k:k", "-cbc", "-drive:k"}, "Yes\n", dir.path(), env).exitCode, 0);
    EXPECT_EQ(runTool({"d", "-k:k", "-cbc", "-drive:k"}, "Yes\n", dir.path(), env).exitCode, 0);
    run("losetup -d " + loop);
    EXPECT_TRUE(dir.read("disk.img") == original);

    // A read-only loop device is refused before the dialogue.
    const std::string readOnly = capture("losetup -r -f --show " + (dir / "disk.img") + " 2>/dev/null");
    if (readOnly.rfind("/dev/loop", 0) == 0) {
        dir.write("ro.rc", "drive k: file=\"" + readOnly + "\"\n");
        const ToolResult r = runTool({"e", "-k:k", "-drive:k"}, "Yes\n", dir.path(), {"MTOOLSRC=" + (dir / "ro.rc")});
        run("losetup -d " + readOnly);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("is read-only"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Your answer"), std::string::npos);
    }
}

}  // namespace
}  // namespace kavex::testing
