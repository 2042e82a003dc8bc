#include "drive/drive_drivers.h"

#include <cerrno>
#include <string>

#include "console/console.h"
#include "console/output.h"
#include "console/progress.h"
#include "file/work_buffer.h"
#include "platform/platform.h"
#include "platform/stop.h"

namespace kavex {

namespace {

std::string range(std::uint64_t first, std::uint64_t count) {
    return "sectors " + std::to_string(first) + "-" + std::to_string(first + count - 1);
}

std::string where(const Drive& drive) { return std::string("drive ") + drive.letter() + " ('" + drive.path() + "')"; }

[[noreturn]] void stopReading(const Drive& drive, int err, std::uint64_t first, std::uint64_t count) {
    throw Stop::error(161, "read " + range(first, count) + " of " + where(drive) + " (" + platform::errorText(err) + ")");
}

[[noreturn]] void stopWriting(const Drive& drive, int err, const std::string& what) {
    const bool readOnly = err == EROFS || err == EACCES || err == EPERM;
    throw Stop::error(readOnly ? 150 : 160, what + " of " + where(drive) + " (" + platform::errorText(err) + ")");
}

// Every chunk is read, transformed and written whole before an interrupt is
// honoured, and the chunks written reach the device before the program ends:
// the drive is always a prefix of whole transformed chunks.
void transformDrive(Drive& drive, const CipherContext& cipher, ChainBlock chain, Direction direction,
                    const RunSeams& seams) {
    WorkBuffer buffer;
    console::Progress progress;
    progress.beginProgress(std::string(1, drive.letter()), direction);
    const std::uint32_t sectorSize = drive.getSectorSize();
    std::uint64_t sectorsPerChunk = workBufferSize / sectorSize;
    const std::uint64_t blocksPerSector = sectorSize / 8;
    const std::uint64_t lastSector = drive.getTotalSectors() - 1;
    std::uint64_t chunks = 0;
    for (std::uint64_t chunkStart = 1; chunkStart <= lastSector; chunkStart += sectorsPerChunk) {
        if (chunkStart + sectorsPerChunk > lastSector) sectorsPerChunk = lastSector - chunkStart + 1;
        const auto count = static_cast<std::uint32_t>(sectorsPerChunk);
        if (const int err = drive.readSectors(chunkStart, count, buffer.data()); err != 0)
            stopReading(drive, err, chunkStart, count);
        const std::uint64_t blocks = sectorsPerChunk * blocksPerSector;
        cipher.transform(direction, buffer.data(), blocks, chain);
        // The figure at the last multiple of 256 blocks of the chunk.
        if (const std::uint64_t i = blocks / 256 * 256; i > 0)
            progress.showProgress((static_cast<double>(chunkStart) +
                                   static_cast<double>(i) / static_cast<double>(blocksPerSector)) /
                                  static_cast<double>(lastSector) * 100.0);
        if (const int err = drive.writeSectors(chunkStart, count, buffer.data()); err != 0)
            stopWriting(drive, err, "write " + range(chunkStart, count));
        if (seams.afterUnit) seams.afterUnit(++chunks);
        if (platform::interruptRequested()) {
            if (const int err = drive.flush(); err != 0) stopWriting(drive, err, "flush");
            throw Stop::interrupt();
        }
    }
    if (const int err = drive.flush(); err != 0) stopWriting(drive, err, "flush");
    progress.endProgress();
}

}  // namespace

DriveDecision confirmDriveRun(const std::string& letter, std::unique_ptr<Drive>& drive,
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
    const std::uint64_t megabytes = drive->getSizeInMB();
    writeLine(std::string("Size of ") + letter + " is about " + std::to_string(megabytes) + " MB.");
    if (megabytes > 2) writeLine("Encryption/Decryption may take a long time!");
    writeLine("Loss of all Data is possible, if");
    writeLine(" - Program has BUGS");
    writeLine(" - Program is interrupted while coding data");
    writeLine(" - you forget your KEYWORD(S)");
    writeLine("Do you want do continue? Type \"Yes\" or something else if not.");
    console::writeText("Your answer: ");
    return console::readLine() == "Yes" ? DriveDecision::proceed : DriveDecision::declined;
}

void encryptDrive(Drive& drive, const CipherContext& cipher, ChainBlock chain, const RunSeams& seams) {
    transformDrive(drive, cipher, chain, Direction::encryption, seams);
}

void decryptDrive(Drive& drive, const CipherContext& cipher, ChainBlock chain, const RunSeams& seams) {
    transformDrive(drive, cipher, chain, Direction::decryption, seams);
}

}  // namespace kavex
