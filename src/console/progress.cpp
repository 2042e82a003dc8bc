#include "console/progress.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>

#include "console/console.h"
#include "console/output.h"
#include "console/text.h"
#include "platform/signals.h"
#include "platform/terminal.h"

namespace kavex::console {

namespace {
constexpr std::uint64_t rewriteIntervalMs = 100;
const std::string_view ellipsis = "…";
// The most a name's last part may ask for before the rate gives way to it.
constexpr std::size_t longestLastPart = 32;

std::uint64_t monotonicMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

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

std::string megabytesPerSecond(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB/s", rate / 1e6);
    return text;
}

// " 12.5 MB/s, 0:42 left", behind the text while the run goes on.
std::string rateTextOf(double rate, std::uint64_t secondsLeft) {
    std::string text(" ");
    text.append(megabytesPerSecond(rate)).append(", ").append(duration(secondsLeft)).append(" left");
    return text;
}

// " 0:08 elapsed, 12.5 MB/s" at the end: the time the run took and its
// average rate (none where the size or the time is not known).
std::string endTextOf(std::uint64_t seconds, double rate) {
    std::string text(" ");
    text.append(duration(seconds)).append(" elapsed");
    if (rate > 0) text.append(", ").append(megabytesPerSecond(rate));
    return text;
}

// A control code in a name would move the cursor of the reader's terminal.
std::string printable(std::string_view name) {
    std::string shown(name);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return shown;
}

// `name` in at most `columns` characters: whole where it fits, otherwise
// its end after "…", from a '/' where one lies in what is kept.
std::string shortened(const std::string& name, std::size_t columns) {
    const std::size_t all = characterCount(name);
    if (all <= columns) return name;
    const std::size_t keep = columns > 0 ? columns - 1 : 0;
    std::string_view end = std::string_view(name).substr(lengthOfCharacters(name, all - keep));
    if (const std::size_t slash = end.find('/'); slash != std::string_view::npos && slash + 1 < end.size())
        end = end.substr(slash);
    return std::string(ellipsis) + std::string(end);
}

// The columns each name may take so that all of them fit in `room`: the
// short ones whole where they fit in an even share, the others split what
// is left.
std::vector<std::size_t> shares(const std::vector<std::size_t>& lengths, std::size_t room) {
    std::vector<std::size_t> order(lengths.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] < lengths[b]; });
    std::vector<std::size_t> given(lengths.size());
    std::size_t left = room;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::size_t share = left / (order.size() - i);
        given[order[i]] = std::min(lengths[order[i]], share);
        left -= given[order[i]];
    }
    return given;
}

}  // namespace

// Families whose terminals take ECMA-48 cursor forward and erase in line;
// a name matches as it is or with a suffix after '-' or '.' (xterm-256color,
// screen.xterm-256color).
bool takesCursorCodes(std::string_view term) {
    static constexpr std::array<std::string_view, 27> families = {
        "xterm",   "screen",   "tmux",  "rxvt",   "linux",     "vt100",   "vt102",  "vt220",   "vt320",
        "vt420",   "vt520",    "ansi",  "cygwin", "putty",     "konsole", "gnome",  "alacritty", "foot",
        "kitty",   "st",       "wezterm", "mlterm", "eterm",   "iterm",   "iterm2", "mintty",  "contour"};
    for (std::string_view family : families) {
        if (term.substr(0, family.size()) != family) continue;
        if (term.size() == family.size() || term[family.size()] == '-' || term[family.size()] == '.') return true;
    }
    return false;
}

std::uint64_t Progress::now() const { return seams_.nowMs ? seams_.nowMs() : monotonicMs(); }

// Column 0 keeps what the screen shows there; every piece starts at column 1.
void Progress::placeAtColumnOne() {
    if (form_ == ProgressForm::cursorCodes)
        setCursorColumn(1);
    else
        writeText("\r ");
}

void Progress::beginProgress(std::string_view subject, Direction direction, std::uint64_t totalBytes,
                             std::uint64_t doneBytes) {
    begin({subject}, direction, totalBytes, doneBytes);
}

void Progress::beginProgress(std::string_view source, std::string_view destination, Direction direction,
                             std::uint64_t totalBytes) {
    begin({source, destination}, direction, totalBytes, 0);
}

void Progress::begin(const std::vector<std::string_view>& names, Direction direction, std::uint64_t totalBytes,
                     std::uint64_t doneBytes) {
    if (seams_.forceTerminal >= 0) {
        form_ = seams_.forceTerminal == 0   ? ProgressForm::log
                : seams_.forceTerminal == 1 ? ProgressForm::cursorCodes
                                            : ProgressForm::carriageReturn;
    } else if (!platform::isTerminal(1)) {
        form_ = ProgressForm::log;
    } else {
        const char* term = std::getenv("TERM");
        form_ = takesCursorCodes(term != nullptr ? term : "") ? ProgressForm::cursorCodes
                                                              : ProgressForm::carriageReturn;
    }
    lastRewriteMs_ = startMs_ = now();
    totalBytes_ = totalBytes;
    doneBytes_ = std::min(doneBytes, totalBytes);
    writtenColumns_ = 0;
    char opening[32];
    std::snprintf(opening, sizeof opening, "%6.2f",
                  totalBytes_ > 0 ? static_cast<double>(doneBytes_) / static_cast<double>(totalBytes_) * 100.0 : 0.0);
    const std::string_view separator = " -> ";
    const std::string_view directionText = direction == Direction::encryption ? " encrypted." : " decrypted.";
    if (form_ == ProgressForm::log) {
        // A log keeps the names whole, control codes shown escaped.
        std::string subject;
        for (std::size_t i = 0; i < names.size(); ++i) (subject += i > 0 ? separator : "") += shownName(names[i]);
        body_ = "% of " + subject + std::string(directionText);
        writeText(" ");
        writeText(opening + body_);
        flushOutput();
        return;
    }

    names_.clear();
    for (std::string_view name : names) names_.push_back(printable(name));
    directionText_ = directionText;
    width_ = columnsNow();
    continuesSeen_ = platform::continuedCount();
    layOut();
    if (form_ == ProgressForm::cursorCodes) {
        const std::size_t line = width_ > 2 ? width_ - 2 : 0;
        setCursorColumn(1);
        writeText(cutToCharacters(opening + body_, line));
        writtenColumns_ = std::min(6 + bodyColumns_, line);
    } else {
        rewrite(opening, {});
    }
    flushOutput();
}

unsigned Progress::columnsNow() const {
    const unsigned asked = seams_.columnsNow ? seams_.columnsNow()
                           : seams_.columns != 0 ? seams_.columns
                                                 : platform::terminalColumns(1);
    return asked != 0 ? asked : 80;
}

// The text after the figure for the names at the present width.
void Progress::layOut() {
    const std::string_view separator = " -> ";
    // From column 1, with the last column kept free: a character there
    // would leave the cursor waiting to wrap.
    const std::size_t line = width_ > 2 ? width_ - 2 : 0;
    std::vector<std::size_t> lengths;
    std::size_t fixed = 6 + characterCount("% of ") + directionText_.size();
    for (const std::string& name : names_) lengths.push_back(characterCount(name));
    fixed += separator.size() * (names_.size() - 1);
    std::size_t room = line > fixed ? line - fixed : 0;
    // Room for the rate and the time left at their usual widest, where the
    // names can still show their last parts ("…/name") beside it; the
    // closing text shows where it fits.
    const std::size_t tail = rateTextOf(999.9e6, 599).size();
    std::size_t wanted = 0;
    for (std::size_t i = 0; i < names_.size(); ++i) {
        const std::size_t slash = names_[i].rfind('/');
        const std::size_t last = slash == std::string::npos ? lengths[i] : 2 + characterCount(names_[i].substr(slash + 1));
        wanted += std::min({lengths[i], last, longestLastPart});
    }
    if (totalBytes_ > 0 && room >= tail + wanted) room -= tail;
    const std::vector<std::size_t> given = shares(lengths, room);
    std::string subject;
    for (std::size_t i = 0; i < names_.size(); ++i)
        (subject += i > 0 ? separator : "") += shortened(names_[i], std::max<std::size_t>(given[i], 1));
    body_ = cutToCharacters("% of " + subject + directionText_, line > 6 ? line - 6 : 0);
    bodyColumns_ = characterCount(body_);
}

std::string Progress::rateText(double figure, std::uint64_t at) const {
    if (totalBytes_ == 0 || at <= startMs_ || figure <= 0) return {};
    const double seconds = static_cast<double>(at - startMs_) / 1000.0;
    const double done = std::min(figure, 100.0) / 100.0 * static_cast<double>(totalBytes_);
    const double moved = done - static_cast<double>(doneBytes_);
    if (moved <= 0) return {};
    const double rate = moved / seconds;
    const double left = (static_cast<double>(totalBytes_) - done) / rate;
    return rateTextOf(rate, static_cast<std::uint64_t>(std::llround(left)));
}

std::string Progress::endText(std::uint64_t at) const {
    const std::uint64_t ms = at - startMs_;
    const double rate = totalBytes_ > doneBytes_ && ms > 0
                            ? static_cast<double>(totalBytes_ - doneBytes_) / (static_cast<double>(ms) / 1000.0)
                            : 0;
    return endTextOf(static_cast<std::uint64_t>(std::llround(static_cast<double>(ms) / 1000.0)), rate);
}

// The figure at column 1 and `tail` behind the text where the line has
// room for it. Cursor codes rewrite the figure alone and move past the
// text; carriage returns alone need the whole line again, with blanks over
// the end of a longer one before it.
void Progress::rewrite(const std::string& digits, const std::string& tail) {
    bool whole = false;
    // Continued after a stop: the shell has written its lines meanwhile and
    // the cursor stands on a new row, where only the figure would show.
    if (const unsigned continued = platform::continuedCount(); continued != continuesSeen_) {
        continuesSeen_ = continued;
        writtenColumns_ = 0;
        whole = true;
    }
    // A terminal resized since the last rewrite: the text is laid out for
    // the new width and written whole. Where it narrowed, the old line may
    // now fill more than one row (or be cut at the margin), so the new one
    // starts on a row of its own rather than over part of it.
    if (const unsigned columns = columnsNow(); columns != width_) {
        if (columns < width_) {
            writeText("\n");
            writtenColumns_ = 0;
        }
        width_ = columns;
        layOut();
        whole = true;
    }
    const std::size_t line = width_ > 2 ? width_ - 2 : 0;
    const bool tailFits = !tail.empty() && digits.size() == 6 && 6 + bodyColumns_ + characterCount(tail) <= line;
    if (form_ == ProgressForm::cursorCodes && whole) {
        const std::string text = cutToCharacters(digits + body_ + (tailFits ? tail : std::string()), line);
        placeAtColumnOne();
        writeText(text);
        writeText("\x1b[K");
        writtenColumns_ = characterCount(text);
        return;
    }
    if (form_ == ProgressForm::cursorCodes) {
        placeAtColumnOne();
        writeText(cutToCharacters(digits, line));
        if (digits.size() != 6 || (!tailFits && writtenColumns_ <= 6 + bodyColumns_)) return;
        writeText("\x1b[" + std::to_string(bodyColumns_) + "C");
        if (tailFits) writeText(tail);
        writeText("\x1b[K");
        writtenColumns_ = 6 + bodyColumns_ + (tailFits ? characterCount(tail) : 0);
        return;
    }
    const std::string text = cutToCharacters(digits + body_ + (tailFits ? tail : std::string()), line);
    const std::size_t columns = characterCount(text);
    placeAtColumnOne();
    writeText(text);
    if (columns < writtenColumns_) writeText(std::string(writtenColumns_ - columns, ' '));
    writtenColumns_ = columns;
}

void Progress::showProgress(double figure) {
    if (form_ == ProgressForm::log) return;
    const std::uint64_t at = now();
    if (at - lastRewriteMs_ < rewriteIntervalMs) return;
    lastRewriteMs_ = at;
    char digits[32];
    std::snprintf(digits, sizeof digits, "%6.2f", figure);
    rewrite(digits, rateText(figure, at));
    flushOutput();
}

void Progress::endProgress() {
    if (form_ == ProgressForm::log) {
        placeAtColumnOne();
        writeLine("100.00");
    } else {
        rewrite("100.00", endText(now()));
        writeLine();
    }
    flushOutput();
}

}  // namespace kavex::console
