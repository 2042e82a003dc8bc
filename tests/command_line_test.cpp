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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "console/text.h"
#include "run/run.h"
#include "tool_harness.h"

namespace kavex::testing {
namespace {

const std::string plain = "Hello, world!";  // 13 bytes
const std::string name100(100, 'n');
const std::string name79(79, 'n');
const std::string name300(300, 'n');  // longer than a file system allows

using Output = TerminalSetup::Output;
using Dialogue = std::vector<std::pair<std::string, std::string>>;  // a text shown, then what is typed

// A row run inside a pseudo-terminal (standard input and error on it), with
// what it gives there.
struct AtTerminal {
    Output output = Output::pipe;
    int exitCode = 0;
    std::vector<std::string> outLines = {};  // on standard output, or on the screen when that is it
    std::vector<std::string> screen = {};    // in this order on the terminal
    Dialogue dialogue = {};
    long outBytes = -1;  // standard output's size (not for the terminal); -1: any
};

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
    // A command line for sh, run instead of the tool (found as `kavex` on
    // the path): a pipeline as users type it.
    std::string shell = {};
    std::vector<std::pair<std::string, std::string>> mustHold = {};  // files and their content
    long outBytes = -1;  // standard output's size; -1: any
    // The runs at a terminal; none given: one, standard output a pipe,
    // giving what the run without a terminal gives.
    std::vector<AtTerminal> atTerminal = {};
};

const std::vector<std::string> banner = {"KAVEX 0.9 - Data Encryption & Decryption"};
const std::string usageFirst = "Usage:";
const std::string usageLast = "No warranty of any kind: you use this program entirely at your own risk.";

std::vector<std::string> refusal(const std::string& message) { return {message, "", usageFirst, usageLast}; }

const std::string prompt = "Please input key: ";
const std::string repeat = "Please repeat key: ";
const std::string toTerminal = "error: the destination is a terminal; redirect the data to a file or a pipe";

// A key typed at a terminal: twice for an encryption.
Dialogue keyTyped(const std::string& line, bool twice) {
    if (!twice) return {{prompt, line}};
    return {{prompt, line}, {repeat, line}};
}

// The progress line as a terminal draws it, from column 1.
std::vector<std::string> drawn(const std::string& opening) {
    return {"\r\x1b[C  0.00% of " + opening, "\r\x1b[C100.00", " elapsed", "\x1b[K\r\n"};
}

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
    {"switches after the names, forced class", {"e", "plain.txt", "out.kvx", "-k:key", "-386", "-486"}, "", 0,
     {banner[0], "DES-Key: 12 bits.", "Mode: ECB (Electronic Code Book)"},
     {"   0.00% of plain.txt -> out.kvx encrypted.\r 100.00"}, {"out.kvx"}, {}, {"80486-Processor detected."}, {}, {},
     -1,
     {{.outLines = {banner[0], "DES-Key: 12 bits."}, .screen = drawn("plain.txt -> out.kvx encrypted.")}}},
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
    {"key prompt reads a line of standard input", {"e", "plain.txt", "out.kvx"}, "geheim\nrest\n", 0,
     {"DES-Key: 24 bits."}, {"Please input key: "}, {"out.kvx"}, {}, {}, {}, {}, -1,
     {{.outLines = {"DES-Key: 24 bits."}, .screen = {prompt, repeat}, .dialogue = keyTyped("geheim\n", true)}}},
    {"empty -k: asks for the key", {"e", "-k:", "plain.txt", "out.kvx"}, "abc\n", 0, {"DES-Key: 12 bits."},
     {"Please input key: "}, {"out.kvx"}, {}, {}, {}, {}, -1,
     {{.outLines = {"DES-Key: 12 bits."}, .dialogue = keyTyped("abc\n", true)}}},
    {"empty key line gives an empty key", {"e", "plain.txt", "out.kvx"}, "\n", 0, {"DES-Key: 0 bits."}, {}, {"out.kvx"},
     {}, {}, {}, {}, -1,
     {{.outLines = {"DES-Key: 0 bits."}, .dialogue = keyTyped("\n", true)}}},
    {"end of input at the key prompt gives no key", {"e", "plain.txt", "out.kvx"}, "", 1,
     refusal("error: no key given"), {"Please input key: "}, {}, {"out.kvx"}, {"DES-Key: 0 bits."}, {}, {}, -1,
     {{.exitCode = 1, .outLines = refusal("error: no key given"), .dialogue = {{prompt, "\x04"}}}}},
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
     {"error: the destination is the program's own output\r\n\r\nUsage:\r\n"}, {}, {}, {}, {}, {}, -1,
     {{.exitCode = 1, .screen = {toTerminal + "\r\n\r\nUsage:\r\n"}}}},
    // The data on standard output as users send it on: into a file or a pipe
    // from a terminal; never onto the terminal itself.
    {"- as the destination", {"e", "-k:abc", "plain.txt", "-"}, "", 0, {}, {banner[0], " 100.00\r\n"}, {}, {},
     {banner[0]}, {}, {}, 26,
     {{.output = Output::pipe, .screen = {banner[0], "plain.txt -> - encrypted."}, .outBytes = 26},
      {.output = Output::file, .screen = {banner[0], "plain.txt -> - encrypted."}, .outBytes = 26},
      {.output = Output::terminal, .exitCode = 1, .screen = {toTerminal + "\r\n\r\nUsage:\r\n"}}}},
    {"the terminal by name, standard output elsewhere", {"e", "-k:k", "plain.txt", "/dev/tty"}, "", 1, {},
     {toTerminal}, {}, {}},
    {"a FIFO as destination is refused, not waited on", {"e", "-k:k", "plain.txt", "fifo"}, "", 5, {},
     {"Runtime error 005 at create destination 'fifo' (a FIFO or socket)."}, {}, {}},
    {"the null device takes the data", {"e", "-k:k", "plain.txt", "/dev/null"}, "", 0, {}, {" 100.00\r\n"}, {}, {}, {},
     {}, {}, -1,
     {{.screen = drawn("plain.txt -> /dev/null encrypted.")}}},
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
     {"   0.00% of good.kvx -> back.txt decrypted.\r 100.00"}, {"back.txt"}, {}, {}, {}, {{"back.txt", plain}}, -1,
     {{.outLines = {"DES-Key: 12 bits."}, .screen = drawn("good.kvx -> back.txt decrypted.")}}},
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
    {"information ignores further parameters", {"i", "-x", "a", "b", "c"}, "\n\n\n\n", 1,
     {"HINWEISE UND BERMERKUNGEN:", "OK. - Das wärs.", "", usageFirst}, {"<ENTER> drücken"}, {}, {}, {}, {}, {}, -1,
     {{.exitCode = 1, .outLines = {"HINWEISE UND BERMERKUNGEN:", "OK. - Das wärs.", "", usageFirst},
       .dialogue = Dialogue(4, {"<ENTER> drücken", "\n"})}}},
    // The examples of the README and the manual page, as typed there.
    {"encrypt in CBC mode, the key asked for", {"e", "-cbc", "plain.txt", "secret2.kvx"}, "geheim\n", 0,
     {"DES-Key: 24 bits.", "Mode: CBC (Cipher Block Chaining)"}, {prompt}, {"secret2.kvx"}, {}, {}, {}, {}, -1,
     {{.outLines = {"DES-Key: 24 bits.", "Mode: CBC (Cipher Block Chaining)"},
       .screen = {prompt, repeat, "plain.txt -> secret2.kvx encrypted."}, .dialogue = keyTyped("geheim\n", true)}}},
    {"restore with the same key and mode", {"d", "-cbc", "secret.kvx", "back.txt"}, "geheim\n", 0,
     {"Mode: CBC (Cipher Block Chaining)"}, {prompt}, {}, {}, {}, {}, {{"back.txt", plain}}, -1,
     {{.outLines = {"Mode: CBC (Cipher Block Chaining)"}, .dialogue = keyTyped("geheim\n", false)}}},
    {"ECB, the key on the command line", {"e", "-k:Sechzehn_Zeichen", "plain.txt", "report.kvx"}, "", 0,
     {"DES-Key: 64 bits.", "Mode: ECB (Electronic Code Book)"}, {}, {"report.kvx"}, {}},
    {"CBC with a start value, the key asked for", {"e", "-cbc:Startwert", "plain.txt", "start2.kvx"}, "geheim\n", 0,
     {"CBC-Key: 36 bits.", "DES-Key: 24 bits.", "Mode: CBC (Cipher Block Chaining)"}, {prompt}, {"start2.kvx"}, {}, {},
     {}, {}, -1,
     {{.outLines = {"CBC-Key: 36 bits.", "DES-Key: 24 bits."}, .dialogue = keyTyped("geheim\n", true)}}},
    {"restore a container with a start value", {"d", "-cbc:Startwert", "start.kvx", "back.txt"}, "geheim\n", 0,
     {"CBC-Key: 36 bits."}, {prompt}, {}, {}, {}, {}, {{"back.txt", plain}}, -1,
     {{.outLines = {"CBC-Key: 36 bits."}, .dialogue = keyTyped("geheim\n", false)}}},
    {"a folder through a pipe into a container", {}, "", 0, {}, {"- -> dir.kvx encrypted."}, {"dir.kvx"}, {}, {},
     "tar c dir | kavex e -kfile:key.txt -cbc - dir.kvx"},
    {"a container restored into a pipe", {}, "", 0, {}, {"dir.kvx -> - decrypted."}, {}, {}, {},
     "kavex d -kfile:key.txt -cbc dir.kvx - | tar x", {{"dir/restored.txt", "aus dem Archiv"}}},
    {"the key from a descriptor, the data into a pipe", {}, "", 0,
     {"315f5bdb76d078c43b8ac0064e4a0164612b1fce77c869345bfc94c75894edd3  -"}, {"DES-Key: 24 bits."}, {}, {}, {},
     "kavex d -kfile:/dev/fd/3 -cbc secret.kvx - 3<key.txt | sha256sum"},
    {"the key as a line of standard input", {}, "", 0, {"DES-Key: 24 bits."}, {}, {"secret2.kvx"}, {}, {},
     "KEY=geheim; printf \"%s\\n\" \"$KEY\" | kavex e plain.txt secret2.kvx"},
    {"the data counted in a pipe", {}, "", 0, {"26"}, {"plain.txt -> - encrypted."}, {}, {}, {},
     "kavex e -k:abc plain.txt - | wc -c"},
    // A cut container is refused before any of it reaches standard output.
    {"a container cut inside a block, from a pipe to standard output", {}, "", 1, {}, {"Not a correctKAVEX 0.9-File!"},
     {}, {}, {}, "head -c 25 good.kvx | kavex d -k:key - -", {}, 0},
    {"a container cut behind its header, from a pipe to standard output", {}, "", 1, {},
     {"Not a correctKAVEX 0.9-File!"}, {}, {}, {}, "head -c 10 good.kvx | kavex d -k:key - -", {}, 0},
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

// The lines of a text, the tool's (CR LF) and other programs' (LF) alike.
std::vector<std::string> linesIn(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Each expected line must be found after the one before it; none of `absent`
// anywhere.
void expectLines(const std::string& text, const std::vector<std::string>& expected,
                 const std::vector<std::string>& absent, const char* stream) {
    const std::vector<std::string> lines = linesIn(text);
    std::size_t at = 0;
    for (const auto& want : expected) {
        while (at < lines.size() && lines[at] != want) ++at;
        EXPECT_LT(at, lines.size()) << stream << " lacks, in order: \"" << want << "\"";
        if (at < lines.size()) ++at;
    }
    for (const auto& line : absent)
        EXPECT_EQ(std::find(lines.begin(), lines.end(), line), lines.end()) << stream << " has \"" << line << "\"";
}

// The files every row may use. The containers: good.kvx (ECB, key "key"),
// secret.kvx (CBC, key "geheim", also key.txt's line), start.kvx (start
// value "Startwert", key "geheim") of plain.txt, and dir.kvx (CBC, key.txt)
// of a tar archive of a folder dir holding restored.txt. `kavex` is in bin.
void prepare(const ScratchDir& dir) {
    dir.write("plain.txt", plain);
    dir.write("badmagic.kvx", "KAVEX 0.8" + std::string(9, '\0'));
    dir.write("lowercase.kvx", "kavex 0.9" + std::string(9, '\0'));
    dir.write("short5.kvx", "KAVEX");
    dir.write("short9.kvx", "KAVEX 0.9");
    dir.write("remainder9.kvx", "KAVEX 0.9\x09" + std::string(8, '\0'));
    dir.write("noblock.kvx", "KAVEX 0.9\x03");
    dir.write("broken.kvx", "KAVEX 0.9" + std::string(1, '\0') + std::string(12, 'x'));
    dir.write("key.txt", "geheim\n");
    ::mkdir((dir / "adir").c_str(), 0700);
    ::mkdir((dir / "bin").c_str(), 0700);
    ASSERT_EQ(::symlink(toolPath().c_str(), (dir / "bin/kavex").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("plain.txt", (dir / "link.txt").c_str()), 0);
    ASSERT_EQ(runTool({"e", "-k:key", "plain.txt", "good.kvx"}, "", dir.path()).exitCode, 0);
    ASSERT_EQ(runTool({"e", "-cbc", "-k:geheim", "plain.txt", "secret.kvx"}, "", dir.path()).exitCode, 0);
    ASSERT_EQ(runTool({"e", "-cbc:Startwert", "-k:geheim", "plain.txt", "start.kvx"}, "", dir.path()).exitCode, 0);
    ASSERT_EQ(::link((dir / "good.kvx").c_str(), (dir / "hard.kvx").c_str()), 0);
    ScratchDir archive;
    ::mkdir((archive / "dir").c_str(), 0700);
    archive.write("dir/restored.txt", "aus dem Archiv");
    ASSERT_EQ(std::system(("tar cf '" + (dir / "dir.tar") + "' -C '" + archive.path() + "' dir").c_str()), 0);
    ASSERT_EQ(runTool({"e", "-cbc", "-kfile:key.txt", "dir.tar", "dir.kvx"}, "", dir.path()).exitCode, 0);
    std::remove((dir / "dir.tar").c_str());
    ::mkdir((dir / "dir").c_str(), 0700);
    dir.write("dir/notes.txt", "zu verschluesseln");
}

// What stays as it was, and what the row wants of the files.
void expectFiles(const Scenario& s, const ScratchDir& dir, const std::string& container) {
    for (const auto& name : s.mustExist) EXPECT_TRUE(dir.exists(name)) << name << " must exist";
    for (const auto& name : s.mustNotExist) EXPECT_FALSE(dir.exists(name)) << name << " must not exist";
    for (const auto& [name, content] : s.mustHold) EXPECT_EQ(dir.read(name), content) << name;
    EXPECT_EQ(dir.read("plain.txt"), plain) << "the source was changed";
    EXPECT_EQ(dir.read("good.kvx"), container) << "the container was changed";
}

std::vector<std::string> commandOf(const Scenario& s) {
    return s.shell.empty() ? s.args : std::vector<std::string>{"-c", s.shell};
}

std::vector<std::string> environmentOf(const Scenario& s, const ScratchDir& dir) {
    if (s.shell.empty()) return {};
    const char* path = std::getenv("PATH");
    return {"PATH=" + (dir / "bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")};
}

TEST_P(CommandLine, Scenario) {
    const Scenario& s = GetParam();
    ScratchDir dir;
    ASSERT_NO_FATAL_FAILURE(prepare(dir));
    const std::string container = dir.read("good.kvx");

    const ToolResult r =
        runTool(commandOf(s), s.input, dir.path(), environmentOf(s, dir), {}, s.shell.empty() ? "" : "/bin/sh");
    EXPECT_EQ(r.exitCode, s.exitCode) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    expectLines(r.out, s.outLines, s.outNot, "standard output");
    expectTextInOrder(r.err, s.errText, "standard error");
    if (s.outBytes >= 0) {
        EXPECT_EQ(static_cast<long>(r.out.size()), s.outBytes) << "standard output";
    }
    expectFiles(s, dir, container);
}

const char* nameOf(Output output) {
    switch (output) {
        case Output::pipe: return "standard output a pipe";
        case Output::file: return "standard output a file";
        case Output::terminal: return "standard output the terminal";
    }
    return "";
}

// The same row where users run it: at a terminal, which has standard input
// and error, and the key prompt and page pauses, with standard output a
// pipe, a file or the terminal itself.
TEST_P(CommandLine, AtATerminal) {
    const Scenario& s = GetParam();
    std::vector<AtTerminal> runs = s.atTerminal;
    if (runs.empty()) {
        ASSERT_TRUE(s.input.empty()) << "a row that reads its input says what is typed at a terminal";
        runs.push_back({Output::pipe, s.exitCode, s.outLines, s.errText, {}, s.outBytes});
    }
    for (const AtTerminal& t : runs) {
        SCOPED_TRACE(nameOf(t.output));
        ScratchDir dir;
        ASSERT_NO_FATAL_FAILURE(prepare(dir));
        const std::string container = dir.read("good.kvx");
        const ScratchDir io;
        TerminalSetup setup;
        setup.output = t.output;
        setup.stdoutFile = io / "out";
        setup.program = s.shell.empty() ? "" : "/bin/sh";
        setup.env = environmentOf(s, dir);
        TerminalRun run(commandOf(s), dir.path(), setup);
        std::vector<std::string> shown;
        for (const auto& [text, typed] : t.dialogue) {
            shown.push_back(text);
            ASSERT_TRUE(run.waitFor(text, static_cast<std::size_t>(std::count(shown.begin(), shown.end(), text))))
                << run.screen();
            run.type(typed);
        }
        const int exitCode = run.finish();
        const std::string out = t.output == Output::pipe   ? run.output()
                                : t.output == Output::file ? io.read("out")
                                                           : run.screen();
        EXPECT_EQ(exitCode, t.exitCode) << "screen:\n" << run.screen() << "\nstandard output:\n" << out;
        expectLines(out, t.outLines, t.output == Output::terminal ? std::vector<std::string>{} : s.outNot,
                    "standard output");
        expectTextInOrder(run.screen(), t.screen, "the terminal");
        if (t.outBytes >= 0 && t.output != Output::terminal) {
            EXPECT_EQ(static_cast<long>(out.size()), t.outBytes) << "standard output";
        }
        if (t.exitCode == s.exitCode) expectFiles(s, dir, container);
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
                                   "Weak key: 11 effective bits; one machine can try every such key in minutes.",
                                   "Mode: ECB (Electronic Code Book)"}));
    EXPECT_EQ(ok.err, "   0.00% of plain.txt -> out.kvx encrypted.\r 100.00\r\n");
    const ToolResult stop = runTool({"e", "-k:abc", "gone.txt", "out2.kvx"}, "", dir.path());
    EXPECT_EQ(stop.out.find("Runtime error"), std::string::npos);
    EXPECT_NE(stop.err.find("Runtime error 002 at open source 'gone.txt'"), std::string::npos);
}

// An encryption with a key of 42 effective bits or fewer says what it is
// worth, on the line after the key line; 13 characters and a decryption
// (the key was chosen before) go without.
TEST(CommandLineStreams, ShortKeysAreCalledWeakAtAnEncryption) {
    ScratchDir dir;
    dir.write("plain.txt", plain);
    const std::string weak = " effective bits; one machine can try every such key in minutes.";
    const struct {
        const char* command;
        std::string key;  // typed at the prompt when empty
        std::string keyLine;
        std::string next;
    } rows[] = {
        {"e", "", "DES-Key: 0 bits.", "Weak key: 0" + weak},
        {"e", "k", "DES-Key: 4 bits.", "Weak key: 4" + weak},
        {"e", "elf-Zeichen", "DES-Key: 44 bits.", "Weak key: 36" + weak},
        {"e", "zwoelf-Zeich", "DES-Key: 48 bits.", "Weak key: 39" + weak},
        {"e", "dreizehn-Zeic", "DES-Key: 52 bits.", "Mode: ECB (Electronic Code Book)"},
        {"d", "k", "DES-Key: 4 bits.", "Mode: ECB (Electronic Code Book)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command + (" -k:" + row.key));
        const ToolResult r =
            runTool({row.command, "-k:" + row.key, "plain.txt", "out.kvx"}, row.key.empty() ? "\n" : "", dir.path());
        const auto lines = linesOf(r.out);
        const auto at = std::find(lines.begin(), lines.end(), row.keyLine);
        ASSERT_NE(at, lines.end()) << r.out;
        ASSERT_NE(at + 1, lines.end()) << r.out;
        EXPECT_EQ(at[1], row.next);
    }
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
    EXPECT_EQ(linesOf(r.out).size(), 2u + 18 + 10 + 15 + 18 + 23);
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
// Limits that leave the run fewer threads than processors: a process limit
// that lets at most one thread start, and an address space in which few
// stacks fit. The threads that can be had do the work (the calling thread
// alone where none can), never an abort; the run completes, or stops with
// memory's 203 and leaves nothing.
TEST(CommandLineStreams, AThreadThatCannotStartMeansFewerThreads) {
    ScratchDir dir;
    // Another user may work in it: root is not held to a process limit.
    ::chmod(dir.path().c_str(), 0777);
    // Several units: a run of one unit starts no threads.
    dir.write("plain.txt", std::string(4'000'000, 'p'));
    ::chmod((dir / "plain.txt").c_str(), 0644);
    const ScratchDir bin;
    const std::string tool = toolForOthers(bin);
    const struct {
        const char* name;
        bool asAnotherUser;
        void (*limit)();
    } rows[] = {
        {"at most one thread", true,
         [] {
             const struct rlimit two {2, 2};
             (void)::setrlimit(RLIMIT_NPROC, &two);
         }},
        {"an address space of 60000 KiB", false,
         [] {
             const struct rlimit small {60000 << 10, 60000 << 10};
             (void)::setrlimit(RLIMIT_AS, &small);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
#if defined(__SANITIZE_ADDRESS__)
        if (!row.asAnotherUser) {
            std::cout << "[ NOT RUN  ] " << row.name << ": the sanitizer's shadow wants more address space than that\n";
            continue;
        }
#endif
        if (row.asAnotherUser && tool.empty() && ::geteuid() == 0) {
            std::cout << "[ NOT RUN  ] " << row.name << ": the scratch folders are closed to other users\n";
            continue;
        }
        (void)std::remove((dir / "out.kvx").c_str());
        std::vector<std::string> env;
#if defined(__SANITIZE_ADDRESS__)
        // The leak check at the end wants a thread of its own, which the limit may not leave.
        env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
#endif
        const ToolResult r = runTool({"e", "-k:k", "plain.txt", "out.kvx"}, "", dir.path(), env, [&row] {
            if (row.asAnotherUser && ::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(125);
            row.limit();
        }, row.asAnotherUser ? tool : std::string());
        ASSERT_NE(r.exitCode, 125) << "could not become another user";
        EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
        if (r.exitCode == 0) {
            EXPECT_EQ(std::filesystem::file_size(dir / "out.kvx"), 4'000'010u);
        } else {
            EXPECT_EQ(r.exitCode, 203) << r.out << r.err;
            EXPECT_NE(r.err.find("Runtime error 203 at "), std::string::npos) << r.err;
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"plain.txt"}) << "something was left";
        }
    }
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

// What an interactive bash on a terminal does with the completion script:
// bash cuts words at ':' (unless COMP_WORDBREAKS says otherwise), and
// readline replaces only the text after the colon. Each row types a line
// and TABs; the shell then prints the line as it stands, marked, and what
// it listed in between is looked at too.
TEST(Completion, BashCompletesTheLinesAsItSplitsThem) {
    std::string bash;
    if (FILE* p = ::popen("command -v bash 2>/dev/null", "r")) {
        char buffer[512];
        if (std::fgets(buffer, sizeof buffer, p) != nullptr) bash = buffer;
        ::pclose(p);
    }
    while (!bash.empty() && std::isspace(static_cast<unsigned char>(bash.back()))) bash.pop_back();
    if (bash.empty()) GTEST_SKIP() << "bash is not installed";
    ScratchDir dir;
    dir.write("rc", "drive k: file=\"/a.img\"\n  drive Q: file=\"/b.img\" partition=1\n");
    dir.write("geheim.txt", "x");
    std::filesystem::create_directory(dir / "sub");
    dir.write("sub/my file", "y");
    const std::string script = std::string(KAVEX_SOURCE_DIR) + "/completion/kavex";

    const struct {
        const char* keys;      // typed at an empty prompt
        const char* line;      // the line after them
        const char* listing;   // what a double TAB listed, blanks collapsed
        const char* unbroken;  // that listing where ':' is no word break
    } rows[] = {
        {"kavex e -drive:\t\t", "kavex e -drive:", "k q", "-drive:k -drive:q"},
        {"kavex e -drive:q\t", "kavex e -drive:q ", "", ""},
        {"kavex e -kf\t", "kavex e -kfile:", "", ""},
        {"kavex e -kf\tgeh\t", "kavex e -kfile:geheim.txt ", "", ""},
        {"kavex e -kfile:ge\t", "kavex e -kfile:geheim.txt ", "", ""},
        {"kavex d -cbcfile:su\tm\t", "kavex d -cbcfile:sub/my\\ file ", "", ""},
        {"kavex d -k:ge\t", "kavex d -k:ge", "", ""},
        {"kavex d -k: gehe\t", "kavex d -k: geheim.txt ", "", ""},
        {"kavex e -kfx\x02\t", "kavex e -kfile:x", "", ""},
        {"kavex d gehe\t", "kavex d geheim.txt ", "", ""},
        {"kavex e -cbc\t\t", "kavex e -cbc", "-cbc -cbc: -cbcfile:", "-cbc -cbc: -cbcfile:"},
        {"kavex \t\t", "kavex ", "d e i", "d e i"},
    };
    const std::string prompt = "%% ";
    // Drops escape sequences, takes control characters for blanks and
    // collapses blanks.
    const auto words = [](const std::string& text) {
        std::string out = " ";
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\x1b') {
                for (++i; i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i])); ++i) {
                }
                continue;
            }
            const bool blank = static_cast<unsigned char>(text[i]) <= ' ';
            if (!blank) out += text[i];
            else if (out.back() != ' ') out += ' ';
        }
        if (out.back() != ' ') out += ' ';
        return out;
    };
    const struct {
        const char* name;
        std::string setup;
        bool colonBreaks;
    } shells[] = {
        {"bash as it starts", "", true},
        {"':' no word break", "COMP_WORDBREAKS=${COMP_WORDBREAKS//:/}; ", false},
        {"bash-completion loaded", "source /usr/share/bash-completion/bash_completion; ", true},
    };
    for (const auto& shell : shells) {
        SCOPED_TRACE(shell.name);
        if (shell.setup.find("bash_completion") != std::string::npos &&
            !std::filesystem::exists("/usr/share/bash-completion/bash_completion"))
            continue;  // not installed here: the other shells still run
        // A plain terminal, readline's defaults, the C locale; the prompt is
        // set from outside so that no typed text contains it.
        TerminalRun run(TerminalRun::Program{{bash, "--norc", "--noprofile", "-i"},
                                             {"TERM=dumb", "INPUTRC=/dev/null", "LC_ALL=C", "PS1=" + prompt,
                                              "HOME=" + dir.path(), "MTOOLSRC=" + (dir / "rc")}},
                        dir.path());
        ASSERT_TRUE(run.waitFor(prompt, 1, 60000)) << run.screen();
        run.type(shell.setup + "source '" + script + "'\r");
        ASSERT_TRUE(run.waitFor(prompt, 2, 60000)) << run.screen();
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            const auto& row = rows[i];
            SCOPED_TRACE(row.keys);
            const std::size_t from = run.screen().size();
            // The line as it stands, printed between marks no typed text holds.
            const std::string mark = "R" + std::to_string(i) + "<";
            run.type(std::string(row.keys) + "\x01printf '%s<%s>\\n' R" + std::to_string(i) + " '\x05'\r");
            ASSERT_TRUE(run.waitFor(mark, 1, 60000)) << run.screen().substr(from);
            const std::size_t at = run.screen().find(mark, from);
            const std::size_t prompts = occurrences(run.screen().substr(0, at), prompt);
            ASSERT_TRUE(run.waitFor(prompt, prompts + 1, 60000)) << run.screen().substr(from);
            const std::string after = run.screen().substr(at + mark.size());
            EXPECT_EQ(after.substr(0, after.find(">\n")), row.line);
            const std::string listing = shell.colonBreaks ? row.listing : row.unbroken;
            if (!listing.empty()) {
                EXPECT_NE(words(run.screen().substr(from, at - from)).find(" " + listing + " "), std::string::npos)
                    << run.screen().substr(from, at - from);
            }
        }
    }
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
