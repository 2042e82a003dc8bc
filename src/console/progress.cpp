#include "console/progress.h"

#include <time.h>

#include <cstdio>
#include <string>

#include "console/console.h"
#include "console/output.h"
#include "platform/platform.h"

namespace kavex::console {

ProgressSeams progressSeams;

namespace {
constexpr std::uint64_t rewriteIntervalMs = 100;

bool onTerminal = false;
std::uint64_t lastRewriteMs = 0;

std::uint64_t monotonicMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::uint64_t now() { return progressSeams.nowMs ? progressSeams.nowMs() : monotonicMs(); }

// Column 0 keeps what the screen shows there; every piece starts at column 1.
void placeAtColumnOne() {
    if (onTerminal)
        setCursorColumn(1);
    else
        writeText("\r ");
}
}  // namespace

void beginProgress(std::string_view subject, Direction direction) {
    onTerminal = progressSeams.forceTerminal >= 0 ? progressSeams.forceTerminal == 1 : platform::isTerminal(1);
    if (onTerminal)
        setCursorColumn(1);
    else
        writeText(" ");
    std::string text = "  0.00% of ";
    text += subject;
    text += direction == Direction::encryption ? " encrypted." : " decrypted.";
    writeText(text);
    flushOutput();
    lastRewriteMs = now();
}

void showProgress(double figure) {
    if (!onTerminal) return;
    const std::uint64_t at = now();
    if (at - lastRewriteMs < rewriteIntervalMs) return;
    lastRewriteMs = at;
    char digits[32];
    std::snprintf(digits, sizeof digits, "%6.2f", figure);
    placeAtColumnOne();
    writeText(digits);
    flushOutput();
}

void endProgress() {
    placeAtColumnOne();
    writeLine("100.00");
    flushOutput();
}

}  // namespace kavex::console
