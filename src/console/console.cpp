#include "console/console.h"

#include <unistd.h>

#include "console/output.h"
#include "console/text.h"
#include "platform/platform.h"
#include "run/run_stop.h"

namespace kavex::console {

void writeDirect(std::string_view text) { platform::writeConsole(text); }

void writeDirectNewLine() { platform::writeConsole("\r\n"); }

void waitForEnter() {
    writeLine();
    flushOutput();  // the page must be out before the pause waits
    writeDirect("<ENTER> drücken");
    writeDirectNewLine();
    (void)readLine();
}

namespace {
std::string readInput(std::string_view prompt, bool secret) {
    flushOutput();
    // Echo goes off before the prompt shows, so nothing typed after it is seen.
    const bool quiet = secret && platform::echoOff();
    writeDirect(prompt);
    std::string line;
    bool eof = false;
    const int err = platform::readInputLine(line, eof);
    if (quiet) {
        platform::echoOn();
        writeDirectNewLine();  // the Enter key was not echoed either
    }
    if (err != 0) runtimeStop(platform::dosErrorCode(err), "read standard input (" + platform::errorText(err) + ")");
    return cutToCharacters(line, 255);
}
}  // namespace

std::string readLine() { return readInput({}, false); }

std::string askSecret(std::string_view prompt) { return readInput(prompt, true); }

void routeOutputToErrorStream() {
    flushOutput();
    (void)::dup2(2, 1);
    reopenOutput();
}

void setCursorColumn(std::uint8_t column) {
    std::string moves = "\r";
    for (std::uint8_t c = 0; c < column; ++c) moves += "\x1b[C";
    writeText(moves);
}

}  // namespace kavex::console
