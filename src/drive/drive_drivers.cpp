#include "drive/drive_drivers.h"

#include <cerrno>
#include <string>

#include "cipher/bulk.h"
#include "console/console.h"
#include "console/output.h"
#include "console/progress.h"
#include "drive/drive_access.h"
#include "platform/platform.h"
#include "run/run_stop.h"
#include "run/work_buffer.h"

namespace kavex {

namespace {

std::string range(std::uint64_t first, std::uint64_t count) {
    return "sectors " + std::to_string(first) + "-" + std::to_string(first + count - 1);
}

std::string where(char letter) { return std::string("drive ") + letter + " ('" + drivePath(letter) + "')"; }

[[noreturn]] void stopReading(char letter, std::uint64_t first, std::uint64_t count) {
    const int err = lastSectorError(letter);
    runtimeStop(161, "read " + range(first, count) + " of " + where(letter) + " (" + platform::errorText(err) + ")");
}

[[noreturn]] void stopWriting(char letter, const std::string& what) {
    const int err = lastSectorError(letter);
    const bool readOnly = err == EROFS || err == EACCES || err == EPERM;
    runtimeStop(readOnly ? 150 : 160, what + " of " + where(letter) + " (" + platform::errorText(err) + ")");
}

// Every chunk is read, transformed and written whole before an interrupt is
// honoured, and the chunks written reach the device before the program ends:
// the drive is always a prefix of whole transformed chunks.
void transformDrive(char letter, Direction direction) {
    std::uint8_t* buffer = takeWorkBuffer();
    console::beginProgress(std::string(1, letter), direction);
    const std::uint32_t sectorSize = getSectorSize(letter);
    std::uint64_t sectorsPerChunk = workBufferSize / sectorSize;
    const std::uint64_t blocksPerSector = sectorSize / 8;
    const std::uint64_t lastSector = getTotalSectors(letter) - 1;
    for (std::uint64_t chunkStart = 1; chunkStart <= lastSector; chunkStart += sectorsPerChunk) {
        if (chunkStart + sectorsPerChunk > lastSector) sectorsPerChunk = lastSector - chunkStart + 1;
        const auto count = static_cast<std::uint32_t>(sectorsPerChunk);
        platform::holdInterrupts();
        if (!readSectors(letter, chunkStart, count, buffer)) stopReading(letter, chunkStart, count);
        transformReporting(direction, buffer, sectorsPerChunk * blocksPerSector, 0, [&](std::uint64_t i) {
            console::showProgress((static_cast<double>(chunkStart) +
                                   static_cast<double>(i) / static_cast<double>(blocksPerSector)) /
                                  static_cast<double>(lastSector) * 100.0);
        });
        if (!writeSectors(letter, chunkStart, count, buffer)) stopWriting(letter, "write " + range(chunkStart, count));
        if (platform::releaseInterrupts()) {
            if (!flushDrive(letter)) stopWriting(letter, "flush");
            endRun(255);
        }
    }
    if (!flushDrive(letter)) stopWriting(letter, "flush");
    console::endProgress();
    releaseWorkBuffer(buffer);
}

[[noreturn]] void cannotUse(char letter) {
    console::writeLine(std::string("Error: Unable to access Drive") + letter);
    console::writeLine("kavex: " + driveProblem(letter));
    endRun(1);
}

}  // namespace

void confirmDriveRun(char letter) {
    using console::writeLine;
    writeLine(std::string("Warning: Drive encryption/decryption on Drive ") + letter + " !");
    if (getTotalSectors(letter) == 0) cannotUse(letter);
    if (getSectorSize(letter) % 8 != 0) {
        writeLine(std::string("Error: Sectorsize is not fitting.") + letter);
        endRun(1);
    }
    const std::uint64_t megabytes = getSizeInMB(letter);
    writeLine(std::string("Size of ") + letter + " is about " + std::to_string(megabytes) + " MB.");
    if (megabytes > 2) writeLine("Encryption/Decryption may take a long time!");
    writeLine("Loss of all Data is possible, if");
    writeLine(" - Program has BUGS");
    writeLine(" - Program is interrupted while coding data");
    writeLine(" - you forget your KEYWORD(S)");
    writeLine("Do you want do continue? Type \"Yes\" or something else if not.");
    console::writeText("Your answer: ");
    if (console::readLine() != "Yes") endRun(0);
}

void encryptDrive(char letter) { transformDrive(letter, Direction::encryption); }

void decryptDrive(char letter) { transformDrive(letter, Direction::decryption); }

}  // namespace kavex
