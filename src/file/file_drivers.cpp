#include "file/file_drivers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/output.h"
#include "console/progress.h"
#include "file/container.h"
#include "file/file_run_shape.h"
#include "file/restored_sample.h"
#include "pipeline/pipeline.h"
#include "pipeline/writeback.h"
#include "platform/descriptor.h"
#include "platform/durable_file.h"
#include "platform/errors.h"
#include "platform/file_window.h"
#include "platform/files.h"
#include "platform/secret_memory.h"
#include "platform/stop.h"
#include "platform/terminal.h"

namespace kavex {

using platform::WorkBuffer;

namespace {

[[noreturn]] void stopOn(int err, std::string_view operation, std::string_view role, const std::string& name,
                         bool writing = false) {
    if (err == EINTR) throw Stop::interrupt();  // broken off by an interrupt
    throw Stop::error(platform::dosErrorCode(err, name, writing), std::string(operation) + " " + std::string(role) +
                                                                     " '" + name + "' (" + platform::errorText(err) +
                                                                     ")");
}

FileEnding notAContainer() {
    console::writeLine(std::string("Not a correct") + std::string(signature) + "-File!");
    return FileEnding::notAContainer;
}

// The source, opened, or standard input for the name "-"; a file opened
// here is closed when it goes. A regular file has a size; a pipe or device
// is read to its end.
struct Source {
    explicit Source(const std::string& n) : name(n) {
        if (name == "-") {
            fd = 0;
        } else {
            if (const int err = platform::openForReading(name, fd); err != 0) stopOn(err, "open", "source", name);
            owned.reset(fd);
        }
        platform::FileStatus status;
        if (const int err = platform::statusOf(fd, status); err != 0) stopOn(err, "examine", "source", name);
        // A directory is stopped before the destination exists.
        if (status.directory) stopOn(EISDIR, "open", "source", name);
        sizeKnown = status.regular;
        sizeAtOpen = status.regular ? status.size : 0;
        mode = status.regular ? status.mode : 0777;
    }
    const std::string& name;
    int fd = -1;
    platform::Descriptor owned;  // a file opened here (not standard input)
    bool sizeKnown = false;
    std::uint64_t sizeAtOpen = 0;
    unsigned mode = 0777;  // a regular file's permission bits
};

// A file that appears whole when committed, or a stream (the program's
// standard output as it was started) that is written as the run goes.
// A file destination takes its units through file windows where it can.
struct Destination {
    Destination(const std::string& n, int stream, const RunSeams& seams) : name(n), stream_(stream) {
        if (stream_ >= 0) return;
        platform::PendingFile::Seams way;
        way.unnamed = !seams.temporaryWithoutModes;
        way.storage = seams.storage;
        if (const int err = file.open(name, way); err != 0) {
            if (err == ESPIPE) throw Stop::error(5, "create destination '" + name + "' (a FIFO or socket)");
            stopOn(err, "create", "destination", name, true);
        }
        // A temporary others may write (a file system without modes) could be
        // cut short under a mapping, which would end the run by SIGBUS.
        if (seams.temporaryWithoutModes) (void)platform::setFileMode(file.fd(), 0666);
        reachable_ = !file.direct() && !file.unreachable();
        if (!file.direct() && platform::writebackStepsPay(file.fd()))
            writeback_.emplace(1, WritebackSteps::fileStepBytes,
                               [this](std::uint64_t first, std::uint64_t count) {
                                   platform::startWriteback(fd(), first, count);
                               });
        // Measured: many writers through windows beat one writer on tmpfs,
        // and are slower than it on ext4 (the more so the more processors).
        takesWindows = seams.fileWindows && !file.direct() && !reachable_ &&
                       (seams.windowsOnAnyFileSystem || platform::inMemoryFileSystem(file.fd())) &&
                       platform::takesFileWindows(file.fd());
    }
    int fd() const { return stream_ >= 0 ? stream_ : file.fd(); }
    // Whether bytes already written can be written again (a header filled in).
    bool seekable() const { return stream_ < 0 && !file.direct(); }
    void write(const std::uint8_t* data, std::size_t size) {
        guard();
        if (const int err = platform::writeFull(fd(), data, size); err != 0)
            stopOn(err, "write", "destination", name, true);
        writtenBack(size);
    }
    // Where it pays, what is written goes on to storage in steps as the run
    // goes, so that the flush at the commit finds little left to write.
    void writtenBack(std::size_t size) {
        if (writeback_) writeback_->written(written_, size);
        written_ += size;
    }
    // A temporary that others could reach, written in order, must end where
    // the writes have got to: one cut short meanwhile is not completed.
    void guard() const {
        std::uint64_t at = 0;
        platform::FileStatus status;
        if (reachable_ && platform::currentPosition(fd(), at) == 0 && platform::statusOf(fd(), status) == 0 &&
            status.size != at)
            changed();
    }
    // `size`: what the file must hold, which another process that could
    // reach the temporary may have changed.
    void commit(std::uint64_t size) {
        if (stream_ >= 0) return;
        platform::FileStatus status;
        if (!file.direct() && platform::statusOf(file.fd(), status) == 0 && status.size != size) changed();
        if (writeback_) writeback_->finish();  // its descriptor closes now
        if (const int err = file.commit(); err == EEXIST)
            throw Stop::error(80, "complete destination '" + name +
                                      "' (something else took its name meanwhile; nothing was written through it)");
        else if (err != 0)
            stopOn(err, "complete", "destination", name, true);
    }
    const std::string& name;
    platform::PendingFile file;
    bool takesWindows = false;

private:
    [[noreturn]] void changed() const {
        throw Stop::error(5, "complete destination '" + name + "' (its temporary was changed by another process)");
    }
    int stream_;
    bool reachable_ = false;
    std::uint64_t written_ = 0;  // in order, from the start of the file
    std::optional<WritebackSteps> writeback_;  // where starting the writeback as the run goes pays
};

// The destination committed, then what the run has left to say: one
// verdict. The console must take that before the commit: what waits for it
// goes first, and a console with no reader left stops the run while an old
// file still stands. Once committed the run has done its work, and a
// console that fails after that (its reader gone meanwhile) or an interrupt
// no longer makes it a failure: the exit code says what the file is.
void commitThenSay(Destination& destination, std::uint64_t size, const RunSeams& seams,
                   const std::function<void()>& say) {
    console::flushOutput();
    if (const int err = platform::readerGone(1); err != 0)
        throw Stop::error(platform::dosErrorCode(err, {}, true),
                          "write standard output (" + platform::errorText(err) + ")");
    destination.commit(size);
    if (seams.committed) seams.committed();
    try {
        say();
        console::flushOutput();
    } catch (const Stop&) {
        // Nowhere left to say it, and nothing left to undo.
    }
}

// Where the cipher text of an encryption goes while it is written: the
// destination, or, for a stream that needs the header's remainder before
// the size of a pipe source is known, an unnamed temporary file (cipher
// text only) copied to the stream at the end.
struct CipherSink {
    CipherSink(Destination& d, bool bufferFirst, const RunSeams& seams)
        : destination(d), bound(seams.streamHoldBytes) {
        if (!bufferFirst) return;
        folder = platform::temporaryFolder();
        role = "temporary file for '" + d.name + "' in";
        int fd = -1;
        if (const int err = platform::openUnnamedTemporary(folder, fd); err != 0)
            stopOn(err, "create", role, folder, true);
        temporary.reset(fd);
    }
    int fd() const { return temporary.valid() ? temporary.get() : destination.fd(); }
    bool seekable() const { return temporary.valid() || destination.seekable(); }
    void write(const std::uint8_t* data, std::size_t size) {
        if (!temporary.valid()) destination.guard();
        if (temporary.valid() && size > bound - std::min(bound, written)) overBound();
        if (const int err = platform::writeFull(fd(), data, size); err != 0) {
            if (temporary.valid()) stopOn(err, "write", role, folder, true);
            stopOn(err, "write", "destination", destination.name, true);
        }
        if (!temporary.valid()) destination.writtenBack(size);
        written += size;
    }
    // The temporary's whole content into the stream.
    void drain() const {
        if (!temporary.valid()) return;
        WorkBuffer buffer(std::size_t{1} << 20);
        for (std::uint64_t at = 0; at < written; at += buffer.size()) {
            const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), written - at));
            if (const int err = platform::readAt(temporary.get(), buffer.data(), size, at); err != 0)
                stopOn(err, "read", role, folder);
            destination.write(buffer.data(), size);
        }
    }
    // Past the bound the source is taken as endless; the temporary goes
    // with the sink.
    [[noreturn]] void overBound() const {
        const bool gib = bound % (std::uint64_t{1} << 30) == 0;
        const std::string most = gib ? std::to_string(bound >> 30) + " GiB" : std::to_string(bound) + " bytes";
        throw Stop::error(101, "write " + role + " '" + folder + "' (it holds at most " + most +
                                   " before the input ends; give the source or the destination as a file)");
    }
    Destination& destination;
    const std::uint64_t bound;
    std::string folder;
    std::string role;
    platform::Descriptor temporary;
    std::uint64_t written = 0;
};

// A destination file that the workers write themselves, each unit at `base`
// plus its offset in the source: one writer thread filling the page cache
// alone is what holds a run on many processors to the speed of a copy. The
// reader grows the file to take each unit before it hands the unit on (so a
// source that grows or shrinks meanwhile is still exact). Each worker maps
// the file in windows of its own (windowBytesEach each) as it reaches
// them, makes its unit's pages present, transforms the unit from the buffer
// straight into them and lets the pages go (they stay in the file).
// Own windows, because the pages of one page table (2 MiB of addresses)
// share a lock: workers on neighbouring units of one shared mapping wait
// for each other's page faults (measured on tmpfs, 256 MB by eight threads:
// 89/97 ms min/median through one mapping, 72/83 through one each).
// Few maps and unmaps: each one stalls every thread's page work.
// The windows are a way to be fast, never a reason to fail: a window that
// cannot be mapped (an address-space limit), or a range whose pages cannot
// be had, takes its unit by a positioned write instead, which also tells a
// full file system (ENOSPC) from a failing one (EIO).
class DestinationWindows {
public:
    DestinationWindows(int fd, std::uint64_t base, const RunSeams& seams, const std::string& name)
        : fd_(fd),
          base_(base),
          windowSize_(seams.windowBytes != 0 ? seams.windowBytes : windowBytesEach),
          name_(name),
          seams_(seams) {}

    // Before the run: a window at a time for each worker.
    void forWorkers(unsigned workers) { held_.resize(workers); }

    void grow(const Unit& unit) const {
        if (const int err = platform::resizeFile(fd_, base_ + unit.first + unit.bytes); err != 0)
            stopOn(err, "write", "destination", name_, true);
    }

    // `into(out)` writes the unit's output at `out`: straight into the file,
    // or, for a unit across two windows (one in a window's worth), into its own
    // buffer, which is then copied in.
    template <class Into>
    void place(const Unit& unit, Into into) {
        Held& held = held_.at(unit.worker);
        const std::uint64_t begin = base_ + unit.first, end = begin + unit.bytes;
        const std::uint64_t last = (end - 1) / windowSize_;
        if (begin / windowSize_ == last) {
            if (const platform::FileWindow* window = prepared(held, last, begin, unit.bytes)) {
                into(window->at(begin));
                window->release(begin, unit.bytes);
                return;
            }
            into(unit.data);
            writeInPlace(unit.data, unit.bytes, begin);
            return;
        }
        into(unit.data);
        for (std::uint64_t w = begin / windowSize_; w <= last; ++w) {
            const std::uint64_t from = std::max(begin, w * windowSize_), to = std::min(end, (w + 1) * windowSize_);
            const auto size = static_cast<std::size_t>(to - from);
            if (const platform::FileWindow* window = prepared(held, w, from, size)) {
                std::memcpy(window->at(from), unit.data + (from - begin), size);
                window->release(from, size);
            } else {
                writeInPlace(unit.data + (from - begin), size, from);
            }
        }
    }

private:
    // A worker's window: the one it maps now (nullptr where it could not
    // be mapped: its units are written in place).
    struct Held {
        std::uint64_t index = ~std::uint64_t{0};
        std::unique_ptr<platform::FileWindow> window;
    };

    // Window w of a worker, with the pages of a range in it present, or
    // nullptr where it was not mapped or the pages cannot be had.
    const platform::FileWindow* prepared(Held& held, std::uint64_t w, std::uint64_t offset, std::size_t size) const {
        if (held.index != w) {
            held.window.reset();
            held.index = w;
            auto window = std::make_unique<platform::FileWindow>();
            if (window->open(fd_, w * windowSize_, windowSize_) == 0) held.window = std::move(window);
        }
        if (held.window == nullptr || seams_.windowPagesRefused) return nullptr;
        return held.window->prepare(offset, size) == 0 ? held.window.get() : nullptr;
    }

    void writeInPlace(const std::uint8_t* data, std::size_t size, std::uint64_t offset) const {
        const int err = seams_.positionedWriteError != 0 ? seams_.positionedWriteError
                                                          : platform::writeAt(fd_, data, size, offset);
        if (err != 0) stopOn(err, "write", "destination", name_, true);
    }

    const int fd_;
    const std::uint64_t base_;
    const std::uint64_t windowSize_;
    const std::string& name_;
    const RunSeams& seams_;
    std::vector<Held> held_;  // one for each worker, each its own
};

// Where the units go: through `write`, in order, from the writer thread, or
// into the destination's windows by the workers.
struct UnitOutput {
    std::function<void(const std::uint8_t*, std::size_t)> write;
    DestinationWindows* windows = nullptr;
};

// The source from its current position to its end (whatever size it had at
// open) through the cipher into the destination, unit by unit; the partial
// last block gets zero filler. Returns the bytes read.
std::uint64_t streamUnits(const CipherContext& cipher, const ChainBlock& start, Direction direction, Source& source,
                          const UnitOutput& output, const std::string& destinationName, console::Progress& progress,
                          std::uint64_t progressTotal, const RunSeams& seams, RestoredSample* sample = nullptr) {
    const bool serial = start.cbc && direction == Direction::encryption;
    const PipelineShape planned = fileRunShape(cipher, serial, output.windows != nullptr, seams);
    PipelineShape shape = source.sizeKnown ? fittedShape(planned, progressTotal * 8, fileUnitMultiple) : planned;
    if (output.windows != nullptr) output.windows->forWorkers(shape.threads ? shape.workers : 1);
    std::uint64_t bytesRead = 0;
    std::uint64_t blocksWritten = 0;
    // The reader's: the last block of the unit before the next, which is
    // that unit's chain value where the cipher text is the source (a
    // decryption); an encryption's chain runs in its serial transform.
    Block previous = start.value;
    ChainBlock running = start;    // the serial transform's one chain
    progress.beginProgress(source.name, destinationName, direction, progressTotal * 8);

    PipelineStages stages;
    // A read that waits (a pipe, a hung file) is broken off when the run
    // stops.
    const auto readFailed = [&](int err) {
        if (err == EINTR) throw Stop::interrupt();
        stopOn(err, "read", "source", source.name);
    };
    // A file opened here is read at positions, by several threads at once
    // where the workers write the destination themselves: one thread's
    // reads would hold the run there, the more so from a file written just
    // before (its first read moves every page to the kernel's active list,
    // at half the speed of a later read). A hook between reads wants them
    // one after the other.
    std::uint64_t origin = 0;
    if (source.owned.valid() && source.sizeKnown && !seams.afterRead &&
        platform::currentPosition(source.fd, origin) == 0) {
        stages.fetch = [&](Unit& unit) {
            std::size_t got = 0;
            const std::uint64_t at = origin + unit.index * unit.capacity;
            if (const int err = platform::readFullAt(source.fd, unit.data, unit.capacity, at, got); err != 0)
                readFailed(err);
            unit.bytes = got;
        };
        if (output.windows != nullptr) shape.fetchers = 2;
    }
    if (seams.tookPath) seams.tookPath({planned, shape, output.windows != nullptr});
    stages.read = [&](Unit& unit) {
        std::size_t got = unit.bytes;  // what the fetch got
        if (!stages.fetch) {
            if (const int err = platform::readFull(source.fd, unit.data, unit.capacity, got, unit.stopping); err != 0)
                readFailed(err);
        }
        if (got == 0) return false;
        unit.first = bytesRead;
        bytesRead += got;
        unit.given = got;
        unit.bytes = (got + 7) / 8 * 8;
        std::memset(unit.data + got, 0, unit.bytes - got);
        unit.last = got < unit.capacity;
        unit.chainIn = previous;
        std::memcpy(previous.data(), unit.data + unit.bytes - 8, 8);
        if (output.windows != nullptr) output.windows->grow(unit);
        if (seams.afterRead) seams.afterRead(unit.index + 1);
        return true;
    };
    stages.transform = [&](Unit& unit) {
        // The unit's output at `out`: its own buffer, or the destination's pages.
        const auto into = [&](std::uint8_t* out) {
            if (serial) return cipher.transform(Direction::encryption, unit.data, out, unit.bytes / 8, running);
            ChainBlock chain{unit.chainIn, start.cbc};
            if (sample != nullptr) sample->takeCipher(unit.first, unit.data, unit.bytes);
            cipher.transform(direction, unit.data, out, unit.bytes / 8, chain);
            if (sample != nullptr) sample->take(unit.first, out, unit.bytes);
        };
        if (output.windows != nullptr) output.windows->place(unit, into);
        else into(unit.data);
    };
    // One writer in order: writes into one file take its lock anyway.
    // A container cut inside a block ends in this unit and is refused: none
    // of it goes out, nor the block held back before it (a stream would
    // carry it before the refusal).
    const auto cut = [&](const Unit& unit) { return direction == Direction::decryption && unit.given % 8 != 0; };
    stages.write = [&](const Unit& unit) {
        if (output.windows == nullptr && !cut(unit)) output.write(unit.data, unit.bytes);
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
                       const std::string& destinationName, const RunSeams& seams, int destinationStream) {
    Source source(sourceName);
    Destination destination(destinationName, destinationStream, seams);
    // The header's remainder comes first: a destination that cannot be
    // written twice gets it from the source's size, or, from a pipe, only
    // once the cipher text has been held in a temporary file.
    CipherSink sink(destination, !destination.seekable() && !source.sizeKnown, seams);
    std::uint8_t header[headerSize];
    std::memcpy(header, signature.data(), signature.size());
    header[signature.size()] = static_cast<std::uint8_t>(source.sizeAtOpen % 8);
    sink.write(header, headerSize);
    console::Progress progress;
    UnitOutput output;
    DestinationWindows windows(destination.fd(), headerSize, seams, destinationName);
    if (!sink.temporary.valid() && destination.takesWindows && windowsPay(chain.cbc, seams)) {
        output.windows = &windows;
    } else {
        output.write = [&](const std::uint8_t* data, std::size_t size) { sink.write(data, size); };
    }
    const std::uint64_t read = streamUnits(cipher, chain, Direction::encryption, source, output, destinationName,
                                           progress, (source.sizeAtOpen + 7) / 8, seams);
    // The remainder tells what was read, not what the size at open promised.
    if (const auto remainder = static_cast<std::uint8_t>(read % 8); remainder != header[signature.size()]) {
        if (!sink.seekable())
            throw Stop::error(5, "read source '" + sourceName +
                                     "' (its size changed while it was read, after the header was written)");
        if (const int err = platform::writeAt(sink.fd(), &remainder, 1, signature.size()); err != 0)
            stopOn(err, "write", "destination", destinationName, true);
    }
    sink.drain();
    commitThenSay(destination, headerSize + (read + 7) / 8 * 8, seams, [&] { progress.endProgress(); });
    return FileEnding::completed;
}

namespace {

// What the restored data suggests, where it looks wrong; the wording is
// for the mode the run used.
void sayVerdict(RestoredVerdict verdict, const ChainBlock& chain) {
    switch (verdict) {
        case RestoredVerdict::fine: return;
        case RestoredVerdict::keyWrong:
            console::writeLine("Note: the restored data looks like random bytes. If it held anything else,");
            // A start value other than zero garbles little, but of data that
            // is noise past its header it garbles all there is to tell by.
            console::writeLine(chain.cbc && chain.value != Block{} ? "the key or the start value looks wrong."
                                                                   : "the key looks wrong.");
            return;
        case RestoredVerdict::cbcMissing:
            console::writeLine("Note: the restored data looks wrong: this container looks like it was written "
                               "with -cbc.");
            return;
        case RestoredVerdict::cbcExtra:
            console::writeLine("Note: the restored data looks wrong: this container looks like it was written "
                               "without -cbc.");
            return;
        case RestoredVerdict::startValueWrong:
            console::writeLine("Note: the first 8 restored bytes look wrong and the rest right: the start value "
                               "looks wrong.");
            return;
    }
}

// Whether the file that stands under the destination's name gives way to
// data that looks wrong: on a terminal that carries no data, the answer.
bool answeredReplace(const std::string& sourceName, const std::string& destinationName) {
    if (sourceName == "-" || !platform::isTerminal(0)) return false;
    console::writeLine("Replace '" + destinationName + "' with it? Type \"Yes\" or something else if not.");
    console::writeText("Your answer: ");
    return console::readLine() == "Yes";
}

// The container's header from the source: its remainder byte, or nothing
// where the source is no container. A pipe's length is known only at its
// end: its blocks are checked then.
std::optional<std::uint8_t> readContainerHeader(const Source& source, const std::string& sourceName) {
    std::uint8_t header[headerSize];
    std::size_t got = 0;
    const int err = platform::readFull(source.fd, header, headerSize, got);
    if (err == EINTR) throw Stop::interrupt();
    if (err != 0) stopOn(err, "read", "source", sourceName);
    switch (checkContainerHeader(header, got, source.sizeKnown ? source.sizeAtOpen : headerSize + 8)) {
        case HeaderCheck::magicTooShort:
        case HeaderCheck::remainderMissing:
            throw Stop::error(100, "read header of source '" + sourceName + "' (file too short)");
        case HeaderCheck::wrongMagic:
        case HeaderCheck::neverWritten: return std::nullopt;
        case HeaderCheck::valid: break;
    }
    return header[signature.size()];
}

}  // namespace

FileEnding decryptFile(const CipherContext& cipher, ChainBlock chain, const std::string& sourceName,
                       const std::string& destinationName, const RunSeams& seams, int destinationStream,
                       bool replaceAnyway) {
    Source source(sourceName);
    const std::optional<std::uint8_t> header = readContainerHeader(source, sourceName);
    if (!header) return notAContainer();
    const std::uint8_t remainder = *header;
    Destination destination(destinationName, destinationStream, seams);
    destination.file.limitGroupAndOthers(source.mode);
    console::Progress progress;
    // The last block holds only `remainder` plain bytes: written through
    // windows, the file is cut at the end; written in order, each unit's last
    // block is held back until the next unit shows it was not the last.
    Block held{};
    bool holding = false;
    UnitOutput output;
    DestinationWindows windows(destination.fd(), 0, seams, destinationName);
    const bool windowed = destination.takesWindows && windowsPay(false, seams);
    if (windowed) {
        output.windows = &windows;
    } else {
        output.write = [&](const std::uint8_t* data, std::size_t size) {
            if (holding) destination.write(held.data(), 8);
            destination.write(data, size - 8);
            std::memcpy(held.data(), data + size - 8, 8);
            holding = true;
        };
    }
    RestoredSample sample;
    const std::uint64_t read = streamUnits(cipher, chain, Direction::decryption, source, output, destinationName,
                                           progress,
                                           source.sizeAtOpen > headerSize ? (source.sizeAtOpen - headerSize) / 8 : 0,
                                           seams, &sample);
    // Cut inside a block: the verdict a file of that size gets up front.
    if (read % 8 != 0 || (remainder != 0 && read == 0)) {
        console::endOpenLine();
        return notAContainer();
    }
    if (holding) destination.write(held.data(), remainder == 0 ? 8 : remainder);
    if (windowed && read > 0 && remainder != 0)
        if (const int err = platform::resizeFile(destination.fd(), read - 8 + remainder); err != 0)
            stopOn(err, "write", "destination", destinationName, true);
    const std::uint64_t restored = read == 0 ? 0 : remainder == 0 ? read : read - 8 + remainder;
    // Nothing in a container tells a wrong key; what it restores does, and
    // it is judged before the file it would replace is gone.
    const RestoredVerdict verdict = sample.judge(restored, chain);
    platform::FileStatus standing;
    if (verdict != RestoredVerdict::fine && destinationStream < 0 && !replaceAnyway &&
        platform::statusOfName(destinationName, standing) == 0) {
        progress.endProgress();
        sayVerdict(verdict, chain);
        if (!answeredReplace(sourceName, destinationName)) {
            console::writeLine("'" + destinationName + "' is kept as it was; the restored data was not written "
                               "(-force writes it).");
            return FileEnding::kept;
        }
        commitThenSay(destination, restored, seams, [] {});
        return FileEnding::completed;
    }
    commitThenSay(destination, restored, seams, [&] {
        progress.endProgress();
        sayVerdict(verdict, chain);
    });
    return FileEnding::completed;
}

}  // namespace kavex
