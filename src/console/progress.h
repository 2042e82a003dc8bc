// The progress line: "  0.00% of <subject> encrypted." with its figure
// rewritten in place from column 1. On a terminal the rewrites are limited
// to about ten a second; elsewhere (a log file) only the opening text and the
// closing "100.00" are written, with no control codes.
#pragma once

#include <cstdint>
#include <string_view>

#include "cipher/cipher.h"

namespace kavex::console {

// Seams for tests: force the terminal form and supply the clock (in
// milliseconds) that limits the rewrites.
struct ProgressSeams {
    int forceTerminal = -1;  // -1: ask descriptor 1
    std::uint64_t (*nowMs)() = nullptr;
};

class Progress {
public:
    explicit Progress(ProgressSeams seams = {}) : seams_(seams) {}
    void beginProgress(std::string_view subject, Direction direction);
    void showProgress(double figure);
    void endProgress();

private:
    std::uint64_t now() const;
    void placeAtColumnOne();
    ProgressSeams seams_;
    bool onTerminal_ = false;
    std::uint64_t lastRewriteMs_ = 0;
};

}  // namespace kavex::console
