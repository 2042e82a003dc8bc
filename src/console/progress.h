// The progress line: "  0.00% of <subject> encrypted." with its figure
// rewritten in place from column 1. On a terminal the rewrites are limited
// to about ten a second, the line is kept to one row of the terminal's width
// (long names shortened to their ends), where the run's size is known the
// rate and the time left follow the text, and the closing line gives the
// time the run took and its average rate. A terminal that takes the cursor
// codes gets the figure alone rewritten; any other terminal gets the whole
// line rewritten after a carriage return. Elsewhere (a log file) only the
// opening text and the closing "100.00" are written, with no control codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cipher/cipher.h"

namespace kavex::console {

// Whether a terminal of type `term` (the TERM value) takes the cursor
// codes the line uses, ESC [ n C and ESC [ K: the families known to, by
// name; "dumb", an unknown name or none get carriage returns alone.
bool takesCursorCodes(std::string_view term);

// How the line reaches its reader.
enum class ProgressForm {
    log,            // not a terminal
    cursorCodes,    // a terminal that moves its cursor on ESC [ n C
    carriageReturn  // a terminal that is sent carriage returns alone
};

// Seams for tests: force the form and supply the clock (in milliseconds)
// that limits the rewrites and measures the run.
struct ProgressSeams {
    int forceTerminal = -1;  // -1: ask descriptor 1 and TERM; 0 a log, 1 cursor codes, 2 carriage returns
    std::uint64_t (*nowMs)() = nullptr;
    unsigned columns = 0;  // the terminal's width; 0: ask descriptor 1
    unsigned (*columnsNow)() = nullptr;  // the width at each rewrite, for a resize; before `columns`
};

class Progress {
public:
    explicit Progress(ProgressSeams seams = {}) : seams_(seams) {}
    // `totalBytes`: what the run moves, for its rate and time left; 0 where
    // it is not known. `doneBytes`: the part of it an earlier run did, where
    // the line opens; the rate and the time left count only what follows.
    void beginProgress(std::string_view subject, Direction direction, std::uint64_t totalBytes = 0,
                       std::uint64_t doneBytes = 0);
    // A file run: "<source> -> <destination>", the names shortened on a
    // terminal where the line would not fit.
    void beginProgress(std::string_view source, std::string_view destination, Direction direction,
                       std::uint64_t totalBytes = 0);
    void showProgress(double figure);
    void endProgress();

private:
    void begin(const std::vector<std::string_view>& names, Direction direction, std::uint64_t totalBytes,
               std::uint64_t doneBytes);
    std::uint64_t now() const;
    unsigned columnsNow() const;
    void layOut();
    void placeAtColumnOne();
    std::string rateText(double figure, std::uint64_t at) const;
    std::string endText(std::uint64_t at) const;
    void rewrite(const std::string& digits, const std::string& tail);
    ProgressSeams seams_;
    ProgressForm form_ = ProgressForm::log;
    std::uint64_t lastRewriteMs_ = 0;
    std::uint64_t startMs_ = 0;
    std::uint64_t totalBytes_ = 0;
    std::uint64_t doneBytes_ = 0;   // done before this run
    std::size_t width_ = 80;        // the terminal's columns
    std::vector<std::string> names_;  // as shown: control codes replaced
    std::string directionText_;
    unsigned continuesSeen_ = 0;  // the process's continues when last written
    std::string body_;              // what follows the figure: "% of ", the subject, the direction text
    std::size_t bodyColumns_ = 0;
    std::size_t writtenColumns_ = 0;  // what the last carriage-return rewrite covered, from column 1
};

}  // namespace kavex::console
