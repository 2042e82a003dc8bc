#include "file/file_drivers.h"

#include <cerrno>
#include <cstring>

#include "console/output.h"
#include "console/progress.h"
#include "file/container.h"
#include "file/work_buffer.h"
#include "platform/platform.h"
#include "platform/stop.h"

namespace kavex {

namespace {

[[noreturn]] void stopOn(int err, std::string_view operation, const BoundFile& file, bool writing = false) {
    throw Stop::error(platform::dosErrorCode(err, file.name, writing),
                      std::string(operation) + " " + std::string(file.role) + " '" + file.name + "' (" +
                          platform::errorText(err) + ")");
}

// Opens the source and returns its size. Only a regular file has a size to
// stream: a directory or a FIFO is stopped before the destination exists.
std::uint64_t openSource(BoundFile& source) {
    if (const int err = platform::openForReading(source.name, source.fd); err != 0) stopOn(err, "open", source);
    platform::FileStatus status;
    if (const int err = platform::statusOf(source.fd, status); err != 0) stopOn(err, "examine", source);
    if (status.directory) stopOn(EISDIR, "open", source);
    if (!status.regular)
        throw Stop::error(5, "open source '" + source.name + "' (not a regular file)");
    return status.size;
}

void createDestination(BoundFile& destination) {
    if (const int err = platform::createTruncated(destination.name, destination.fd); err != 0)
        stopOn(err, "create", destination);
}

std::size_t readChunk(const BoundFile& source, std::uint8_t* buffer) {
    std::size_t got = 0;
    if (const int err = platform::readFull(source.fd, buffer, workBufferSize, got); err != 0)
        stopOn(err, "read", source);
    return got;
}

void writeBytes(BoundFile& destination, const std::uint8_t* data, std::size_t size) {
    if (const int err = platform::writeAll(destination.fd, data, size); err != 0)
        stopOn(err, "write", destination, true);
}

std::string subjectOf(const BoundFile& source, const BoundFile& destination) {
    return source.name + " -> " + destination.name;
}

// The chunk loop of both drivers. An interrupt is honoured once a chunk is
// written, so the destination always ends on a whole chunk.
void streamChunks(const CipherContext& cipher, ChainBlock& chain, Direction direction, BoundFile& source,
                  BoundFile& destination, console::Progress& progress, std::uint64_t progressTotal,
                  const RunSeams& seams) {
    WorkBuffer buffer;
    std::uint8_t* data = buffer.data();
    std::uint64_t blocksDone = 0;
    std::uint64_t chunks = 0;
    std::size_t got = 0;
    do {
        got = readChunk(source, data);
        const std::size_t blocks = (got + 7) / 8;
        // The filler of a partial last block is zero, not a previous chunk's bytes.
        std::memset(data + got, 0, blocks * 8 - got);
        cipher.transform(direction, data, blocks, chain);
        // The figure of the last multiple of 256 blocks the chunk reached.
        const std::uint64_t reached = (blocksDone + blocks) / 256 * 256;
        if (reached > blocksDone && progressTotal > 0)
            progress.showProgress(static_cast<double>(reached) / static_cast<double>(progressTotal) * 100.0);
        blocksDone += blocks;
        writeBytes(destination, data, blocks * 8);
        if (seams.afterUnit) seams.afterUnit(++chunks);
        if (platform::interruptRequested()) throw Stop::interrupt();
    } while (got == workBufferSize);
}

}  // namespace

BoundFile::~BoundFile() {
    if (fd >= 0) (void)platform::closeFile(fd);
}

FileEnding encryptFile(const CipherContext& cipher, ChainBlock chain, BoundFile& source, BoundFile& destination,
                       const RunSeams& seams) {
    const std::uint64_t size = openSource(source);
    createDestination(destination);
    std::uint8_t header[headerSize];
    std::memcpy(header, signature.data(), signature.size());
    header[signature.size()] = static_cast<std::uint8_t>(size % 8);
    writeBytes(destination, header, headerSize);
    console::Progress progress;
    progress.beginProgress(subjectOf(source, destination), Direction::encryption);
    streamChunks(cipher, chain, Direction::encryption, source, destination, progress, size / 8, seams);
    progress.endProgress();
    return FileEnding::completed;
}

FileEnding decryptFile(const CipherContext& cipher, ChainBlock chain, BoundFile& source, BoundFile& destination,
                       const RunSeams& seams) {
    const std::uint64_t size = openSource(source);
    std::uint8_t header[headerSize];
    std::size_t got = 0;
    if (const int err = platform::readFull(source.fd, header, headerSize, got); err != 0) stopOn(err, "read", source);
    switch (checkContainerHeader(header, got, size)) {
        case HeaderCheck::magicTooShort:
        case HeaderCheck::remainderMissing:
            throw Stop::error(100, "read header of source '" + source.name + "' (file too short)");
        case HeaderCheck::wrongMagic:
        case HeaderCheck::neverWritten:
            console::writeText("Not a correct");
            console::writeText(signature);
            console::writeText("-File!");
            return FileEnding::notAContainer;
        case HeaderCheck::valid:
            break;
    }
    const std::uint8_t remainder = header[signature.size()];
    createDestination(destination);
    console::Progress progress;
    progress.beginProgress(subjectOf(source, destination), Direction::decryption);
    streamChunks(cipher, chain, Direction::decryption, source, destination, progress, (size - headerSize) / 8,
                 seams);
    if (remainder != 0) {
        std::uint64_t written = 0;
        if (const int err = platform::currentPosition(destination.fd, written); err != 0)
            stopOn(err, "find position in", destination);
        if (const int err = platform::truncateAt(destination.fd, written - (8 - remainder)); err != 0)
            stopOn(err, "truncate", destination, true);
    }
    progress.endProgress();
    return FileEnding::completed;
}

void closeBoundFile(BoundFile& file) {
    if (file.fd < 0) return;
    const int fd = file.fd;
    file.fd = -1;
    if (const int err = platform::closeFile(fd); err != 0) stopOn(err, "close", file, true);
}

}  // namespace kavex
