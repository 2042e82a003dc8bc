// Drive letters on Linux, resolved the way mtools does it: a line
// `drive x: file="/path"` in the file named by MTOOLSRC, else ~/.mtoolsrc,
// else /etc/mtools.conf.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavex {

struct DriveLine {
    enum class Status { found, noDriveLine, noFile, unsupportedOption, definedTwice } status = Status::noDriveLine;
    std::string file;    // with found
    std::uint64_t offset = 0;  // offset=: where the volume begins, in bytes
    int partition = 0;         // partition=: an MBR primary partition, 1-4; 0: none
    std::string option;  // with unsupportedOption: the first one
};

// Looks `letter` (either case) up in the text of a configuration file.
// `file=` names the image or device; `offset=` (bytes) and `partition=`
// (1-4, one of them) say where its FAT volume is, as mtools reads them. Any
// other drive option (geometry, flags) would make the sectors mean something
// else, and is refused by name.
DriveLine findDriveLine(std::string_view config, char letter);

// The configuration file that mtools would read.
std::string driveConfigPath();

}  // namespace kavex
