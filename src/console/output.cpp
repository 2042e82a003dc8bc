#include "console/output.h"

#include <cerrno>
#include <string>

#include "platform/platform.h"
#include "platform/stop.h"

namespace kavex::console {

namespace {
std::string pending;
bool atLineStart = true;
int toTerminal = -1;  // -1: not yet known

bool outputIsTerminal() {
    if (toTerminal < 0) toTerminal = platform::isTerminal(1) ? 1 : 0;
    return toTerminal == 1;
}
}  // namespace

void flushOutput() {
    if (pending.empty()) return;
    const int err = platform::writeAll(1, pending.data(), pending.size());
    // What could not be written is dropped, so that the stop message can
    // still be tried.
    pending.clear();
    if (err == EINTR) throw Stop::interrupt();
    if (err != 0)
        throw Stop::error(platform::dosErrorCode(err, {}, true),
                          "write standard output (" + platform::errorText(err) + ")");
}

void writeText(std::string_view text) {
    if (text.empty()) return;
    pending += text;
    atLineStart = text.back() == '\n';
    if (outputIsTerminal() || pending.size() >= 16384) flushOutput();
}

void writeLine(std::string_view text) {
    pending += text;
    writeText("\r\n");
}

void endOpenLine() {
    if (!atLineStart) writeText("\r\n");
}

void reopenOutput() { toTerminal = -1; }

}  // namespace kavex::console
