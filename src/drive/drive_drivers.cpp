#include "drive/drive_drivers.h"

#include <string>

#include "console/output.h"
#include "run/run_stop.h"

namespace kavex {

void confirmDriveRun(char letter) {
    console::writeLine(std::string("Warning: Drive encryption/decryption on Drive ") + letter + " !");
    console::writeLine(std::string("Error: Unable to access Drive") + letter);
    endRun(1);
}

void encryptDrive(char) {}
void decryptDrive(char) {}

}  // namespace kavex
