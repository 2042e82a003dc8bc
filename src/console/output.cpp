#include "console/output.h"

#include <string>

#include "platform/platform.h"
#include "run/run_stop.h"

namespace kavex::console {

namespace {
std::string pending;
bool failed = false;
int toTerminal = -1;  // -1: not yet known

bool outputIsTerminal() {
    if (toTerminal < 0) toTerminal = platform::isTerminal(1) ? 1 : 0;
    return toTerminal == 1;
}
}  // namespace

void flushOutput() {
    if (pending.empty() || failed) return;
    const int err = platform::writeAll(1, pending.data(), pending.size());
    pending.clear();
    if (err != 0) {
        failed = true;
        runtimeStop(platform::dosErrorCode(err, {}, true),
                    "write standard output (" + platform::errorText(err) + ")");
    }
}

void writeText(std::string_view text) {
    pending += text;
    if (outputIsTerminal() || pending.size() >= 16384) flushOutput();
}

void writeLine(std::string_view text) {
    pending += text;
    writeText("\r\n");
}

void discardFailedOutput() {
    if (failed) {
        pending.clear();
        failed = false;
    }
}

void reopenOutput() { toTerminal = -1; }

}  // namespace kavex::console
