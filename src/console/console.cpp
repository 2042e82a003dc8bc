#include "console/console.h"


#include <cerrno>

#include "console/output.h"
#include "console/text.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/secret_memory.h"
#include "platform/stop.h"
#include "platform/terminal.h"

namespace kavex::console {

void writeDirect(std::string_view text) { platform::writeConsole(text); }

void writeDirectNewLine() { platform::writeConsole("\r\n"); }

void waitForEnter() {
    writeLine();
    flushOutput();  // the page must be out before the pause waits
    writeDirect("<ENTER> drücken");
    writeDirectNewLine();
    (void)readLineOrEnd();
}

namespace {
// A line, of which only the first 255 characters count.
std::optional<platform::SecretText> readInput(int fd = 0) {
    platform::SecretText line;
    bool eof = false;
    const int err = platform::readInputLine(line, eof, fd);
    if (err == EINTR) throw Stop::interrupt();
    if (err != 0)
        throw Stop::error(platform::dosErrorCode(err), "read standard input (" + platform::errorText(err) + ")");
    if (eof && line.empty()) return std::nullopt;
    line.resize(lengthOfCharacters(line, 255));
    return line;
}
}  // namespace

std::optional<std::string> readLineOrEnd() {
    flushOutput();
    std::optional<platform::SecretText> line = readInput();
    if (!line) return std::nullopt;
    return std::string(std::string_view(*line));
}

std::string readLine() { return readLineOrEnd().value_or(std::string()); }

std::optional<platform::SecretText> askSecret(std::string_view prompt, int input) {
    flushOutput();
    // Echo goes off before the prompt shows, so nothing typed after it is seen.
    const platform::QuietTerminal quiet(input);
    writeDirect(prompt);
    std::optional<platform::SecretText> line;
    try {
        line = readInput(input);
    } catch (const Stop&) {
        // An interrupt ends the prompt's row too, before the shell's prompt.
        if (quiet.quiet()) writeDirectNewLine();
        throw;
    }
    if (quiet.quiet()) writeDirectNewLine();  // the Enter key was not echoed either
    return line;
}

void routeOutputToErrorStream() {
    flushOutput();
    // Texts that went on to descriptor 1 would land in the data.
    if (const int err = platform::redirectDescriptor(2, 1); err != 0)
        throw Stop::error(platform::dosErrorCode(err), "route standard output to standard error (" +
                                                            platform::errorText(err) + ")");
    reopenOutput();
}

void setCursorColumn(std::uint8_t column) {
    std::string moves = "\r";
    for (std::uint8_t c = 0; c < column; ++c) moves += "\x1b[C";
    writeText(moves);
}

}  // namespace kavex::console
