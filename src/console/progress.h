// The progress line: "  0.00% of <subject> encrypted." with its figure
// rewritten in place from column 1. On a terminal the rewrites are limited
// to about ten a second, and where the run's size is known the rate and the
// time left follow the text, within the line's width; elsewhere (a log file)
// only the opening text and the closing "100.00" are written, with no
// control codes.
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
    unsigned columns = 0;  // the terminal's width; 0: ask descriptor 1
};

class Progress {
public:
    explicit Progress(ProgressSeams seams = {}) : seams_(seams) {}
    // `totalBytes`: what the run moves, for its rate and time left; 0 where
    // it is not known.
    void beginProgress(std::string_view subject, Direction direction, std::uint64_t totalBytes = 0);
    void showProgress(double figure);
    void endProgress();

private:
    std::uint64_t now() const;
    void placeAtColumnOne();
    void showRate(double figure, std::uint64_t at);
    ProgressSeams seams_;
    bool onTerminal_ = false;
    std::uint64_t lastRewriteMs_ = 0;
    std::uint64_t startMs_ = 0;
    std::uint64_t totalBytes_ = 0;
    std::size_t textColumns_ = 0;  // the opening text's width, from column 1
};

}  // namespace kavex::console
