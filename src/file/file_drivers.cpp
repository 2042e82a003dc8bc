#include "file/file_drivers.h"

#include <cerrno>
#include <cstring>

#include "console/output.h"
#include "console/progress.h"
#include "file/container.h"
#include "file/pipeline.h"
#include "platform/platform.h"
#include "platform/stop.h"

namespace kavex {

namespace {

[[noreturn]] void stopOn(int err, std::string_view operation, std::string_view role, const std::string& name,
                         bool writing = false) {
    throw Stop::error(platform::dosErrorCode(err, name, writing), std::string(operation) + " " + std::string(role) +
                                                                     " '" + name + "' (" + platform::errorText(err) +
                                                                     ")");
}

// The source, opened; closed when it goes.
struct Source {
    explicit Source(const std::string& n) : name(n) {
        if (const int err = platform::openForReading(name, fd); err != 0) stopOn(err, "open", "source", name);
        platform::FileStatus status;
        if (const int err = platform::statusOf(fd, status); err != 0) stopOn(err, "examine", "source", name);
        // Only a regular file has a size to stream: a directory or a FIFO is
        // stopped before the destination exists.
        if (status.directory) stopOn(EISDIR, "open", "source", name);
        if (!status.regular) throw Stop::error(5, "open source '" + name + "' (not a regular file)");
        sizeAtOpen = status.size;
    }
    ~Source() { (void)platform::closeFile(fd); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    const std::string& name;
    int fd = -1;
    std::uint64_t sizeAtOpen = 0;
};

struct Destination {
    explicit Destination(const std::string& n) : name(n) {
        if (const int err = file.open(name); err != 0) {
            if (err == EPERM) throw Stop::error(5, "create destination '" + name + "' (a FIFO or socket)");
            stopOn(err, "create", "destination", name, true);
        }
    }
    void write(const std::uint8_t* data, std::size_t size) const {
        if (const int err = platform::writeFull(file.fd(), data, size); err != 0)
            stopOn(err, "write", "destination", name, true);
    }
    void commit() {
        if (const int err = file.commit(); err != 0) stopOn(err, "complete", "destination", name, true);
    }
    const std::string& name;
    platform::PendingFile file;
};

// The source from its current position to its end (whatever size it had at
// open) through the cipher into the destination, unit by unit; the partial
// last block gets zero filler. Returns the bytes read.
std::uint64_t streamUnits(const CipherContext& cipher, const ChainBlock& start, Direction direction, Source& source,
                          Destination& destination, console::Progress& progress, std::uint64_t progressTotal,
                          const RunSeams& seams) {
    const bool serial = start.cbc && direction == Direction::encryption;
    const PipelineShape shape = pipelineShapeFor(serial, 65536);
    std::uint64_t bytesRead = 0;
    std::uint64_t blocksWritten = 0;
    Block previous = start.value;  // the reader's: the cipher block before the next unit
    ChainBlock running = start;    // the serial transform's one chain
    progress.beginProgress(source.name + " -> " + destination.name, direction);

    PipelineStages stages;
    stages.read = [&](Unit& unit) {
        std::size_t got = 0;
        if (const int err = platform::readFull(source.fd, unit.data, unit.capacity, got); err != 0)
            stopOn(err, "read", "source", source.name);
        if (got == 0) return false;
        bytesRead += got;
        unit.bytes = (got + 7) / 8 * 8;
        std::memset(unit.data + got, 0, unit.bytes - got);
        unit.last = got < unit.capacity;
        unit.chainIn = previous;
        std::memcpy(previous.data(), unit.data + unit.bytes - 8, 8);
        return true;
    };
    stages.transform = [&](Unit& unit) {
        if (serial) return cipher.encrypt(unit.data, unit.bytes / 8, running);
        ChainBlock chain{unit.chainIn, start.cbc};
        cipher.transform(direction, unit.data, unit.bytes / 8, chain);
    };
    // One writer in order: writes into one file take its lock anyway.
    stages.write = [&](const Unit& unit) {
        destination.write(unit.data, unit.bytes);
        blocksWritten += unit.bytes / 8;
        if (progressTotal > 0) {
            const double figure = static_cast<double>(blocksWritten) / static_cast<double>(progressTotal) * 100.0;
            progress.showProgress(figure > 100.0 ? 100.0 : figure);
        }
        if (seams.afterUnit) seams.afterUnit(unit.index + 1);
    };
    runPipeline(shape, stages);
    return bytesRead;
}

}  // namespace

FileEnding encryptFile(const CipherContext& cipher, ChainBlock chain, const std::string& sourceName,
                       const std::string& destinationName, const RunSeams& seams) {
    Source source(sourceName);
    Destination destination(destinationName);
    std::uint8_t header[headerSize];
    std::memcpy(header, signature.data(), signature.size());
    header[signature.size()] = static_cast<std::uint8_t>(source.sizeAtOpen % 8);
    destination.write(header, headerSize);
    console::Progress progress;
    const std::uint64_t read = streamUnits(cipher, chain, Direction::encryption, source, destination, progress,
                                           (source.sizeAtOpen + 7) / 8, seams);
    // The remainder tells what was read, not what the size at open promised.
    if (const auto remainder = static_cast<std::uint8_t>(read % 8);
        remainder != header[signature.size()] && !destination.file.direct()) {
        if (const int err = platform::writeAt(destination.file.fd(), &remainder, 1, signature.size()); err != 0)
            stopOn(err, "write", "destination", destinationName, true);
    }
    destination.commit();
    progress.endProgress();
    return FileEnding::completed;
}

FileEnding decryptFile(const CipherContext& cipher, ChainBlock chain, const std::string& sourceName,
                       const std::string& destinationName, const RunSeams& seams) {
    Source source(sourceName);
    std::uint8_t header[headerSize];
    std::size_t got = 0;
    if (const int err = platform::readFull(source.fd, header, headerSize, got); err != 0)
        stopOn(err, "read", "source", sourceName);
    switch (checkContainerHeader(header, got, source.sizeAtOpen)) {
        case HeaderCheck::magicTooShort:
        case HeaderCheck::remainderMissing:
            throw Stop::error(100, "read header of source '" + sourceName + "' (file too short)");
        case HeaderCheck::wrongMagic:
        case HeaderCheck::neverWritten:
            console::writeLine(std::string("Not a correct") + std::string(signature) + "-File!");
            return FileEnding::notAContainer;
        case HeaderCheck::valid:
            break;
    }
    const std::uint8_t remainder = header[signature.size()];
    Destination destination(destinationName);
    console::Progress progress;
    const std::uint64_t read = streamUnits(cipher, chain, Direction::decryption, source, destination, progress,
                                           (source.sizeAtOpen - headerSize) / 8, seams);
    // The last block holds only `remainder` plain bytes; a device cannot be cut.
    const std::uint64_t written = (read + 7) / 8 * 8;
    if (remainder != 0 && written >= 8 && !destination.file.direct()) {
        if (const int err = platform::truncateAt(destination.file.fd(), written - (8 - remainder)); err != 0)
            stopOn(err, "truncate", "destination", destinationName, true);
    }
    destination.commit();
    progress.endProgress();
    return FileEnding::completed;
}

}  // namespace kavex
