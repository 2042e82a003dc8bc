// Whole-drive encryption in place: the drive dialogue and the two drivers.
#pragma once

namespace kavex {

// Warning, checks, size and the confirmation; returns only on "Yes".
void confirmDriveRun(char letter);
void encryptDrive(char letter);
void decryptDrive(char letter);

}  // namespace kavex
