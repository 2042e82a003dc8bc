#include "run/run_stop.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/output.h"
#include "platform/platform.h"

namespace kavex {

void runtimeStop(int number, std::string_view location) {
    // A stop raised while the stop message itself is written must not recurse;
    // the first failure decides the exit code.
    static int firstNumber = -1;
    if (firstNumber < 0) {
        firstNumber = number;
        char digits[8];
        std::snprintf(digits, sizeof digits, "%03d", number % 1000);
        std::string message = "Runtime error ";
        message += digits;
        message += " at ";
        message += location;
        message += ".\r\n";
        console::discardFailedOutput();
        console::writeText(message);
        console::flushOutput();
    }
    std::_Exit(firstNumber & 0xFF);
}

void endRun(int exitCode) {
    console::flushOutput();
    std::_Exit(exitCode);
}

}  // namespace kavex
