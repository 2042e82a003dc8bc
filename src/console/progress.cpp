#include "console/progress.h"

#include <time.h>

#include <cstdio>
#include <string>

#include "console/console.h"
#include "console/output.h"
#include "platform/platform.h"

namespace kavex::console {

namespace {
constexpr std::uint64_t rewriteIntervalMs = 100;

std::uint64_t monotonicMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}
}  // namespace

std::uint64_t Progress::now() const { return seams_.nowMs ? seams_.nowMs() : monotonicMs(); }

// Column 0 keeps what the screen shows there; every piece starts at column 1.
void Progress::placeAtColumnOne() {
    if (onTerminal_)
        setCursorColumn(1);
    else
        writeText("\r ");
}

void Progress::beginProgress(std::string_view subject, Direction direction) {
    onTerminal_ = seams_.forceTerminal >= 0 ? seams_.forceTerminal == 1 : platform::isTerminal(1);
    if (onTerminal_)
        setCursorColumn(1);
    else
        writeText(" ");
    std::string text = "  0.00% of ";
    text += subject;
    text += direction == Direction::encryption ? " encrypted." : " decrypted.";
    writeText(text);
    flushOutput();
    lastRewriteMs_ = now();
}

void Progress::showProgress(double figure) {
    if (!onTerminal_) return;
    const std::uint64_t at = now();
    if (at - lastRewriteMs_ < rewriteIntervalMs) return;
    lastRewriteMs_ = at;
    char digits[32];
    std::snprintf(digits, sizeof digits, "%6.2f", figure);
    placeAtColumnOne();
    writeText(digits);
    flushOutput();
}

void Progress::endProgress() {
    placeAtColumnOne();
    writeLine("100.00");
    flushOutput();
}

}  // namespace kavex::console
