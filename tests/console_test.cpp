#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <regex>
#include <string>

#include "console/information.h"
#include "console/output.h"
#include "console/progress.h"
#include "console/text.h"
#include "platform/signals.h"
#include "screen.h"

namespace kavex::console {
namespace {

using kavex::testing::Screen;
using kavex::testing::showOnScreen;

std::string utf8Of(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

// The system's own converter is the independent reference for the table.
TEST(CodePage437, UpperHalfAgreesWithTheSystemConverter) {
    iconv_t cd = iconv_open("UTF-8", "CP437");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    for (int code = 128; code < 256; ++code) {
        char in[1] = {static_cast<char>(code)};
        char out[8] = {};
        char* inp = in;
        char* outp = out;
        std::size_t inLeft = 1;
        std::size_t outLeft = sizeof out;
        ASSERT_NE(iconv(cd, &inp, &inLeft, &outp, &outLeft), static_cast<std::size_t>(-1));
        const std::string expected(out, sizeof out - outLeft);
        EXPECT_EQ(utf8Of(codePage437Character(static_cast<unsigned char>(code))), expected) << "code " << code;
        EXPECT_EQ(toCodePage437(expected), std::string(1, static_cast<char>(code))) << "code " << code;
    }
    iconv_close(cd);
}

TEST(CodePage437, Conversions) {
    const struct {
        std::string utf8;
        std::string cp437;
    } rows[] = {
        {"plain ASCII", "plain ASCII"},
        {"Schlüssel", "Schl\x81ssel"},
        {"Größe", "Gr\x94\xE1" "e"},
        {"\xFC\x81 raw", "\xFC\x81 raw"},        // not UTF-8: bytes as they are
        {"\xC3", "\xC3"},                        // a sequence cut short
        {"\xC0\xBC", "\xC0\xBC"},                // overlong form
        {"euro \xE2\x82\xAC", "euro \xE2\x82\xAC"},  // no such character in the code page
    };
    for (const auto& row : rows) EXPECT_EQ(toCodePage437(row.utf8), row.cp437) << row.utf8;
}

TEST(Text, CutCountsCharactersNotBytes) {
    EXPECT_EQ(cutToCharacters("äöü", 2), "äö");
    EXPECT_EQ(cutToCharacters("abc", 5), "abc");
    EXPECT_EQ(cutToCharacters("\xFF\xFE" "a", 2), "\xFF\xFE");
    EXPECT_EQ(characterCount("Das wärs."), 9u);
}

// A name with control codes reaches the console escaped: none can move the
// cursor, retitle the window or start a sequence; other characters stay.
TEST(Text, NamesShowControlCodesEscaped) {
    const struct {
        const char* name;
        std::string_view raw;
        std::string_view shown;
    } rows[] = {
        {"a plain name", "Briefe/März.txt", "Briefe/März.txt"},
        {"an escape sequence", "a\x1B[2Jb", "a\\x1b[2Jb"},
        {"a title and its bell", "\x1B]0;x\x07", "\\x1b]0;x\\x07"},
        {"a line end and DEL", "a\r\nb\x7F", "a\\x0d\\x0ab\\x7f"},
        {"a C1 code in UTF-8", "a\xC2\x9B" "31m", "a\\xc2\\x9b31m"},
        {"a C1 code as a byte", "a\x9B" "31m", "a\\x9b31m"},
        {"a zero byte", std::string_view("a\0b", 3), "a\\x00b"},
        {"U+00A0 after C2 stays", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
    };
    for (const auto& row : rows) EXPECT_EQ(shownName(row.raw), row.shown) << row.name;
}

// ---- Progress line ----------------------------------------------------------------

std::uint64_t fakeNow = 0;
std::uint64_t fakeClock() { return fakeNow; }

class ProgressLine : public ::testing::Test {
protected:
    void SetUp() override {
        fakeNow = 1000;
        ::testing::internal::CaptureStdout();
    }
    std::string captured() {
        flushOutput();
        return ::testing::internal::GetCapturedStdout();
    }
    Progress line{{1, fakeClock}};
};

const std::string home = "\r\x1b[C";  // column 1 of the cursor's row

TEST_F(ProgressLine, RewritesFromColumnOneAtMostTenTimesASecond) {
    line.beginProgress("a -> b", Direction::encryption);
    fakeNow += 50;
    line.showProgress(10);  // too soon after the opening text
    fakeNow += 60;
    line.showProgress(42.1875);
    fakeNow += 10;
    line.showProgress(50);
    fakeNow += 100;
    line.showProgress(100.390625);
    line.endProgress();
    // Without the run's size the closing line gives the time alone.
    EXPECT_EQ(captured(), home + "  0.00% of a -> b encrypted." + home + " 42.19" + home + "100.39" + home +
                              "100.00\x1b[22C 0:00 elapsed\x1b[K\r\n");
}

TEST_F(ProgressLine, FiguresTooWideForSixCharactersWidenTheField) {
    line.beginProgress("C", Direction::decryption);
    fakeNow += 1000;
    line.showProgress(1234.5);
    line.endProgress();
    EXPECT_EQ(captured(),
              home + "  0.00% of C decrypted." + home + "1234.50" + home + "100.00\x1b[17C 0:01 elapsed\x1b[K\r\n");
}

// On a terminal, with the run's size known, the rate and the time left
// follow the text (from the fake clock), the rest of the line cleared, and
// the closing line gives the time taken and the average rate; a line too
// narrow for them gets the figure alone.
TEST_F(ProgressLine, ARunOfKnownSizeShowsItsRateAndTimeLeft) {
    line = Progress({1, fakeClock, 80});
    line.beginProgress("a -> b", Direction::encryption, 100'000'000);
    fakeNow += 2000;
    line.showProgress(25);  // 25 MB in 2 s: 12.5 MB/s, 75 MB to go in 6 s
    fakeNow += 6000;
    line.showProgress(75);
    line.endProgress();
    const std::string after = "\x1b[22C";  // from column 7 to the end of the text
    EXPECT_EQ(captured(), home + "  0.00% of a -> b encrypted." + home + " 25.00" + after + " 12.5 MB/s, 0:06 left\x1b[K" +
                              home + " 75.00" + after + " 9.4 MB/s, 0:03 left\x1b[K" + home + "100.00" + after +
                              " 0:08 elapsed, 12.5 MB/s\x1b[K\r\n");
    line = Progress({1, fakeClock, 40});
    ::testing::internal::CaptureStdout();
    line.beginProgress("a -> b", Direction::encryption, 100'000'000);
    fakeNow += 2000;
    line.showProgress(25);
    line.endProgress();
    EXPECT_EQ(captured(), home + "  0.00% of a -> b encrypted." + home + " 25.00" + home + "100.00\r\n");
}

// A run that goes on from an earlier one opens at the share already done,
// in each form; the rate and the time left count only what it moves itself.
TEST_F(ProgressLine, AResumedRunOpensAtTheShareDoneAndRatesItsOwnPart) {
    const std::string after = "\x1b[17C";  // from column 7 to the end of "% of C encrypted."
    const struct {
        int form;
        std::string expected;
    } rows[] = {
        {1, home + " 40.00% of C encrypted." + home + " 60.00" + after + " 10.0 MB/s, 0:04 left\x1b[K" + home +
                "100.00" + after + " 0:06 elapsed, 10.0 MB/s\x1b[K\r\n"},
        {2, "\r  40.00% of C encrypted.\r  60.00% of C encrypted. 10.0 MB/s, 0:04 left\r 100.00% of C encrypted. "
            "0:06 elapsed, 10.0 MB/s\r\n"},
        {0, "  40.00% of C encrypted.\r 100.00\r\n"},
    };
    (void)captured();  // each row captures its own
    for (const auto& row : rows) {
        line = Progress({row.form, fakeClock, 80});
        ::testing::internal::CaptureStdout();
        line.beginProgress("C", Direction::encryption, 100'000'000, 40'000'000);
        fakeNow += 2000;
        line.showProgress(60);  // 20 MB of this run in 2 s; 40 MB to go
        fakeNow += 4000;
        line.endProgress();
        EXPECT_EQ(captured(), row.expected) << "form " << row.form;
    }
}

TEST_F(ProgressLine, ALogGetsOneReadableLine) {
    line = Progress({0, fakeClock});
    line.beginProgress("x -> y", Direction::encryption);
    fakeNow += 1000;
    line.showProgress(50);
    line.endProgress();
    EXPECT_EQ(captured(), "   0.00% of x -> y encrypted.\r 100.00\r\n");
    // Names longer than any screen, a known size: still whole, no tail.
    const std::string source = "/srv/backups/" + std::string(90, 'd') + "/my-photos-2026.tar";
    ::testing::internal::CaptureStdout();
    line = Progress({0, fakeClock, 40});
    line.beginProgress(source, source + ".kvx", Direction::encryption, 100'000'000);
    fakeNow += 2000;
    line.showProgress(25);
    line.endProgress();
    EXPECT_EQ(captured(), "   0.00% of " + source + " -> " + source + ".kvx encrypted.\r 100.00\r\n");
}

// What a run of 100 MB writes on the fake clock: 25 % after 2 s, 75 % after
// 8 s, the end after 8 s; `meanwhile` happens once the opening text is out.
// `capturing`: the fixture's capture of standard output is still open.
template <typename Meanwhile>
std::string showARun(bool& capturing, Progress& line, const std::string& source, const std::string& destination,
                     Meanwhile meanwhile) {
    if (!capturing) ::testing::internal::CaptureStdout();
    capturing = false;
    fakeNow = 1000;
    line.beginProgress(source, destination, Direction::encryption, 100'000'000);
    meanwhile();
    fakeNow += 2000;
    line.showProgress(25);
    fakeNow += 6000;
    line.showProgress(75);
    line.endProgress();
    flushOutput();
    return ::testing::internal::GetCapturedStdout();
}

const std::string longSource = "/home/anna/archive/" + std::string(60, 'x') + "/my-photos-2026.tar";

// On a terminal the line keeps to one row however long the names: they are
// shortened to their ends, and what a reader sees at every rewrite is a
// figure, the text and, where it fits, the rate. Each row runs in both
// terminal forms, on the same clock: 25 % after 2 s, 75 % after 8 s, the
// end after 8 s of 100 MB.
TEST_F(ProgressLine, OnATerminalTheLineKeepsToOneRow) {
    const struct {
        const char* name;
        unsigned columns;
        std::string source;
        std::string destination;
        std::string closing;  // the row at the end
    } rows[] = {
        {"short names", 80, "a.txt", "a.kvx", " 100.00% of a.txt -> a.kvx encrypted. 0:08 elapsed, 12.5 MB/s"},
        // The rate fits, the closing text does not: no rate is left behind.
        {"no room for the closing text", 60, "a.txt", "a.kvx", " 100.00% of a.txt -> a.kvx encrypted."},
        {"long paths keep their ends", 80, longSource, longSource + ".kvx",
         " 100.00% of …/my-photos-2026.tar -> …/my-photos-2026.tar.kvx encrypted."},
        {"one long name, the other whole", 100, "in.tar", longSource,
         " 100.00% of in.tar -> …/my-photos-2026.tar encrypted. 0:08 elapsed, 12.5 MB/s"},
        {"a long last part is cut from the front", 60, std::string(80, 'b') + ".tar", "o",
         " 100.00% of …" + std::string(26, 'b') + ".tar -> o encrypted."},
        {"40 columns", 40, "/tmp/tmp.Xo3/sample.txt", "/tmp/tmp.Xo3/sample.kvx",
         " 100.00% of …e.txt -> …e.kvx encrypted."},
        {"control codes in a name are not sent", 80, "a\x1b[2Jb\rc", "d",
         " 100.00% of a?[2Jb?c -> d encrypted. 0:08 elapsed, 12.5 MB/s"},
    };
    const std::regex state(" [ 0-9]{2}[0-9]\\.[0-9]{2}% of .+ encrypted\\.( [0-9.]+ MB/s, [0-9:]+ left| [0-9:]+ elapsed(, [0-9.]+ MB/s)?)?");
    bool capturing = true;  // from SetUp
    for (const auto& row : rows) {
        for (const int form : {1, 2}) {
            SCOPED_TRACE(std::string(row.name) + (form == 1 ? ", cursor codes" : ", carriage returns"));
            line = Progress({form, fakeClock, row.columns});
            const std::string output = showARun(capturing, line, row.source, row.destination, [] {});
            const Screen screen = showOnScreen(output, row.columns);
            EXPECT_FALSE(screen.wrapped) << output;
            EXPECT_EQ(screen.unknownCodes, "");
            ASSERT_EQ(screen.rows.size(), 2u) << output;
            EXPECT_EQ(screen.rows[0], row.closing);
            EXPECT_EQ(screen.rows[1], "");
            for (const std::string& seen : screen.states) {
                if (seen.empty()) continue;  // before the first text
                EXPECT_LT(characterCount(seen), row.columns) << seen;
                EXPECT_TRUE(std::regex_match(seen, state)) << seen;
            }
            if (form == 2) {
                EXPECT_EQ(output.find('\x1b'), std::string::npos) << "a cursor code";
            }
        }
    }
}

// A terminal resized during the run: the next rewrite lays the line out
// for the new width. One that narrowed may show the old line over more rows
// than one (or cut at the margin), so the new line starts on a row of its
// own and keeps to it; one that widened keeps its row. A run continued
// after Ctrl-Z finds the shell's lines below its own and the cursor on a
// new row: the line is written there whole.
unsigned fakeColumns = 0;
unsigned fakeColumnsNow() { return fakeColumns; }

TEST_F(ProgressLine, AResizedOrContinuedTerminalGetsTheLineWhole) {
    platform::installInterruptHandling();  // counts the continues
    const std::string source = "/tmp/tmp.Xo3/sample.txt";
    const std::string destination = "/tmp/tmp.Xo3/sample.kvx";
    const std::string wide =
        " 100.00% of /tmp/tmp.Xo3/sample.txt -> /tmp/tmp.Xo3/sample.kvx encrypted. 0:08 elapsed, 12.5 MB/s";
    const struct {
        const char* name;
        unsigned before;
        unsigned after;
        bool continued;
        std::string closing;  // the line's last row, on a screen of `after` columns
    } rows[] = {
        {"narrowed", 100, 40, false, " 100.00% of …e.txt -> …e.kvx encrypted."},
        {"widened", 40, 100, false, wide},
        {"continued after a stop", 100, 100, true, wide},
    };
    bool capturing = true;  // from SetUp
    for (const auto& row : rows) {
        for (const int form : {1, 2}) {
            SCOPED_TRACE(std::string(row.name) + (form == 1 ? ", cursor codes" : ", carriage returns"));
            fakeColumns = row.before;
            line = Progress({form, fakeClock, 0, fakeColumnsNow});
            const std::string output = showARun(capturing, line, source, destination, [&] {
                fakeColumns = row.after;
                if (!row.continued) return;
                const std::string shellSays = "\r\n[1]+  Stopped\r\n$ fg\r\n";
                std::fflush(stdout);
                EXPECT_EQ(::write(1, shellSays.data(), shellSays.size()), static_cast<ssize_t>(shellSays.size()));
                EXPECT_EQ(::raise(SIGCONT), 0);
            });
            // What follows the row break a narrowing gives, on the new width.
            const std::size_t brk = row.continued ? std::string::npos : output.find('\n');
            const bool fresh = brk != std::string::npos && brk + 1 < output.size();
            EXPECT_EQ(fresh, row.after < row.before) << output;
            const Screen screen = showOnScreen(fresh ? output.substr(brk + 1) : output, row.after);
            EXPECT_FALSE(screen.wrapped) << output;
            ASSERT_EQ(screen.rows.size(), row.continued ? 5u : 2u) << output;
            EXPECT_EQ(screen.rows[screen.rows.size() - 2], row.closing) << output;
            for (const std::string& seen : screen.states) EXPECT_LT(characterCount(seen), row.after) << seen;
        }
    }
}

// Carriage returns alone rewrite the whole line; blanks cover what a longer
// line before left.
TEST_F(ProgressLine, CarriageReturnsCoverALongerLineBefore) {
    line = Progress({2, fakeClock, 80});
    line.beginProgress("a", "b", Direction::decryption, 100'000'000);
    fakeNow += 2000;
    line.showProgress(25);  // 12.5 MB/s, 6 s left
    fakeNow += 6000;
    line.showProgress(75);  // 9.4 MB/s, 3 s left: one column less
    line.endProgress();
    EXPECT_EQ(captured(), "\r   0.00% of a -> b decrypted.\r  25.00% of a -> b decrypted. 12.5 MB/s, 0:06 left"
                          "\r  75.00% of a -> b decrypted. 9.4 MB/s, 0:03 left \r 100.00% of a -> b decrypted."
                          " 0:08 elapsed, 12.5 MB/s\r\n");
}

TEST(ProgressForms, TerminalTypesThatTakeCursorCodes) {
    const struct {
        const char* term;
        bool codes;
    } rows[] = {
        {"xterm", true},          {"xterm-256color", true}, {"screen.xterm-256color", true},
        {"tmux-256color", true},  {"linux", true},          {"vt100", true},
        {"st-256color", true},    {"dumb", false},          {"", false},
        {"emacs", false},         {"xtermish", false},      {"vt52", false},
        {"stupid", false},
    };
    for (const auto& row : rows) EXPECT_EQ(takesCursorCodes(row.term), row.codes) << row.term;
}

// ---- Information pages -------------------------------------------------------------

TEST(Information, PagesHaveTheirLineCountsAndFitTheScreen) {
    const auto pages = informationPages();
    ASSERT_EQ(pages.size(), 4u);
    const std::size_t counts[] = {17, 9, 14, 17};
    for (std::size_t p = 0; p < 4; ++p) {
        EXPECT_EQ(pages[p].size(), counts[p]) << "page " << p + 1;
        for (std::string_view line : pages[p]) EXPECT_LE(characterCount(line), 79u) << line;
    }
    EXPECT_EQ(pages[0][1], "HINWEISE UND BERMERKUNGEN:");
    EXPECT_EQ(pages[2][0], "Nun zu den zwei internen Modi des Programms:");
    EXPECT_EQ(pages[3][0], "Zur Länge und Beschaffenheit der Schlüssel");
    EXPECT_EQ(pages[3][16], "OK. - Das wärs.");
    EXPECT_EQ(pages[3][15], "");
    // The notes' indentation: "1." and "2." at the margin, then three blanks
    // (two on the second line of note 2).
    EXPECT_EQ(pages[0][8].substr(0, 3), "1. ");
    for (std::size_t i = 9; i < 17; ++i) EXPECT_EQ(pages[0][i].substr(0, 4).find_first_not_of(' '), 3u) << i;
    EXPECT_EQ(pages[1][0].substr(0, 3), "2. ");
    EXPECT_EQ(pages[1][1].find_first_not_of(' '), 2u);
    for (std::size_t i = 2; i < 9; ++i) EXPECT_EQ(pages[1][i].find_first_not_of(' '), 3u) << i;
}

}  // namespace
}  // namespace kavex::console
