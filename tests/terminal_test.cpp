// What a person at a terminal sees: the key prompt, the page pauses and the
// progress line, on a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "console/text.h"
#include "file/file_drivers.h"
#include "screen.h"
#include "tool_harness.h"

namespace kavex::testing {
namespace {

TEST(Terminal, KeyPromptIsShownAndTheKeyNotEchoedWithOutputRedirected) {
    ScratchDir dir;
    dir.write("plain.txt", "some text");
    TerminalRun run({"e", "plain.txt", "out.kvx"}, dir.path(), dir / "stdout.txt");
    ASSERT_TRUE(run.waitFor("Please input key: ")) << run.screen();
    run.type("geheimnis\n");
    ASSERT_TRUE(run.waitFor("Please repeat key: ")) << run.screen();
    EXPECT_FALSE(run.echoing());
    run.type("geheimnis\n");
    EXPECT_EQ(run.finish(), 0) << run.screen();
    EXPECT_EQ(run.screen().find("geheimnis"), std::string::npos) << "the key was echoed: " << run.screen();
    const std::string out = dir.read("stdout.txt");
    EXPECT_NE(out.find("DES-Key: 36 bits.\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Please input key"), std::string::npos) << "the prompt went to standard output";
}

// Binary data never goes to a terminal: standard output that is one, by
// "-" or any of its names, is refused before the source is read, and the
// refusal says to redirect it.
TEST(Terminal, CipherTextIsNeverWrittenToATerminal) {
    for (const char* destination : {"-", "/dev/stdout", "/proc/self/fd/1", "/dev/tty"}) {
        SCOPED_TRACE(destination);
        ScratchDir dir;
        dir.write("plain.txt", std::string(5000, '\x1b'));
        TerminalRun run({"e", "-k:k", "plain.txt", destination}, dir.path());
        EXPECT_EQ(run.finish(), 1);
        EXPECT_NE(run.screen().find("error: the destination is a terminal; redirect the data to a file or a pipe"),
                  std::string::npos)
            << run.screen();
        EXPECT_EQ(run.screen().find("\x1b\x1b"), std::string::npos) << "data on the terminal";
        EXPECT_EQ(run.screen().find("% of "), std::string::npos) << "the source was read";
    }
}

TEST(Terminal, InformationPagesWaitForEnterAfterEachPage) {
    ScratchDir dir;
    TerminalRun run({"i"}, dir.path());
    const std::string prompt = "<ENTER> drücken";
    // A pause that went on without its Enter leaves that Enter unread.
    run.holdTerminal();
    for (std::size_t page = 1; page <= 4; ++page) {
        ASSERT_TRUE(run.waitFor(prompt, page)) << run.screen();
        EXPECT_EQ(run.screen().find("Usage:"), std::string::npos) << "page " << page;
        run.type("\n");
    }
    EXPECT_EQ(run.finish(), 1);
    EXPECT_NE(run.screen().find("Usage:"), std::string::npos);
    EXPECT_EQ(run.untakenInput(), "") << "a pause did not wait for its Enter";
}

// On a real terminal the line is drawn with the cursor codes from column 1;
// how many figures are rewritten follows the run's speed (the rewrite and
// its rate are tested with a fake clock in console_test).
TEST(Terminal, ProgressLineRewritesItsFigureInPlace) {
    ScratchDir dir;
    dir.write("big.bin", std::string(4'000'000, 'q'));
    TerminalRun run({"e", "-k:k", "-286", "big.bin", "big.kvx"}, dir.path());
    ASSERT_EQ(run.finish(), 0) << run.screen();
    const std::string& screen = run.screen();
    const std::string home = "\r\x1b[C";
    const std::string opening = home + "  0.00% of big.bin -> big.kvx encrypted.";
    const std::size_t start = screen.find(opening);
    ASSERT_NE(start, std::string::npos) << screen;
    const std::string rest = screen.substr(start + opening.size());
    // Each rewrite: the figure at column 1, then the rate and time left
    // behind the text where a rewrite had them; at the end the time taken.
    const std::regex line(
        "((?:\r\x1b\\[C[ 0-9]{3}\\.[0-9]{2}(?:\x1b\\[[0-9]+C(?: [0-9]+\\.[0-9] MB/s, [0-9:]+ left)?\x1b\\[K)?)*)"
        "\r\x1b\\[C100\\.00\x1b\\[[0-9]+C [0-9]+:[0-9]{2} elapsed(?:, [0-9]+\\.[0-9] MB/s)?\x1b\\[K\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rest, m, line)) << "after the opening text: " << rest;
}

// The line read back as a terminal shows it, on terminals of two widths
// that take the cursor codes and on one that does not: one row whatever
// the names, their ends kept, a readable figure at every rewrite.
TEST(Terminal, ProgressLineKeepsToOneRowOfTheTerminal) {
    ScratchDir dir;
    ::mkdir((dir / "a-rather-long-folder-name-for-the-photos").c_str(), 0700);
    const std::string photos = dir / "a-rather-long-folder-name-for-the-photos/my-photos-2026.tar";
    dir.write("a-rather-long-folder-name-for-the-photos/my-photos-2026.tar", std::string(4'000'000, 'p'));
    dir.write("big.bin", std::string(4'000'000, 'q'));
    const struct {
        const char* term;
        unsigned short columns;
        std::string source;
        std::string destination;
        std::string text;  // the closing row up to the direction text
        bool tail;         // the time taken and the rate behind it
    } rows[] = {
        {"xterm", 80, "big.bin", "big.kvx", " 100.00% of big.bin -> big.kvx encrypted.", true},
        {"xterm-256color", 80, photos, photos + ".kvx",
         " 100.00% of …/my-photos-2026.tar -> …/my-photos-2026.tar.kvx encrypted.", false},
        {"xterm", 40, photos, photos + ".kvx", " 100.00% of …6.tar -> …r.kvx encrypted.", false},
        {"dumb", 80, photos, "b.kvx", " 100.00% of …/my-photos-2026.tar -> b.kvx encrypted.", true},
        {"dumb", 40, "big.bin", "big.kvx", " 100.00% of …g.bin -> …g.kvx encrypted.", false},
    };
    const std::regex state(
        " [ 0-9]{2}[0-9]\\.[0-9]{2}% of .+ encrypted\\.( [0-9.]+ MB/s, [0-9:]+ left| [0-9:]+ elapsed(, [0-9.]+ MB/s)?)?");
    const std::regex closing(" [0-9]+:[0-9]{2} elapsed(, [0-9]+\\.[0-9] MB/s)?");
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.term) + ", " + std::to_string(row.columns) + " columns, " + row.destination);
        TerminalRun run({{toolPath(), "e", "-k:DemoKey16Zeichen", row.source, row.destination},
                         {std::string("TERM=") + row.term},
                         row.columns},
                        dir.path());
        ASSERT_EQ(run.finish(), 0) << run.screen();
        const std::string before = "Mode: ECB (Electronic Code Book)\r\n";
        const std::size_t start = run.screen().find(before);
        ASSERT_NE(start, std::string::npos) << run.screen();
        const std::string output = run.screen().substr(start + before.size());
        const Screen screen = showOnScreen(output, row.columns);
        EXPECT_FALSE(screen.wrapped) << output;
        EXPECT_EQ(screen.unknownCodes, "");
        ASSERT_EQ(screen.rows.size(), 2u) << output;
        EXPECT_EQ(screen.rows[1], "");
        const std::string& last = screen.rows[0];
        ASSERT_EQ(last.substr(0, row.text.size()), row.text) << last;
        const std::string tail = last.substr(row.text.size());
        if (row.tail)
            EXPECT_TRUE(std::regex_match(tail, closing)) << last;
        else
            EXPECT_EQ(tail, "");
        for (const std::string& seen : screen.states) {
            if (seen.empty()) continue;  // before the opening text
            EXPECT_LT(console::characterCount(seen), row.columns) << "the last column is written: " << seen;
            EXPECT_TRUE(std::regex_match(seen, state)) << seen;
        }
        if (std::string(row.term) == "dumb") {
            EXPECT_EQ(output.find('\x1b'), std::string::npos) << "cursor codes to a dumb terminal";
        }
    }
}

}  // namespace
}  // namespace kavex::testing

namespace kavex::testing {
namespace {

// Ctrl-C and Ctrl-\ at the key prompt: 255, echo back, the row ended,
// nothing created.
TEST(Terminal, InterruptsAtTheKeyPromptEndWith255AndRestoreEcho) {
    for (const char* key : {"\x03", "\x1c"}) {
        ScratchDir dir;
        dir.write("plain.txt", "x");
        TerminalRun run({"e", "plain.txt", "out.kvx"}, dir.path());
        ASSERT_TRUE(run.waitFor("Please input key: ")) << run.screen();
        EXPECT_FALSE(run.echoing());
        run.type(key);
        EXPECT_EQ(run.finish(), 255) << static_cast<int>(key[0]);
        EXPECT_TRUE(run.echoing());
        EXPECT_FALSE(dir.exists("out.kvx"));
        // The row ends: the shell's prompt does not follow the tool's.
        EXPECT_NE(run.screen().find("Please input key: \r\n"), std::string::npos) << run.screen();
    }
}

// A signal the instant the prompt is out, before the program waits for the
// line, still ends the run: it is never noted and then slept through.
TEST(Terminal, AnInterruptAsThePromptAppearsIsHeard) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        ScratchDir dir;
        dir.write("plain.txt", "x");
        TerminalRun run({"e", "plain.txt", "out.kvx"}, dir.path());
        ASSERT_TRUE(run.waitFor("Please input key: ")) << run.screen();
        ::kill(run.toolPid(), SIGINT);
        ASSERT_EQ(run.finish(20000), 255) << "attempt " << attempt;
        EXPECT_FALSE(dir.exists("out.kvx"));
    }
}

// Standard input carries the data: the key is asked on the terminal, twice
// for an encryption, and the data stays untouched by the prompt.
TEST(Terminal, TheKeyIsAskedOnTheTerminalWhenStandardInputCarriesTheData) {
    ScratchDir dir;
    dir.write("plain.txt", "aus der Standardeingabe");
    ASSERT_EQ(runTool({"e", "-k:geheim", "plain.txt", "ref.kvx"}, "", dir.path()).exitCode, 0);
    TerminalRun run({"e", "-", "out.kvx"}, dir.path(), {}, false, dir / "plain.txt");
    ASSERT_TRUE(run.waitFor("Please input key: ")) << run.screen();
    run.type("geheim\n");
    ASSERT_TRUE(run.waitFor("Please repeat key: ")) << run.screen();
    run.type("geheim\n");
    EXPECT_EQ(run.finish(), 0) << run.screen();
    EXPECT_EQ(dir.read("out.kvx"), dir.read("ref.kvx"));
}

// A mismatch asks again; the third ends the run before anything is created.
TEST(Terminal, DifferentKeysAreAskedAgainThreeTimesThenRefused) {
    ScratchDir dir;
    dir.write("plain.txt", "x");
    TerminalRun run({"e", "plain.txt", "out.kvx"}, dir.path());
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(run.waitFor("Please input key: ", attempt)) << run.screen();
        run.type("geheimnis\n");
        ASSERT_TRUE(run.waitFor("Please repeat key: ", attempt)) << run.screen();
        run.type("geheimnix\n");
        if (attempt < 3) {
            ASSERT_TRUE(run.waitFor("The keys differ; type the key again.", attempt)) << run.screen();
        }
    }
    EXPECT_EQ(run.finish(), 1);
    EXPECT_NE(run.screen().find("error: the keys differ\r\n\r\nUsage:"), std::string::npos) << run.screen();
    EXPECT_FALSE(dir.exists("out.kvx"));
    EXPECT_TRUE(run.echoing());
}

// The second try that matches encrypts with that key.
TEST(Terminal, TheSecondTryOfAMistypedKeyIsTaken) {
    ScratchDir dir;
    dir.write("plain.txt", "zweiter Versuch");
    ASSERT_EQ(runTool({"e", "-k:geheim", "plain.txt", "ref.kvx"}, "", dir.path()).exitCode, 0);
    TerminalRun run({"e", "plain.txt", "out.kvx"}, dir.path());
    ASSERT_TRUE(run.waitFor("Please input key: ")) << run.screen();
    run.type("geheim\n");
    ASSERT_TRUE(run.waitFor("Please repeat key: ")) << run.screen();
    run.type("geheum\n");
    ASSERT_TRUE(run.waitFor("Please input key: ", 2)) << run.screen();
    run.type("geheim\n");
    ASSERT_TRUE(run.waitFor("Please repeat key: ", 2)) << run.screen();
    run.type("geheim\n");
    EXPECT_EQ(run.finish(), 0) << run.screen();
    EXPECT_EQ(dir.read("out.kvx"), dir.read("ref.kvx"));
}

// On a terminal, a file that restored data looking wrong would replace is
// asked about: "Yes" replaces it, anything else keeps it.
TEST(Terminal, AFileThatAWrongKeysResultWouldReplaceIsAskedAbout) {
    for (const bool yes : {true, false}) {
        SCOPED_TRACE(yes ? "Yes" : "no");
        ScratchDir dir;
        std::string text;
        while (text.size() < 20000) text += "Die Datei bleibt, wenn der Schlüssel nicht passt.\n";
        dir.write("text.txt", text);
        ASSERT_EQ(runTool({"e", "-k:richtig", "text.txt", "text.kvx"}, "", dir.path()).exitCode, 0);
        dir.write("keep.txt", "the user's own file");
        TerminalRun run({"d", "-k:falsch", "text.kvx", "keep.txt"}, dir.path());
        ASSERT_TRUE(run.waitFor("Replace 'keep.txt' with it? Type \"Yes\" or something else if not.")) << run.screen();
        ASSERT_TRUE(run.waitFor("Your answer: ")) << run.screen();
        run.type(yes ? "Yes\n" : "no\n");
        EXPECT_EQ(run.finish(), yes ? 0 : keptFileExitCode) << run.screen();
        EXPECT_EQ(dir.read("keep.txt") == "the user's own file", !yes);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"keep.txt", "text.kvx", "text.txt"}));
    }
}

// What was typed before the prompt appeared is kept, not flushed away. The
// start value comes from a FIFO, which holds the run before it asks until
// the key has been typed.
TEST(Terminal, KeyTypedAheadIsKept) {
    ScratchDir dir;
    dir.write("plain.txt", "typed ahead");
    dir.write("start.txt", "anfang\n");
    ASSERT_EQ(runTool({"e", "-k:vorab", "-cbcfile:start.txt", "plain.txt", "box.kvx"}, "", dir.path()).exitCode, 0);
    ASSERT_EQ(::mkfifo((dir / "start").c_str(), 0600), 0);
    TerminalRun run({"d", "-cbcfile:start", "box.kvx", "back.txt"}, dir.path());
    run.type("vorab\n");
    const int start = ::open((dir / "start").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(start, 0);
    ASSERT_EQ(::write(start, "anfang\n", 7), 7);
    ::close(start);
    EXPECT_EQ(run.finish(30000), 0) << run.screen();
    EXPECT_EQ(dir.read("back.txt"), "typed ahead");
}

// Ctrl-Z at the prompt gives the shell its terminal back with echo; going
// on turns echo off again for the rest of the key.
TEST(Terminal, SuspendAtThePromptRestoresEchoUntilContinued) {
    ScratchDir dir;
    dir.write("plain.txt", "suspended");
    ASSERT_EQ(runTool({"e", "-k:k", "plain.txt", "box.kvx"}, "", dir.path()).exitCode, 0);
    TerminalRun run({"d", "box.kvx", "back.txt"}, dir.path(), {}, true);
    ASSERT_TRUE(run.waitFor("Please input key: ")) << run.screen();
    EXPECT_FALSE(run.echoing());
    const int tool = run.toolPid();
    // Stopped, the handler is through; continued, it is through once the
    // tool waits for the key again (it was stopped in its raise()).
    ::kill(tool, SIGTSTP);
    ASSERT_TRUE(waitUntilStopped(tool));
    EXPECT_TRUE(run.echoing()) << "echo stays off while the program is suspended";
    ::kill(tool, SIGCONT);
    ASSERT_TRUE(waitUntilInCall(std::to_string(tool), SYS_ppoll));
    EXPECT_FALSE(run.echoing()) << "echo is back on after continuing";
    run.type("k\n");
    EXPECT_EQ(run.finish(20000), 0) << run.screen();
    EXPECT_EQ(dir.read("back.txt"), "suspended");
    EXPECT_TRUE(run.echoing());
}

}  // namespace
}  // namespace kavex::testing
