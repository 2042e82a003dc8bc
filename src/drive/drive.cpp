#include "drive/drive.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "drive/drive_config.h"
#include "drive/digest.h"
#include "platform/stop.h"

namespace kavex {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string resolve(char letter, std::string& path) {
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

}  // namespace

std::unique_ptr<Drive> Drive::open(const std::string& letter, std::string& problem,
                                   const platform::SectorServices& services) {
    if (letter.size() != 1 || upper(letter[0]) < 'A' || upper(letter[0]) > 'Z') {
        problem = "'" + letter + "' is not a drive letter";
        return nullptr;
    }
    std::unique_ptr<Drive> d(new Drive);
    d->letter_ = upper(letter[0]);
    d->services_ = services;
    if (problem = resolve(d->letter_, d->path_); !problem.empty()) return nullptr;
    if (platform::openDriveTarget(d->path_, d->target_, problem) != 0) return nullptr;
    std::vector<std::uint8_t> sector(512);
    if (const int err = services.readAt(d->target_.fd, sector.data(), sector.size(), 0); err != 0) {
        problem = "'" + d->path_ + "': the boot sector cannot be read (" + platform::errorText(err) + ")";
        return nullptr;
    }
    if (problem = readFatGeometry(sector.data(), sector.size(), d->target_.size, d->geometry_); !problem.empty()) {
        problem = "'" + d->path_ + "' holds no FAT volume: " + problem;
        return nullptr;
    }
    d->identity_ = {digest64(sector.data(), sector.size()), d->geometry_.totalSectors, d->geometry_.bytesPerSector};
    if (d->target_.blockDevice && d->geometry_.bytesPerSector < d->target_.logicalSectorSize) {
        problem = "'" + d->path_ + "' has sectors of " + std::to_string(d->target_.logicalSectorSize) +
                  " bytes, its FAT volume sectors of " + std::to_string(d->geometry_.bytesPerSector);
        return nullptr;
    }
    return d;
}

Drive::~Drive() {
    if (target_.fd >= 0) ::close(target_.fd);
    if (target_.backingFd >= 0) ::close(target_.backingFd);
}

std::string Drive::where() const { return std::string("drive ") + letter_ + " ('" + path_ + "')"; }

void Drive::readSectorsOrStop(std::uint64_t first, std::uint32_t count, std::uint8_t* buffer) const {
    if (const int err = readSectors(first, count, buffer); err != 0)
        throw Stop::error(161, "read sectors " + std::to_string(first) + "-" + std::to_string(first + count - 1) +
                                   " of " + where() + " (" + platform::errorText(err) + ")");
}

int Drive::readSectors(std::uint64_t first, std::uint32_t count, std::uint8_t* buffer) const {
    return services_.readAt(target_.fd, buffer, static_cast<std::size_t>(count) * geometry_.bytesPerSector,
                            first * geometry_.bytesPerSector);
}

int Drive::writeSectors(std::uint64_t first, std::uint32_t count, const std::uint8_t* buffer) const {
    return services_.writeAt(target_.fd, buffer, static_cast<std::size_t>(count) * geometry_.bytesPerSector,
                             first * geometry_.bytesPerSector);
}

int Drive::flush() const { return services_.flush(target_.fd); }

}  // namespace kavex
