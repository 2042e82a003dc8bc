#include "drive/drive.h"


#include <fstream>
#include <sstream>
#include <vector>

#include "drive/digest.h"
#include "drive/drive_config.h"
#include "platform/drive_target.h"
#include "platform/errors.h"
#include "platform/file_window.h"
#include "platform/stop.h"
#include "platform/storage.h"

namespace kavex {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Expects an upper-case letter, as the message turns it back to lower case by arithmetic. `found`
// is assigned on success alone; otherwise the returned text says what is wrong.
std::string resolve(char letter, DriveLine& found) {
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
            return named + " has the option '" + line.option +
                   "'; only file= and one of offset= and partition= (1-4) can be honoured";
        case DriveLine::Status::found: break;
    }
    found = line;
    return {};
}

}  // namespace

namespace {

// Where the drive line puts the volume on a target of `size` bytes: its
// first byte and its length (`table`, the target's first sector, for a
// partition). What is wrong with the line, or "".
std::string placeVolume(const DriveLine& line, const std::uint8_t* table, const std::string& path,
                        std::uint64_t size, std::uint64_t& base, std::uint64_t& volumeBytes) {
    // With neither partition= nor offset=, both outputs keep the caller's values, which stand for
    // the whole target. findDriveLine lets just one of the two be nonzero.
    if (line.partition != 0) {
        PartitionEntry entries[4];
        // Only binds the reference; the entry has its values once readPartitionTable below has
        // filled the array. The index relies on findDriveLine accepting no partition number but 1
        // to 4.
        const PartitionEntry& e = entries[line.partition - 1];
        const std::string which = "partition " + std::to_string(line.partition) + " of '" + path + "'";
        if (!readPartitionTable(table, entries)) return "'" + path + "' holds no partition table";
        if (e.type == 0 || e.size == 0) return which + " is empty";
        // Start and size are 32-bit counts times 512, so their 64-bit sum cannot wrap.
        if (e.start + e.size > size) return which + " lies beyond its end";
        base = e.start;
        volumeBytes = e.size;
    } else if (line.offset != 0) {
        // An offset equal to the size is refused too, since it would leave a volume of 0 bytes.
        if (line.offset >= size)
            return "offset=" + std::to_string(line.offset) + " lies beyond the end of '" + path + "'";
        // The record settles a sector torn by a power cut piece by piece of
        // 512 bytes from the volume's start, which must be the device's.
        if (line.offset % 512 != 0)
            return "offset=" + std::to_string(line.offset) + " of '" + path +
                   "' is not a multiple of 512 bytes, where a device's sectors begin";
        base = line.offset;
        volumeBytes = size - line.offset;
    }
    return {};
}

}  // namespace

std::unique_ptr<Drive> Drive::open(const std::string& letter, std::string& problem,
                                   const platform::SectorServices& services, const platform::StorageOps& files) {
    if (letter.size() != 1 || upper(letter[0]) < 'A' || upper(letter[0]) > 'Z') {
        problem = "'" + letter + "' is not a drive letter";
        return nullptr;
    }
    std::unique_ptr<Drive> d(new Drive);
    d->letter_ = upper(letter[0]);
    d->services_ = services;
    d->files_ = &files;
    DriveLine line;
    if (problem = resolve(d->letter_, line); !problem.empty()) return nullptr;
    d->path_ = line.file;
    if (platform::openDriveTarget(d->path_, d->target_, problem) != 0) return nullptr;
    d->stepsPay_ = platform::writebackStepsPay(d->target_.fd.get());
    std::vector<std::uint8_t> sector(512);
    const auto readAt = [&](std::uint64_t at, const char* what) {
        if (const int err = services.readAt(d->target_.fd.get(), sector.data(), sector.size(), at); err != 0) {
            problem = "'" + d->path_ + "': " + what + " cannot be read (" + platform::errorText(err) + ")";
            return false;
        }
        return true;
    };
    // Where the volume lies: the whole target, or from offset=, or the
    // partition the table names.
    std::uint64_t volumeBytes = d->target_.size;
    if (line.partition != 0 && !readAt(0, "the partition table")) return nullptr;
    if (problem = placeVolume(line, sector.data(), d->path_, d->target_.size, d->base_, volumeBytes); !problem.empty())
        return nullptr;
    if (!readAt(d->base_, "the boot sector")) return nullptr;
    // A sealed volume: the geometry and the identity are those of sector 0
    // as it was before the run.
    std::uint64_t bootDigest = digest64(sector.data(), sector.size());
    DriveSeal seal;
    std::vector<std::uint8_t> original(512);
    if (readSeal(sector.data(), seal, original.data())) {
        bootDigest = seal.originalDigest;
        d->bootKnown_ = seal.coverFilled && digest64(original.data(), original.size()) == bootDigest;
        d->seal_ = seal;
        sector = original;
    }
    d->boot_ = sector;
    if (problem = readFatGeometry(sector.data(), sector.size(), volumeBytes, d->geometry_); !problem.empty()) {
        const std::string hint = d->base_ == 0 ? partitionHint(sector.data(), d->target_.size) : std::string();
        problem = hint.empty() ? "'" + d->path_ + "' holds no FAT volume: " + problem
                               : "'" + d->path_ + "' holds a partition table, not a FAT volume; add to its drive line " +
                                     hint;
        return nullptr;
    }
    d->identity_ = {bootDigest, d->geometry_.totalSectors, d->geometry_.bytesPerSector};
    if (d->target_.blockDevice && d->geometry_.bytesPerSector < d->target_.logicalSectorSize) {
        problem = "'" + d->path_ + "' has sectors of " + std::to_string(d->target_.logicalSectorSize) +
                  " bytes, its FAT volume sectors of " + std::to_string(d->geometry_.bytesPerSector);
        return nullptr;
    }
    return d;
}

Drive::~Drive() { platform::releaseRunLock(target_); }

std::string Drive::where() const { return std::string("drive ") + letter_ + " ('" + path_ + "')"; }

// `count` must be at least 1 for the message to make sense: first 100 and count 8 are reported as
// sectors 100-107.
void Drive::readSectorsOrStop(std::uint64_t first, std::uint32_t count, std::uint8_t* buffer) const {
    if (const int err = readSectors(first, count, buffer); err != 0)
        throw Stop::error(platform::deviceErrorCode(err, false),
                          "read sectors " + std::to_string(first) + "-" + std::to_string(first + count - 1) + " of " +
                              where() + " (" + platform::errorText(err) + ")");
}

// The count is widened before multiplying, as 1048576 sectors of 4096 bytes would already wrap to
// 0 in 32 bits. With a base of 1048576 and 512-byte sectors, sector 10 is at byte 1053696. Callers
// keep the range within getTotalSectors().
int Drive::readSectors(std::uint64_t first, std::uint32_t count, std::uint8_t* buffer) const {
    return services_.readAt(target_.fd.get(), buffer, static_cast<std::size_t>(count) * geometry_.bytesPerSector,
                            base_ + first * geometry_.bytesPerSector);
}

// Goes to the platform directly rather than through services_, so services substituted in open()
// do not see it. It reports no result; flush() is still needed.
void Drive::startWriteback(std::uint64_t first, std::uint64_t count) const {
    platform::startWriteback(target_.fd.get(), base_ + first * geometry_.bytesPerSector,
                             count * geometry_.bytesPerSector);
}

int Drive::writeSectors(std::uint64_t first, std::uint32_t count, const std::uint8_t* buffer) const {
    return services_.writeAt(target_.fd.get(), buffer, static_cast<std::size_t>(count) * geometry_.bytesPerSector,
                             base_ + first * geometry_.bytesPerSector);
}

// Acts on the target's descriptor, so it is not limited to one run of sectors.
int Drive::flush() const { return services_.flush(target_.fd.get()); }

}  // namespace kavex
