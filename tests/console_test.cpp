#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "console/information.h"
#include "console/output.h"
#include "console/progress.h"
#include "console/text.h"

namespace kavex::console {
namespace {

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
    EXPECT_EQ(captured(), home + "  0.00% of a -> b encrypted." + home + " 42.19" + home + "100.39" + home +
                              "100.00\r\n");
}

TEST_F(ProgressLine, FiguresTooWideForSixCharactersWidenTheField) {
    line.beginProgress("C", Direction::decryption);
    fakeNow += 1000;
    line.showProgress(1234.5);
    line.endProgress();
    EXPECT_EQ(captured(), home + "  0.00% of C decrypted." + home + "1234.50" + home + "100.00\r\n");
}

// On a terminal, with the run's size known, the rate and the time left
// follow the text (from the fake clock), the rest of the line cleared; a
// line too narrow for them gets the figure alone.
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
                              home + " 75.00" + after + " 9.4 MB/s, 0:03 left\x1b[K" + home + "100.00\r\n");
    line = Progress({1, fakeClock, 40});
    ::testing::internal::CaptureStdout();
    line.beginProgress("a -> b", Direction::encryption, 100'000'000);
    fakeNow += 2000;
    line.showProgress(25);
    line.endProgress();
    EXPECT_EQ(captured(), home + "  0.00% of a -> b encrypted." + home + " 25.00" + home + "100.00\r\n");
}

TEST_F(ProgressLine, ALogGetsOneReadableLine) {
    line = Progress({0, fakeClock});
    line.beginProgress("x -> y", Direction::encryption);
    fakeNow += 1000;
    line.showProgress(50);
    line.endProgress();
    EXPECT_EQ(captured(), "   0.00% of x -> y encrypted.\r 100.00\r\n");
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
