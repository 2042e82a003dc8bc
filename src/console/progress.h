// The progress line: "  0.00% of <subject> encrypted." with its figure
// rewritten in place from column 1. On a terminal the rewrites are limited
// to about ten a second; elsewhere (a log file) only the opening text and the
// closing "100.00" are written, with no control codes.
#pragma once

#include <cstdint>
#include <string_view>

#include "cipher/cipher.h"

namespace kavex::console {

void beginProgress(std::string_view subject, Direction direction);
void showProgress(double figure);
void endProgress();

// Seams for tests: force the terminal form and supply the clock (in
// milliseconds) that limits the rewrites.
struct ProgressSeams {
    int forceTerminal = -1;  // -1: ask descriptor 1
    std::uint64_t (*nowMs)() = nullptr;
};
extern ProgressSeams progressSeams;

}  // namespace kavex::console
