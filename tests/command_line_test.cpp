// The command line as a table of scenarios, each run as a subprocess with its
// standard output and error captured apart.
#include <gtest/gtest.h>

#include <grp.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "console/text.h"
#include "platform/platform.h"
#include "run/run.h"
#include "tool_harness.h"

namespace kavex::testing {
namespace {

const std::string plain = "Hello, world!";  // 13 bytes
const std::string name100(100, 'n');
const std::string name79(79, 'n');
const std::string name300(300, 'n');  // longer than a file system allows

// Reads `fd` (a pipe) until `needle` has come; false when its writers are
// gone first, or a hung run is given up.
bool readUntil(int fd, const std::string& needle, std::string& seen) {
    while (seen.find(needle) == std::string::npos) {
        struct pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, 120'000) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
        if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

struct Scenario {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    std::vector<std::string> outLines;  // must appear in this order, as whole lines
    std::vector<std::string> errText;   // must appear in this order (the prompt has no line end)
    std::vector<std::string> mustExist;
    std::vector<std::string> mustNotExist;
    std::vector<std::string> outNot = {};  // lines that must not appear on standard output
};

const std::vector<std::string> banner = {"KAVEX 0.9 - Data Encryption & Decryption"};
const std::string usageFirst = "Usage:";
const std::string usageLast = "No warranty of any kind: you use this program entirely at your own risk.";

std::vector<std::string> refusal(const std::string& message) { return {message, "", usageFirst, usageLast}; }

const Scenario scenarios[] = {
    {"no parameter gives the usage", {}, "", 1, {banner[0], "", usageFirst, usageLast}, {}, {}, {}},
    {"capital command refused", {"E", "-k:x", "plain.txt", "out.kvx"}, "", 1, {"", usageFirst}, {}, {}, {"out.kvx"}},
    {"capital information word is no information word", {"I"}, "", 1, {usageFirst}, {}, {}, {},
     {"HINWEISE UND BERMERKUNGEN:"}},
    {"longer first word", {"ed", "plain.txt", "out.kvx"}, "", 1, {usageFirst}, {}, {}, {"out.kvx"}},
    {"unknown one-letter command", {"x"}, "", 1, {usageFirst}, {}, {}, {}},
    {"command alone", {"e"}, "", 1, refusal("error: missing filenames"), {}, {}, {}},
    {"one name only", {"e", "-k:x", "plain.txt"}, "", 1, refusal("error: missing filenames"), {}, {}, {}},
    {"third name", {"e", "-k:x", "plain.txt", "out.kvx", "third"}, "", 1, refusal("invalide parameter: third"), {},
     {}, {"out.kvx"}},
    {"capital switch", {"e", "-K:x", "plain.txt", "out.kvx"}, "", 1, refusal("invalide parameter: -K:x"), {}, {},
     {"out.kvx"}},
    {"capital CBC switch", {"e", "-CBC", "plain.txt", "out.kvx"}, "", 1, refusal("invalide parameter: -CBC"), {},
     {}, {}},
    {"drive switch without letter", {"e", "-drive:"}, "", 1, refusal("invalide parameter: -drive:"), {}, {}, {}},
    {"drive switch with two letters", {"e", "-drive:ab"}, "", 1, refusal("invalide parameter: -drive:ab"), {}, {},
     {}},
    {"drive switch counts characters, not bytes", {"e", "-k:k", "-drive:ä"}, "", 1, {},
     {"Error: Unable to access Driveä\r\nkavex: 'ä' is not a drive letter\r\n"}, {}, {}},
    {"unknown switch", {"d", "-x", "plain.txt", "out.kvx"}, "", 1, refusal("invalide parameter: -x"), {}, {}, {}},
    {"CBC key line written while parsing",
     {"e", "-cbc:abc", "-x", "plain.txt", "out.kvx"},
     "",
     1,
     {"CBC-Key: 12 bits.", "invalide parameter: -x", "", usageFirst},
     {},
     {},
     {"out.kvx"}},
    {"empty CBC key", {"e", "-cbc:", "-k:k", "plain.txt", "out.kvx"}, "", 0,
     {"CBC-Key: 0 bits.", "DES-Key: 4 bits.", "Mode: CBC (Cipher Block Chaining)"}, {}, {"out.kvx"}, {}},
    {"switches after the names, forced class",
     {"e", "plain.txt", "out.kvx", "-k:key", "-386", "-486"},
     "",
     0,
     {banner[0], "DES-Key: 12 bits.", "Mode: ECB (Electronic Code Book)"},
     {"   0.00% of plain.txt -> out.kvx encrypted.\r 100.00"},
     {"out.kvx"},
     {},
     {"80486-Processor detected."}},
    {"detection line without a CPU switch",
     {"e", "-k:key", "plain.txt", "out.kvx"},
     "",
     0,
     {"80486-Processor detected.", "DES-Key: 12 bits.", "Mode: ECB (Electronic Code Book)"},
     {},
     {"out.kvx"},
     {}},
    {"sixteen characters and more report 64 bits", {"e", "-k:0123456789abcdefXYZ", "plain.txt", "out.kvx"}, "", 0,
     {"DES-Key: 64 bits."}, {}, {"out.kvx"}, {}},
    {"long names are used whole", {"e", "-k:k", "plain.txt", name100}, "", 0, {}, {}, {name100}, {name79}},
    {"a name the system refuses is a stop that names it",
     {"e", "-k:k", "plain.txt", name300},
     "",
     3,
     {},
     {"Runtime error 003 at create destination '" + name300 + "' (File name too long)."},
     {},
     {}},
    {"key prompt reads a line of standard input",
     {"e", "plain.txt", "out.kvx"},
     "geheim\nrest\n",
     0,
     {"DES-Key: 24 bits."},
     {"Please input key: "},
     {"out.kvx"},
     {}},
    {"empty -k: asks for the key", {"e", "-k:", "plain.txt", "out.kvx"}, "abc\n", 0, {"DES-Key: 12 bits."},
     {"Please input key: "}, {"out.kvx"}, {}},
    {"empty key line gives an empty key", {"e", "plain.txt", "out.kvx"}, "\n", 0, {"DES-Key: 0 bits."}, {},
     {"out.kvx"}, {}},
    {"end of input at the key prompt gives no key", {"e", "plain.txt", "out.kvx"}, "", 1,
     refusal("error: no key given"), {"Please input key: "}, {}, {"out.kvx"}, {"DES-Key: 0 bits."}},
    {"missing source",
     {"e", "-k:k", "missing.txt", "out.kvx"},
     "",
     2,
     {"DES-Key: 4 bits."},
     {"Runtime error 002 at open source 'missing.txt' (No such file or directory)."},
     {},
     {"out.kvx"}},
    {"missing directory of the source",
     {"e", "-k:k", "nodir/missing.txt", "out.kvx"},
     "",
     3,
     {},
     {"Runtime error 003 at open source 'nodir/missing.txt' (No such file or directory)."},
     {},
     {"out.kvx"}},
    {"source is a directory",
     {"e", "-k:k", "adir", "out.kvx"},
     "",
     5,
     {},
     {"Runtime error 005 at open source 'adir' (Is a directory)."},
     {},
     {"out.kvx"}},
    {"destination in a missing directory",
     {"e", "-k:k", "plain.txt", "nodir/out.kvx"},
     "",
     3,
     {},
     {"Runtime error 003 at create destination 'nodir/out.kvx' (No such file or directory)."},
     {},
     {}},
    {"disk full", {"e", "-k:k", "plain.txt", "/dev/full"}, "", 101, {},
     {"Runtime error 101 at write destination '/dev/full' (No space left on device).\r\n"}, {}, {}},
    // Standard output named otherwise is standard output: the data alone,
    // every text on standard error.
    {"the program's own standard output carries the data alone", {"d", "-k:key", "good.kvx", "/dev/stdout"}, "", 0,
     {plain}, {banner[0], "DES-Key: 12 bits."}, {}, {}, {banner[0], "DES-Key: 12 bits."}},
    {"destination is the program's own standard error", {"d", "-k:key", "good.kvx", "/dev/stderr"}, "", 1, {},
     {"error: the destination is the program's own output\r\n\r\nUsage:\r\n"}, {}, {}},
    {"a FIFO as destination is refused, not waited on", {"e", "-k:k", "plain.txt", "fifo"}, "", 5, {},
     {"Runtime error 005 at create destination 'fifo' (a FIFO or socket)."}, {}, {}},
    {"the null device takes the data", {"e", "-k:k", "plain.txt", "/dev/null"}, "", 0, {}, {" 100.00\r\n"}, {}, {}},
    {"help", {"--help"}, "", 0, {"", usageFirst, usageLast}, {}, {}, {}, {banner[0]}},
    {"-h", {"-h"}, "", 0, {"", usageFirst, usageLast}, {}, {}, {}, {banner[0]}},
    {"--help after a command", {"e", "-k:k", "plain.txt", "out.kvx", "--help"}, "", 0, {usageFirst, usageLast}, {},
     {}, {"out.kvx"}, {banner[0]}},
    {"version", {"--version"}, "", 0, {"KAVEX 0.9"}, {}, {}, {}, {banner[0]}},
    {"same file by name", {"e", "-k:k", "plain.txt", "plain.txt"}, "", 1, {},
     {"error: source and destination are the same file\r\n\r\nUsage:\r\n"}, {"plain.txt"}, {}},
    {"same file through a symbolic link", {"e", "-k:k", "plain.txt", "link.txt"}, "", 1, {},
     {"error: source and destination are the same file\r\n\r\nUsage:\r\n"}, {}, {}},
    {"same file through a hard link", {"d", "-k:k", "good.kvx", "hard.kvx"}, "", 1, {},
     {"error: source and destination are the same file\r\n\r\nUsage:\r\n"}, {}, {}},
    {"same file through another path", {"e", "-k:k", "plain.txt", "adir/../plain.txt"}, "", 1, {},
     {"error: source and destination are the same file\r\n\r\nUsage:\r\n"}, {}, {}},
    {"restores a container", {"d", "-k:key", "good.kvx", "back.txt"}, "", 0, {"DES-Key: 12 bits."},
     {"   0.00% of good.kvx -> back.txt decrypted.\r 100.00"}, {"back.txt"}, {}},
    {"wrong magic", {"d", "-k:k", "badmagic.kvx", "out.txt"}, "", 1, {}, {"Not a correctKAVEX 0.9-File!\r\n"}, {},
     {"out.txt"}},
    {"magic in other letter case", {"d", "-k:k", "lowercase.kvx", "out.txt"}, "", 1, {},
     {"Not a correctKAVEX 0.9-File!\r\n"}, {}, {"out.txt"}},
    {"container shorter than the magic", {"d", "-k:k", "short5.kvx", "out.txt"}, "", 100, {},
     {"Runtime error 100 at read header of source 'short5.kvx' (file too short)."}, {}, {"out.txt"}},
    {"container without remainder byte", {"d", "-k:k", "short9.kvx", "out.txt"}, "", 100, {},
     {"Runtime error 100 at read header of source 'short9.kvx' (file too short)."}, {}, {"out.txt"}},
    {"remainder above 7", {"d", "-k:k", "remainder9.kvx", "out.txt"}, "", 1, {}, {"Not a correctKAVEX 0.9-File!"},
     {}, {"out.txt"}},
    {"remainder without a block", {"d", "-k:k", "noblock.kvx", "out.txt"}, "", 1, {},
     {"Not a correctKAVEX 0.9-File!"}, {}, {"out.txt"}},
    {"body of broken blocks", {"d", "-k:k", "broken.kvx", "out.txt"}, "", 1, {}, {"Not a correctKAVEX 0.9-File!"},
     {}, {"out.txt"}},
    {"information ignores further parameters",
     {"i", "-x", "a", "b", "c"},
     "\n\n\n\n",
     1,
     {"HINWEISE UND BERMERKUNGEN:", "OK. - Das wärs.", "", usageFirst},
     {"<ENTER> drücken"},
     {},
     {}},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class CommandLine : public ::testing::TestWithParam<Scenario> {};

void expectTextInOrder(const std::string& text, const std::vector<std::string>& expected, const char* stream) {
    std::size_t at = 0;
    for (const auto& want : expected) {
        const std::size_t found = text.find(want, at);
        EXPECT_NE(found, std::string::npos) << stream << " lacks, in order: \"" << want << "\"";
        if (found != std::string::npos) at = found + want.size();
    }
}

// Each expected line must be found after the one before it.
void expectLinesInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected,
                        const char* stream) {
    std::size_t at = 0;
    for (const auto& want : expected) {
        while (at < lines.size() && lines[at] != want) ++at;
        EXPECT_LT(at, lines.size()) << stream << " lacks, in order: \"" << want << "\"";
        if (at < lines.size()) ++at;
    }
}

TEST_P(CommandLine, Scenario) {
    const Scenario& s = GetParam();
    ScratchDir dir;
    dir.write("plain.txt", plain);
    dir.write("badmagic.kvx", "KAVEX 0.8" + std::string(9, '\0'));
    dir.write("lowercase.kvx", "kavex 0.9" + std::string(9, '\0'));
    dir.write("short5.kvx", "KAVEX");
    dir.write("short9.kvx", "KAVEX 0.9");
    dir.write("remainder9.kvx", "KAVEX 0.9\x09" + std::string(8, '\0'));
    dir.write("noblock.kvx", "KAVEX 0.9\x03");
    dir.write("broken.kvx", "KAVEX 0.9" + std::string(1, '\0') + std::string(12, 'x'));
    ::mkdir((dir / "adir").c_str(), 0700);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("plain.txt", (dir / "link.txt").c_str()), 0);
    ASSERT_EQ(runTool({"e", "-k:key", "plain.txt", "good.kvx"}, "", dir.path()).exitCode, 0);
    ASSERT_EQ(::link((dir / "good.kvx").c_str(), (dir / "hard.kvx").c_str()), 0);
    const std::string container = dir.read("good.kvx");

    const ToolResult r = runTool(s.args, s.input, dir.path());
    EXPECT_EQ(r.exitCode, s.exitCode) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    const auto out = linesOf(r.out);
    expectLinesInOrder(out, s.outLines, "standard output");
    expectTextInOrder(r.err, s.errText, "standard error");
    for (const auto& line : s.outNot)
        EXPECT_EQ(std::find(out.begin(), out.end(), line), out.end()) << "standard output has \"" << line << "\"";
    for (const auto& name : s.mustExist) EXPECT_TRUE(dir.exists(name)) << name << " must exist";
    for (const auto& name : s.mustNotExist) EXPECT_FALSE(dir.exists(name)) << name << " must not exist";
    EXPECT_EQ(dir.read("plain.txt"), plain) << "the source was changed";
    EXPECT_EQ(dir.read("good.kvx"), container) << "the container was changed";
    if (std::string(s.name) == "restores a container") {
        EXPECT_EQ(dir.read("back.txt"), plain);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(scenarios), [](const auto& info) {
    std::string name;
    for (char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

// Before the routing everything is on standard output; the progress line and
// a runtime stop come after it, on standard error.
TEST(CommandLineStreams, ReportLinesOnOutputProgressAndStopOnError) {
    ScratchDir dir;
    dir.write("plain.txt", plain);
    const ToolResult ok = runTool({"e", "-k:abc", "plain.txt", "out.kvx"}, "", dir.path());
    EXPECT_EQ(linesOf(ok.out), (std::vector<std::string>{
                                   "KAVEX 0.9 - Data Encryption & Decryption",
                                   "64-bit block cipher in ECB and CBC mode, for files and whole drives",
                                   "80486-Processor detected.", "DES-Key: 12 bits.",
                                   "Mode: ECB (Electronic Code Book)"}));
    EXPECT_EQ(ok.err, "   0.00% of plain.txt -> out.kvx encrypted.\r 100.00\r\n");
    const ToolResult stop = runTool({"e", "-k:abc", "gone.txt", "out2.kvx"}, "", dir.path());
    EXPECT_EQ(stop.out.find("Runtime error"), std::string::npos);
    EXPECT_NE(stop.err.find("Runtime error 002 at open source 'gone.txt'"), std::string::npos);
}

TEST(CommandLineStreams, KeyValuesAreHiddenFromTheProcessList) {
    ScratchDir dir;
    // The key prompt on standard error comes after the values were hidden;
    // a FIFO as its input keeps the process waiting while its command line
    // is read.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "texts").c_str(), 0600), 0);
    const int texts = ::open((dir / "texts").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(texts, 0);
    const int pid = startTool({"e", "-cbc:chainsecret", "-k:", "a", "b"}, dir.path(), dir / "fifo", {}, dir / "texts");
    const int writer = ::open((dir / "fifo").c_str(), O_WRONLY | O_CLOEXEC);
    std::string said;
    const bool prompted = readUntil(texts, "Please input key: ", said);
    std::string cmdline;
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        cmdline.assign(std::istreambuf_iterator<char>(in), {});
    }
    ::close(writer);
    EXPECT_EQ(waitTool(pid), 1);
    ::close(texts);
    ASSERT_TRUE(prompted) << said;
    EXPECT_NE(cmdline.find("-cbc:xxxxxxxxxxx"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("chainsecret"), std::string::npos) << cmdline;
}

// A page pause fed from a file takes one line of it; at the end of the
// input the pauses return at once.
TEST(CommandLineStreams, InformationPagesTakeOneInputLinePerPause) {
    ScratchDir dir;
    const ToolResult r = runTool({"i"}, "one\ntwo\nthree\nfour\nfive\n", dir.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.inputConsumed, 19) << "four lines, no more";
    // Banner, four pages each with the pause's empty line, and the usage text.
    EXPECT_EQ(linesOf(r.out).size(), 2u + 18 + 10 + 15 + 18 + 21);
    EXPECT_EQ(linesOf(r.out).back(), usageLast);
    const ToolResult empty = runTool({"?"}, "", dir.path());
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_EQ(linesOf(empty.out).back(), usageLast);
    // Every line of the texts fits 79 columns.
    for (const std::string& line : linesOf(r.out)) EXPECT_LE(console::characterCount(line), 79u) << line;
}

// A run killed hard in the middle leaves nothing: the destination is an
// unnamed file until it is complete, and the old one stays as it was.
TEST(CommandLineStreams, HardKillInTheMiddleLeavesNothing) {
    ScratchDir dir;
    dir.write("big.kvx", "the old container");
    // The source is a pipe this test feeds and never ends: once a write into
    // it has gone through, the tool has read that much, its unnamed
    // destination holds the header and whatever units it wrote, and it waits
    // for more. Then the kill.
    ASSERT_EQ(::mkfifo((dir / "source").c_str(), 0600), 0);
    const int feed = ::open((dir / "source").c_str(), O_RDWR);
    ASSERT_GE(feed, 0);
    const int pid = startTool({"e", "-k:k", "-", "big.kvx"}, dir.path(), dir / "source");
    const std::string part(3 << 20, 'q');
    ASSERT_EQ(::write(feed, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    ::kill(pid, SIGKILL);
    EXPECT_EQ(waitTool(pid), 1000 + SIGKILL);
    ::close(feed);
    EXPECT_EQ(dir.read("big.kvx"), "the old container");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"big.kvx", "source"}));
}

// Under a file size limit the write fails like a full disk (101), with its
// message, instead of the process being killed; nothing is left.
// A process limit that lets at most the first thread start: the threads
// already running are joined and the run ends with the thread's failure as a
// runtime stop (EAGAIN is 033), not with an abort; nothing is left.
TEST(CommandLineStreams, AThreadThatCannotStartIsAStop033) {
    if (platform::usableProcessors() < 2) GTEST_SKIP() << "one processor: the run starts no threads";
    ScratchDir dir;
    // Another user may work in it: root is not held to a process limit.
    ::chmod(dir.path().c_str(), 0777);
    // Several units: a run of one unit starts no threads.
    dir.write("plain.txt", std::string(4'000'000, 'p'));
    ::chmod((dir / "plain.txt").c_str(), 0644);
    const ScratchDir bin;
    const std::string tool = toolForOthers(bin);
    if (tool.empty() && ::geteuid() == 0) GTEST_SKIP() << "the scratch folders are closed to other users";
    const ToolResult r = runTool({"e", "-k:k", "plain.txt", "out.kvx"}, "", dir.path(), {}, [] {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(125);
        const struct rlimit two {2, 2};
        (void)::setrlimit(RLIMIT_NPROC, &two);
    }, tool);
    ASSERT_NE(r.exitCode, 125) << "could not become another user";
    EXPECT_EQ(r.exitCode, 33) << r.out << r.err;
    EXPECT_NE(r.err.find("Runtime error 033 at start a thread ("), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"plain.txt"}) << "something was left";
}

// What would stop a run at its end is refused before anything is read: a
// link loop, a file that is immutable or append-only; a name as long as the
// folder allows is replaced (its temporary's name is short).
TEST(CommandLineStreams, DestinationsThatCannotBeReplacedAreRefusedFirst) {
    ScratchDir dir;
    dir.write("plain.txt", plain);
    ASSERT_EQ(::symlink("loop2", (dir / "loop1").c_str()), 0);
    ASSERT_EQ(::symlink("loop1", (dir / "loop2").c_str()), 0);
    const std::string longName(250, 'l');
    dir.write(longName, "old");
    dir.write("frozen", "old");
    dir.write("appendonly", "old");
    const bool flags = ::geteuid() == 0 && std::system(("chattr +i '" + (dir / "frozen") + "' 2>/dev/null").c_str()) == 0 &&
                       std::system(("chattr +a '" + (dir / "appendonly") + "' 2>/dev/null").c_str()) == 0;
    const struct {
        const char* name;
        std::string destination;
        int exitCode;
        std::string says;
        bool needsFlags;
    } rows[] = {
        {"a symbolic link loop", "loop1", 3,
         "Runtime error 003 at create destination 'loop1' (Too many levels of symbolic links).", false},
        {"an immutable file", "frozen", 5, "Runtime error 005 at create destination 'frozen' (Operation not permitted).",
         true},
        {"an append-only file", "appendonly", 5,
         "Runtime error 005 at create destination 'appendonly' (Operation not permitted).", true},
        {"a 250-byte name", longName, 0, "100.00", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsFlags && !flags) {
            std::cout << "[ NOT RUN  ] " << row.name << ": needs root and a file system with the flags\n";
            continue;
        }
        const ToolResult r = runTool({"e", "-k:k", "plain.txt", row.destination}, "", dir.path());
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
        if (row.exitCode != 0) {
            EXPECT_EQ(r.err.find("% of"), std::string::npos) << "refused only after the run began";
        }
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "loop1"));
    EXPECT_NE(dir.read(longName), "old");
    if (flags) {
        EXPECT_EQ(std::system(("chattr -i '" + (dir / "frozen") + "'; chattr -a '" + (dir / "appendonly") + "'").c_str()),
                  0);
        EXPECT_EQ(dir.read("frozen"), "old");
        EXPECT_EQ(dir.read("appendonly"), "old");
    }
    std::vector<std::string> left = dir.entries();
    EXPECT_EQ(left.size(), 6u) << "a temporary was left";
}

// Another user's link in a sticky folder that all may write is not
// followed (the kernel's rule), so it cannot steer a run as root into a file
// of root's; a folder with write and search permission alone is enough to
// create in.
TEST(CommandLineStreams, LinksAndFoldersAsTheKernelAllowsThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant another user's link and to be another user";
    ScratchDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // The runs as another user take a copy of the tool that user can reach.
    const ScratchDir bin;
    const std::string tool = toolForOthers(bin);
    if (tool.empty()) GTEST_SKIP() << "the scratch folders are closed to other users";
    dir.write("plain.txt", plain);
    ::chmod((dir / "plain.txt").c_str(), 0644);
    dir.write("secret", "root's own");
    ::chmod((dir / "secret").c_str(), 0600);
    ASSERT_EQ(::mkdir((dir / "shared").c_str(), 01777), 0);
    ::chmod((dir / "shared").c_str(), 01777);
    ASSERT_EQ(::symlink((dir / "secret").c_str(), (dir / "shared/planted").c_str()), 0);
    ASSERT_EQ(::lchown((dir / "shared/planted").c_str(), 65534, 65534), 0);
    const ToolResult planted = runTool({"e", "-k:k", "plain.txt", "shared/planted"}, "", dir.path());
    EXPECT_EQ(planted.exitCode, 5);
    EXPECT_NE(planted.err.find("Runtime error 005 at create destination 'shared/planted' (Permission denied)."),
              std::string::npos)
        << planted.err;
    EXPECT_EQ(dir.read("secret"), "root's own");
    // Root's own link there is followed (to a file: a link to nothing is
    // refused, as cp refuses it).
    dir.write("mine", "old");
    ASSERT_EQ(::symlink((dir / "mine").c_str(), (dir / "shared/own").c_str()), 0);
    EXPECT_EQ(runTool({"e", "-k:k", "plain.txt", "shared/own"}, "", dir.path()).exitCode, 0);
    EXPECT_NE(dir.read("mine"), "old");

    // The same rule as another user: a third user's link there is not
    // followed, the folder owner's and the runner's own are.
    ASSERT_EQ(::mkdir((dir / "open").c_str(), 0777), 0);
    ::chmod((dir / "open").c_str(), 0777);
    const struct {
        const char* name;
        uid_t owner;
        int exitCode;
    } links[] = {{"third", 65533, 5}, {"folders", 0, 0}, {"runners", 65534, 0}};
    for (const auto& link : links) {
        const std::string name = std::string("shared/") + link.name;
        dir.write("open/" + std::string(link.name), "old");
        ::chmod((dir / ("open/" + std::string(link.name))).c_str(), 0666);
        ASSERT_EQ(::symlink((dir / ("open/" + std::string(link.name))).c_str(), (dir / name).c_str()), 0);
        ASSERT_EQ(::lchown((dir / name).c_str(), link.owner, link.owner), 0);
        const ToolResult r = runTool({"e", "-k:k", "plain.txt", name}, "", dir.path(), {}, [] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
        }, tool);
        EXPECT_EQ(r.exitCode, link.exitCode) << link.name << ": " << r.err;
        EXPECT_EQ(dir.read(std::string("open/") + link.name) != "old", link.exitCode == 0) << link.name;
    }

    // A destination its owner may not write (0444) is refused to that user,
    // before anything is read; root replaces it, as cp does.
    dir.write("open/readonly.kvx", "old");
    ASSERT_EQ(::chown((dir / "open/readonly.kvx").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((dir / "open/readonly.kvx").c_str(), 0444), 0);
    const ToolResult user = runTool({"e", "-k:k", "plain.txt", "open/readonly.kvx"}, "", dir.path(), {}, [] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
    }, tool);
    EXPECT_EQ(user.exitCode, 5);
    EXPECT_NE(user.err.find("Runtime error 005 at create destination 'open/readonly.kvx' (Permission denied)."),
              std::string::npos)
        << user.err;
    EXPECT_EQ(user.err.find("% of"), std::string::npos) << "refused only after the run began";
    EXPECT_EQ(dir.read("open/readonly.kvx"), "old");
    EXPECT_EQ(runTool({"e", "-k:k", "plain.txt", "open/readonly.kvx"}, "", dir.path()).exitCode, 0);
    EXPECT_NE(dir.read("open/readonly.kvx"), "old");

    ASSERT_EQ(::mkdir((dir / "writeonly").c_str(), 0300), 0);
    ASSERT_EQ(::chown((dir / "writeonly").c_str(), 65534, 65534), 0);
    const ToolResult r = runTool({"e", "-k:k", "plain.txt", "writeonly/out.kvx"}, "", dir.path(), {}, [] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
    }, tool);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    struct stat st {};
    EXPECT_EQ(::stat((dir / "writeonly/out.kvx").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
}

TEST(CommandLineStreams, FileSizeLimitIsAStop101) {
    ScratchDir dir;
    dir.write("plain.bin", std::string(200'000, 'p'));
    const ToolResult r = runTool({"e", "-k:k", "plain.bin", "box.kvx"}, "", dir.path(), {}, [] {
        const struct rlimit limit = {50 * 1024, 50 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.exitCode, 101);
    EXPECT_NE(r.err.find("\r\nRuntime error 101 at write destination 'box.kvx' (File too large)."), std::string::npos)
        << r.err;
    EXPECT_FALSE(dir.exists("box.kvx"));
}

// A source whose size at open (0 for /proc files) is not what it holds: the
// remainder byte follows the bytes read, so the container restores exactly.
TEST(CommandLineStreams, RemainderFollowsTheBytesRead) {
    ScratchDir dir;
    std::ifstream in("/proc/version", std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(content.empty());
    ASSERT_EQ(runTool({"e", "-k:k", "/proc/version", "v.kvx"}, "", dir.path()).exitCode, 0);
    EXPECT_EQ(static_cast<std::size_t>(dir.read("v.kvx")[9]), content.size() % 8);
    ASSERT_EQ(runTool({"d", "-k:k", "v.kvx", "back.txt"}, "", dir.path()).exitCode, 0);
    EXPECT_EQ(dir.read("back.txt"), content);
}

// A replaced destination keeps its permission bits; a new one gets those of
// a new file.
TEST(CommandLineStreams, ReplacedDestinationKeepsItsPermissions) {
    ScratchDir dir;
    dir.write("plain.txt", plain);
    dir.write("old.kvx", "old");
    ASSERT_EQ(::chmod((dir / "old.kvx").c_str(), 0640), 0);
    ASSERT_EQ(runTool({"e", "-k:k", "plain.txt", "old.kvx"}, "", dir.path()).exitCode, 0);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "old.kvx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_size, 10 + 16);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_EQ(runTool({"e", "-k:k", "plain.txt", "new.kvx"}, "", dir.path()).exitCode, 0);
    ASSERT_EQ(::stat((dir / "new.kvx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

// --version names the engine that runs here, that it passed its check, and
// the processor features it rests on.
TEST(CommandLineStreams, VersionNamesTheEngineInUse) {
    ScratchDir dir;
    const ToolResult r = runTool({"--version"}, "", dir.path());
    EXPECT_EQ(r.exitCode, 0);
    const auto lines = linesOf(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "KAVEX 0.9");
    EXPECT_EQ(lines[1].rfind("engine: ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" (it passed its known-answer check on this processor), using "), std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[2].rfind("processor features:", 0), 0u) << lines[2];
}

// The bash completion, loaded in bash: commands, switches, the drive letters
// of the mtools configuration, and file names.
TEST(CommandLineStreams, BashCompletesCommandsSwitchesDrivesAndFiles) {
    if (std::system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash";
    ScratchDir dir;
    dir.write("rc", "drive k: file=\"/a.img\"\n  drive Q: file=\"/b.img\" partition=1\n");
    dir.write("geheim.txt", "x");
    const std::string script = std::string(KAVEX_SOURCE_DIR) + "/completion/kavex";
    const auto complete = [&](const std::string& words, int current) {
        const std::string command = "cd '" + dir.path() + "' && MTOOLSRC=rc bash -c 'source \"" + script +
                                    "\"; COMP_WORDS=(" + words + "); COMP_CWORD=" + std::to_string(current) +
                                    "; _kavex; printf \"%s \" \"${COMPREPLY[@]}\"'";
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buffer[512];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
            ::pclose(p);
        }
        return out;
    };
    const struct {
        std::string words;
        int current;
        std::string expected;
    } rows[] = {
        {"kavex \"\"", 1, "e d i "},
        {"kavex e -c", 2, "-cbc -cbc: -cbcfile: "},
        {"kavex e -", 2, "-k: -kfile: -cbc -cbc: -cbcfile: -286 -386 -486 -drive: - --help -h --version "},
        {"kavex -drive:", 1, "-drive:k -drive:q "},
        {"kavex e -kfile:geh", 2, "-kfile:geheim.txt "},
        {"kavex d gehe", 2, "geheim.txt "},
    };
    for (const auto& row : rows) EXPECT_EQ(complete(row.words, row.current), row.expected) << row.words;
}

// A short key given with -k: (held inline in its string, where moving the
// argument list would leave a copy in freed memory) or -cbc: is nowhere in
// the process's writable memory once the run is over: the run is made in a
// child, which then reads its own mappings.
TEST(Secrets, ShortKeysLeaveNoCopyInMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory poisoned and maps a shadow too large to read";
#endif
    ScratchDir dir;
    dir.write("plain.bin", std::string(70'000, 'p'));
    const pid_t child = ::fork();
    if (child == 0) {
        // Made here, not in the test: the parent's memory is the child's too.
        char key[16];
        char start[16];
        std::snprintf(key, sizeof key, "%s%s", "Qz7k", "W2xVbN");  // 10 characters
        std::snprintf(start, sizeof start, "%s%s", "Rf4", "pT8m");  // 7 characters
        // The arguments as the kernel gives them: the keys' only copies are
        // there, and the run blanks them.
        char keyArgument[32];
        char startArgument[32];
        std::snprintf(keyArgument, sizeof keyArgument, "-k:%s", key);
        std::snprintf(startArgument, sizeof startArgument, "-cbc:%s", start);
        std::string source = dir / "plain.bin";
        std::string destination = dir / "out.kvx";
        char* argv[] = {const_cast<char*>("kavex"), const_cast<char*>("e"), keyArgument, startArgument,
                        source.data(), destination.data(), nullptr};
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        if (runKavex(6, argv) != 0) ::_exit(2);
        std::ifstream maps("/proc/self/maps");
        std::string line;
        int found = 0;
        while (std::getline(maps, line)) {
            unsigned long from = 0;
            unsigned long to = 0;
            char perms[5] = {};
            if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r' || perms[1] != 'w')
                continue;
            for (const char* needle : {static_cast<const char*>(key), static_cast<const char*>(start)}) {
                const std::size_t n = std::strlen(needle);
                const char* at = reinterpret_cast<const char*>(from);
                const char* end = reinterpret_cast<const char*>(to);
                while (at < end) {
                    const void* hit = ::memmem(at, static_cast<std::size_t>(end - at), needle, n);
                    if (hit == nullptr) break;
                    if (hit != key && hit != start) ++found;
                    at = static_cast<const char*>(hit) + 1;
                }
            }
        }
        ::_exit(found == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "the run failed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a key text is still in memory";
}

}  // namespace
}  // namespace kavex::testing
