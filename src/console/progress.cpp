/*
 * Draws a single status line and rewrites its figure and tail in place. beginProgress must come
 * first: it settles whether the terminal form is used, starts the clock and measures the opening
 * text, and the later calls rely on these for limiting the rewrites and moving the cursor.
 * endProgress then overwrites the figure and ends the line.
 */
#include "console/progress.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/console.h"
#include "console/output.h"
#include "console/text.h"
#include "platform/platform.h"

namespace kavex::console {

namespace {
constexpr std::uint64_t rewriteIntervalMs = 100;

std::uint64_t monotonicMs() {
    // This clock does not jump when the time of day is set, and its coarse step of a few
    // milliseconds is small against the rewrite interval.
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

void Progress::beginProgress(std::string_view subject, Direction direction, std::uint64_t totalBytes) {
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
    lastRewriteMs_ = startMs_ = now();
    totalBytes_ = totalBytes;
    textColumns_ = characterCount(text);
}

namespace {

// The leading unit is not padded: 42 gives 0:42 and 3725 gives 1:02:05.
std::string duration(std::uint64_t seconds) {
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    return text;
}

}  // namespace

// " 12.5 MB/s, 0:42 left" behind the opening text, where the line has room
// for it; the rest of the line is cleared of an older, longer one.
void Progress::showRate(double figure, std::uint64_t at) {
    // These tests also keep the divisions below from a zero time or a zero rate.
    if (totalBytes_ == 0 || at <= startMs_ || figure <= 0) return;
    const double seconds = static_cast<double>(at - startMs_) / 1000.0;
    // With 25 % of 100 MB done after 5 s, the rate is 5 MB/s and the 75 MB left take 15 s, shown
    // as 0:15.
    const double done = std::min(figure, 100.0) / 100.0 * static_cast<double>(totalBytes_);
    const double rate = done / seconds;
    const double left = (static_cast<double>(totalBytes_) - done) / rate;
    char text[64];
    std::snprintf(text, sizeof text, " %.1f MB/s, %s left", rate / 1e6,
                  duration(static_cast<std::uint64_t>(std::llround(left))).c_str());
    const unsigned width = seams_.columns != 0 ? seams_.columns : platform::terminalColumns(1);
    const std::size_t columns = width != 0 ? width : 80;
    // Column 0 is kept; the last column stays free so the line never wraps.
    if (1 + textColumns_ + std::strlen(text) >= columns) return;
    // The six characters of the figure leave the cursor at column 7, and the tail belongs at
    // column 1 + textColumns_. An opening text 27 columns wide thus needs a move of 21, to column
    // 28.
    writeText("\x1b[" + std::to_string(textColumns_ - 6) + "C");
    writeText(text);
    writeText("\x1b[K");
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
    // A wider figure would leave the cursor further right than the move in showRate counts on.
    if (std::strlen(digits) == 6) showRate(figure, at);
    flushOutput();
}

void Progress::endProgress() {
    placeAtColumnOne();
    writeLine("100.00");
    flushOutput();
}

}  // namespace kavex::console
