/*
 * Serves geometry queries and sector transfers by letter from a single cached drive. Every query
 * passes through driveFor, which opens a drive on first use and closes the previous one when the
 * letter changes. A failure is cached like a success: the same letter is not tried again until
 * closeDrive or a query for another letter. The cache has no lock, so calls must not overlap
 * between threads.
 */
#include "drive/drive_access.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "drive/boot_sector.h"
#include "drive/drive_config.h"
#include "platform/platform.h"

namespace kavex {

namespace {

// Letter 0 means that nothing is cached. After a failed open, letter, path and problem stay filled
// while usable is false.
struct OpenDrive {
    char letter = 0;
    bool usable = false;
    std::string path;
    std::string problem;
    platform::DriveTarget target;
    FatGeometry geometry;
    int lastError = 0;
};

OpenDrive drive;

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Checks the letter itself, because the public functions pass on whatever character they are
// given. `path` is set on success only.
std::string resolve(char letter, std::string& path) {
    if (letter < 'A' || letter > 'Z') return std::string("'") + letter + "' is not a drive letter";
    const std::string config = driveConfigPath();
    std::ifstream in(config, std::ios::binary);
    if (!in) return "no drive line: " + config + " cannot be read";
    std::ostringstream text;
    text << in.rdbuf();
    const DriveLine line = findDriveLine(text.str(), letter);
    const std::string named = std::string("drive ") + static_cast<char>(letter - 'A' + 'a') + ": in " + config;
    switch (line.status) {
        case DriveLine::Status::noDriveLine: return "no drive line for " + named;
        case DriveLine::Status::definedTwice: return named + " is defined more than once";
        case DriveLine::Status::noFile: return named + " names no file=";
        case DriveLine::Status::unsupportedOption:
            return named + " has the option '" + line.option + "'; only file= can be honoured";
        case DriveLine::Status::found: break;
    }
    path = line.file;
    return {};
}

// May return a problem with the target already open and the geometry filled; driveFor cleans up
// both.
std::string openAndMeasure(OpenDrive& d) {
    if (std::string why = resolve(d.letter, d.path); !why.empty()) return why;
    std::string why;
    if (platform::openDriveTarget(d.path, d.target, why) != 0) return why;
    std::vector<std::uint8_t> sector(512);
    if (const int err = platform::sectorServices.readAt(d.target.fd, sector.data(), sector.size(), 0); err != 0)
        return "'" + d.path + "': the boot sector cannot be read (" + platform::errorText(err) + ")";
    if (why = readFatGeometry(sector.data(), sector.size(), d.target.size, d.geometry); !why.empty())
        return "'" + d.path + "' holds no FAT volume: " + why;
    if (d.target.blockDevice && d.geometry.bytesPerSector < d.target.logicalSectorSize)
        return "'" + d.path + "' has sectors of " + std::to_string(d.target.logicalSectorSize) +
               " bytes, its FAT volume sectors of " + std::to_string(d.geometry.bytesPerSector);
    return {};
}

const OpenDrive& driveFor(char letter) {
    // Folding the case first lets 'c' and 'C' share one open drive instead of reopening it at each
    // change.
    letter = upper(letter);
    if (drive.letter != letter) {
        // Must come first: it releases the old descriptor and resets the whole cache, which would
        // also wipe a letter set before it.
        closeDrive();
        drive.letter = letter;
        drive.problem = openAndMeasure(drive);
        drive.usable = drive.problem.empty();
        if (!drive.usable) {
            if (drive.target.fd >= 0) ::close(drive.target.fd);
            // Marks the descriptor as closed, so that closeDrive does not close the number again
            // after it may have been reused.
            drive.target.fd = -1;
            // The sector size check comes after the geometry is filled; without this reset, the
            // getters would report sizes for a drive that cannot be used.
            drive.geometry = {};
        }
    }
    return drive;
}

// Exactly one of `in` and `out` is set, and that chooses the direction. An unusable drive returns
// false without touching lastError; driveProblem has the reason then.
bool transfer(char letter, std::uint64_t first, std::uint32_t count, std::uint8_t* in, const std::uint8_t* out) {
    const OpenDrive& d = driveFor(letter);
    if (!d.usable) return false;
    const std::uint64_t offset = first * d.geometry.bytesPerSector;
    const std::size_t size = static_cast<std::size_t>(count) * d.geometry.bytesPerSector;
    const int err = in != nullptr ? platform::sectorServices.readAt(d.target.fd, in, size, offset)
                                  : platform::sectorServices.writeAt(d.target.fd, out, size, offset);
    // Written through the global because `d` is a const view of the same object. A successful
    // transfer sets it back to 0.
    drive.lastError = err;
    return err == 0;
}

}  // namespace

std::uint32_t getSectorSize(char letter) { return driveFor(letter).geometry.bytesPerSector; }
std::uint64_t getDataSectors(char letter) { return driveFor(letter).geometry.dataSectors; }
std::uint64_t getFirstDataSector(char letter) { return driveFor(letter).geometry.firstDataSector; }
std::uint64_t getTotalSectors(char letter) { return driveFor(letter).geometry.totalSectors; }

std::uint64_t getSizeInMB(char letter) {
    const OpenDrive& d = driveFor(letter);
    // For an unusable drive the sector size is 0, which sizeInMB answers with 0 instead of
    // dividing by it.
    return sizeInMB(d.geometry.dataSectors, d.geometry.bytesPerSector);
}

bool readSectors(char letter, std::uint64_t first, std::uint32_t count, std::uint8_t* buffer) {
    return transfer(letter, first, count, buffer, nullptr);
}

bool writeSectors(char letter, std::uint64_t first, std::uint32_t count, const std::uint8_t* buffer) {
    return transfer(letter, first, count, nullptr, buffer);
}

bool flushDrive(char letter) {
    // Flush a drive before asking for another letter: the switch closes the old one without a
    // flush, and flushing it later means opening it anew.
    const OpenDrive& d = driveFor(letter);
    if (!d.usable) return false;
    drive.lastError = platform::sectorServices.flush(d.target.fd);
    return drive.lastError == 0;
}

std::string driveProblem(char letter) { return driveFor(letter).problem; }
std::string drivePath(char letter) { return driveFor(letter).path; }
// Ask with the letter of the transfer; another letter switches drives and loses the error number.
int lastSectorError(char letter) { return driveFor(letter).lastError; }

void closeDrive() {
    if (drive.target.fd >= 0) ::close(drive.target.fd);
    // Back to letter 0, so the next query reads the configuration and opens its drive again.
    drive = OpenDrive{};
}

}  // namespace kavex
