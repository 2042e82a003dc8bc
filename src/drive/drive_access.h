// Drive geometry and sector access by drive letter. The first query opens
// the drive (configuration, exclusive open, boot sector) and keeps it open
// for the run; a drive that cannot be used answers 0 to every query and
// false to every transfer, and driveProblem says why.
#pragma once

#include <cstdint>
#include <string>

namespace kavex {

std::uint32_t getSectorSize(char letter);
std::uint64_t getDataSectors(char letter);
std::uint64_t getSizeInMB(char letter);
std::uint64_t getFirstDataSector(char letter);
std::uint64_t getTotalSectors(char letter);

// `count` whole sectors from sector `first` (counted from 0).
bool readSectors(char letter, std::uint64_t first, std::uint32_t count, std::uint8_t* buffer);
bool writeSectors(char letter, std::uint64_t first, std::uint32_t count, const std::uint8_t* buffer);
// Makes what was written reach the device.
bool flushDrive(char letter);

std::string driveProblem(char letter);
std::string drivePath(char letter);
int lastSectorError(char letter);  // errno of the last failed transfer

// Forgets the open drive, so that a test can open another.
void closeDrive();

}  // namespace kavex
