// What a person at a terminal sees: the key prompt, the page pauses and the
// progress line, on a pseudo-terminal.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tool_harness.h"

namespace kavex::testing {
namespace {

TEST(Terminal, KeyPromptIsShownAndTheKeyNotEchoedWithOutputRedirected) {
    ScratchDir dir;
    dir.write("plain.txt", "some text");
    TerminalRun run({"e", "plain.txt", "out.kvx"}, dir.path(), dir / "stdout.txt");
    ASSERT_TRUE(run.waitFor("Please input key: ")) << run.screen();
    run.type("geheimnis\n");
    EXPECT_EQ(run.finish(), 0) << run.screen();
    EXPECT_EQ(run.screen().find("geheimnis"), std::string::npos) << "the key was echoed: " << run.screen();
    const std::string out = dir.read("stdout.txt");
    EXPECT_NE(out.find("DES-Key: 36 bits.\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Please input key"), std::string::npos) << "the prompt went to standard output";
}

TEST(Terminal, InformationPagesWaitForEnterAfterEachPage) {
    ScratchDir dir;
    TerminalRun run({"i"}, dir.path());
    const std::string prompt = "<ENTER> drücken";
    for (std::size_t page = 1; page <= 4; ++page) {
        ASSERT_TRUE(run.waitFor(prompt, page)) << run.screen();
        run.settle(150);
        EXPECT_TRUE(run.running()) << "the pause did not wait, page " << page;
        EXPECT_EQ(run.screen().find("Usage:"), std::string::npos) << "page " << page;
        run.type("\n");
    }
    EXPECT_EQ(run.finish(), 1);
    EXPECT_NE(run.screen().find("Usage:"), std::string::npos);
}

TEST(Terminal, ProgressLineRewritesItsFigureInPlace) {
    ScratchDir dir;
    // Large enough for the reference form to run several tenths of a second.
    dir.write("big.bin", std::string(4'000'000, 'q'));
    TerminalRun run({"e", "-k:k", "-286", "big.bin", "big.kvx"}, dir.path());
    ASSERT_EQ(run.finish(), 0) << run.screen();
    const std::string& screen = run.screen();
    const std::string home = "\r\x1b[C";
    const std::string opening = home + "  0.00% of big.bin -> big.kvx encrypted.";
    const std::size_t start = screen.find(opening);
    ASSERT_NE(start, std::string::npos) << screen;
    const std::string rest = screen.substr(start + opening.size());
    const std::regex line("((?:\r\x1b\\[C[ 0-9]{3}\\.[0-9]{2})*)\r\x1b\\[C100\\.00\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rest, m, line)) << "after the opening text: " << rest;
    EXPECT_GE(m[1].length(), 1) << "no figure was rewritten";
}

}  // namespace
}  // namespace kavex::testing

namespace kavex::testing {
namespace {

TEST(Terminal, CtrlCAtTheKeyPromptEndsWith255AndRestoresEcho) {
    ScratchDir dir;
    dir.write("plain.txt", "x");
    TerminalRun run({"e", "plain.txt", "out.kvx"}, dir.path());
    ASSERT_TRUE(run.waitFor("Please input key: ")) << run.screen();
    EXPECT_FALSE(run.echoing());
    run.type("\x03");
    EXPECT_EQ(run.finish(), 255);
    EXPECT_TRUE(run.echoing());
    EXPECT_FALSE(dir.exists("out.kvx"));
}

}  // namespace
}  // namespace kavex::testing
