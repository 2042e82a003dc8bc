// Drive letters on Linux, resolved the way mtools does it: a line
// `drive x: file="/path"` in the file named by MTOOLSRC, else ~/.mtoolsrc,
// else /etc/mtools.conf.
#pragma once

#include <string>
#include <string_view>

namespace kavex {

struct DriveLine {
    enum class Status { found, noDriveLine, noFile, unsupportedOption, definedTwice } status = Status::noDriveLine;
    std::string file;    // with found
    std::string option;  // with unsupportedOption: the first one
};

// Looks `letter` (either case) up in the text of a configuration file. Only
// `file=` can be honoured: any other drive option (offset, partition,
// geometry, flags) would make the sectors mean something else.
DriveLine findDriveLine(std::string_view config, char letter);

// The configuration file that mtools would read.
std::string driveConfigPath();

}  // namespace kavex
