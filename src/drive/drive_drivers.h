// Whole-drive encryption in place: the drive dialogue and the two drivers.
// A failure throws the runtime stop.
#pragma once

#include <memory>
#include <string>

#include "cipher/context.h"
#include "drive/drive.h"
#include "file/seams.h"

namespace kavex {

enum class DriveDecision {
    proceed,
    declined,  // any answer but "Yes": exit code 0
    unusable,  // the drive cannot be used: exit code 1
};

// Warning, checks, size and the confirmation. The drive is opened here and
// handed to the caller in `drive`, which owns it from then on.
DriveDecision confirmDriveRun(const std::string& letter, std::unique_ptr<Drive>& drive,
                              const platform::SectorServices& services = platform::systemSectorServices);
void encryptDrive(Drive& drive, const CipherContext& cipher, ChainBlock chain, const RunSeams& seams = {});
void decryptDrive(Drive& drive, const CipherContext& cipher, ChainBlock chain, const RunSeams& seams = {});

}  // namespace kavex
