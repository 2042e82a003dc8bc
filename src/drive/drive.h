// A drive: the image or block device that a drive letter names, opened once
// (configuration, exclusive open, boot sector) and then asked for its
// geometry and for runs of sectors by absolute number. Its owner closes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drive/boot_sector.h"
#include "platform/drive_target.h"
#include "platform/storage.h"

namespace kavex {

// What names a drive's record: its volume, not the name or device number it
// has today, so that a copied image, a renumbered device or the image seen
// through a loop device all find the record of their run.
struct DriveIdentity {
    std::uint64_t sectorZeroDigest = 0;
    std::uint64_t totalSectors = 0;
    std::uint32_t sectorSize = 0;
};

class Drive {
public:
    // The drive `letter` (one character, either case) names, or nullptr with
    // `problem` saying why it cannot be used. `services` move its sectors;
    // `files` write the files kept beside it (its record).
    static std::unique_ptr<Drive> open(const std::string& letter, std::string& problem,
                                       const platform::SectorServices& services = platform::systemSectorServices,
                                       const platform::StorageOps& files = platform::systemStorage);
    ~Drive();
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;

    char letter() const { return letter_; }
    const DriveIdentity& identity() const { return identity_; }
    const std::string& path() const { return path_; }
    std::uint32_t getSectorSize() const { return geometry_.bytesPerSector; }
    std::uint64_t getDataSectors() const { return geometry_.dataSectors; }
    std::uint64_t getFirstDataSector() const { return geometry_.firstDataSector; }
    // Sector 0 to the last sector of the last whole cluster.
    std::uint64_t getTotalSectors() const { return geometry_.totalSectors; }
    std::uint64_t getSizeInMB() const { return sizeInMB(geometry_.dataSectors, geometry_.bytesPerSector); }
    const FatGeometry& geometry() const { return geometry_; }
    // The seal of a run in progress on sector 0, as the drive was opened.
    const std::optional<DriveSeal>& seal() const { return seal_; }
    // The first 512 bytes of sector 0 as they were before any run sealed
    // it, and whether all of them are known (under a seal whose cover was
    // not one value, bytes sealAt.. are only in the run's record).
    const std::uint8_t* originalBoot() const { return boot_.data(); }
    bool originalBootKnown() const { return bootKnown_; }

    // `count` whole sectors from sector `first` (counted from 0); 0 or an errno.
    int readSectors(std::uint64_t first, std::uint32_t count, std::uint8_t* buffer) const;
    int writeSectors(std::uint64_t first, std::uint32_t count, const std::uint8_t* buffer) const;
    // Starts writing sectors written so far to storage, without waiting:
    // the flush that makes them durable then finds them on their way.
    void startWriteback(std::uint64_t first, std::uint64_t count) const;
    // Whether starting it as a run goes pays on the drive's file system.
    bool writebackStepsPay() const { return stepsPay_; }
    // The same read; a failure is the runtime stop 161 naming the sectors.
    void readSectorsOrStop(std::uint64_t first, std::uint32_t count, std::uint8_t* buffer) const;
    // What the drive's file or device is, whatever it is named: an image's
    // file (seen through a loop device too) by device and inode, a block
    // device by its number (device 0).
    std::uint64_t targetDevice() const { return target_.loop ? target_.backingDevice : target_.device; }
    std::uint64_t targetInode() const { return target_.loop ? target_.backingInode : target_.inode; }
    // Where the volume begins on its target, in bytes.
    std::uint64_t base() const { return base_; }
    // "drive X ('path')", for messages.
    std::string where() const;
    // When the image (a loop device's backing file too) was last modified;
    // 0 for a block device.
    std::uint64_t modificationStamp() const {
        return platform::modificationStamp(target_.loop ? target_.backingFd.get() : target_.fd.get());
    }
    // Makes what was written reach the device; 0 or an errno.
    int flush() const;
    const platform::StorageOps& files() const { return *files_; }

private:
    Drive() = default;
    char letter_ = 0;
    std::string path_;
    platform::DriveTarget target_;
    std::uint64_t base_ = 0;  // where the volume begins on the target, in bytes
    FatGeometry geometry_;
    std::optional<DriveSeal> seal_;
    std::vector<std::uint8_t> boot_;
    bool bootKnown_ = true;
    DriveIdentity identity_;
    platform::SectorServices services_{};
    const platform::StorageOps* files_ = &platform::systemStorage;
    bool stepsPay_ = false;  // whether starting the writeback as a run goes pays there
};

}  // namespace kavex
