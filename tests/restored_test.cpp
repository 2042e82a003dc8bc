// What a decryption says about data that looks wrong: which switch or value
// the readings point to, for real formats, and an existing file it would
// replace kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "file/file_drivers.h"
#include "file/restored_sample.h"
#include "test_seed.h"
#include "tool_harness.h"

namespace kavex::testing {
namespace {

std::string noise(std::size_t size, std::uint64_t salt) {
    auto rng = seededGenerator(salt);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

std::string repeated(const std::string& line, std::size_t size) {
    std::string s;
    while (s.size() < size) s += line;
    return s.substr(0, size);
}

std::string u32be(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Samples built in code, where no tool makes them: each format's header and
// the structure just past it, its compressed body stood in for by noise.
std::string png() {
    return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\0\0\0\x01\0\x08\x02\0\0\0", 29) + u32be(0x12345678) +
           u32be(9000) + "IDAT" + noise(9000, 1) + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
}
std::string jpeg() {
    return std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0\xff\xda", 22) + noise(12000, 2) +
           "\xff\xd9";
}
std::string pdf() {
    std::string s = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                    "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
                    "3 0 obj\n<< /Length 6000 /Filter /FlateDecode >>\nstream\n";
    return s + noise(6000, 3) + "\nendstream\nendobj\nxref\n0 4\n0000000000 65535 f \ntrailer\n<< /Size 4 >>\n%%EOF\n";
}
std::string dosExecutable() {
    std::string s(2048, '\0');
    s.replace(0, 2, "MZ");
    s[2] = '\x90', s[4] = 0x03, s[8] = 0x04, s[0x0C] = '\xff', s[0x0E] = 0, s[0x10] = '\xb8', s[0x18] = 0x40;
    s[0x3C] = '\x80';
    s.replace(0x40, 14, "\x0e\x1f\xba\x0e\0\xb4\x09\xcd\x21\xb8\x01\x4c\xcd\x21");
    s.replace(0x4E, 39, "This program cannot be run in DOS mode.");
    return s;
}
std::string openPgp() {
    // A symmetric-key session key packet, then the encrypted data packet.
    return std::string("\x8c\x0d\x04\x09\x03\x08", 6) + noise(9, 4) + std::string("\xd2\xff\0\0\x1f\x41\x01", 7) +
           noise(8000, 5);
}
std::string age() {
    return "age-encryption.org/v1\n-> scrypt c2FsdHNhbHRzYWx0c2FsdA 18\nmYnK0xIIn8nTyz+RAzFJjw0OLIZrGlKnsBfA1XaI\n"
           "--- tl4hm4Dv1Kv5MjKhXCbqW4BLmbzXzlxzhpKmR7vNOkY\n" +
           noise(6000, 6);
}
std::string deb() {
    const auto member = [](std::string name, const std::string& body) {
        name.resize(16, ' ');
        std::string size = std::to_string(body.size());
        size.resize(10, ' ');
        return name + "1700000000  0     0     100644  " + size + "`\n" + body + (body.size() % 2 != 0 ? "\n" : "");
    };
    return "!<arch>\n" + member("debian-binary", "2.0\n") + member("control.tar.xz", noise(900, 7)) +
           member("data.tar.xz", noise(9000, 8));
}
std::string selfExtracting() { return dosExecutable() + "PK\x03\x04" + noise(30000, 9); }
std::string selfImage() {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::string s(20000, '\0');
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    return s;
}

// A sample made by a system tool in `dir` (its name there), or nothing
// where the tool is missing.
bool madeBy(const ScratchDir& dir, const std::string& command) {
    return std::system(("cd '" + dir.path() + "' && { " + command + "; } >/dev/null 2>&1").c_str()) == 0;
}

enum Note { none, key, keyOrStart, addCbc, dropCbc, start };

const char* noteText(Note n) {
    switch (n) {
        case none: return "";
        case key: return "looks like random bytes. If it held anything else,\r\nthe key looks wrong.";
        case keyOrStart: return "If it held anything else,\r\nthe key or the start value looks wrong.";
        case addCbc: return "this container looks like it was written with -cbc.";
        case dropCbc: return "this container looks like it was written without -cbc.";
        case start: return "the first 8 restored bytes look wrong and the rest right: the start value looks wrong.";
    }
    return "";
}

// How a container was written and how it is read back.
struct Way {
    const char* name;
    std::vector<std::string> write;
    std::vector<std::string> read;
    Note expected;  // of ordinary data
};
const Way ways[] = {
    {"the right key", {"-k:richtig"}, {"-k:richtig"}, none},
    {"the right key and start value", {"-k:richtig", "-cbc:Anfang"}, {"-k:richtig", "-cbc:Anfang"}, none},
    {"a wrong key (ECB)", {"-k:richtig"}, {"-k:falsch"}, key},
    {"a wrong key (CBC)", {"-k:richtig", "-cbc"}, {"-k:falsch", "-cbc"}, key},
    {"-cbc missing", {"-k:richtig", "-cbc"}, {"-k:richtig"}, addCbc},
    {"-cbc extra", {"-k:richtig"}, {"-k:richtig", "-cbc"}, dropCbc},
    {"a wrong start value", {"-k:richtig", "-cbc:Anfang"}, {"-k:richtig", "-cbc:Zufall"}, start},
};
constexpr std::size_t wayCount = std::size(ways);

struct Sample {
    const char* name;
    std::string command;  // a tool that makes "sample" in the folder; empty: `data`
    std::string data;
    // Where a sample gives another note than ordinary data: by way, in order.
    std::vector<Note> notes = {};
};

// Past the first block only noise: a start value garbles what tells them,
// and where the first block survives (a zero start value) so does all there
// is to tell by.
const std::vector<Note> headerOnly = {none, none, key, key, none, none, keyOrStart};
// A structure past the header that only the right start value keeps too
// weak to stand alone.
const std::vector<Note> weakStructure = {none, none, key, key, addCbc, dropCbc, keyOrStart};
const std::vector<Note> randomBytes = {key, keyOrStart, key, key, key, key, keyOrStart};

TEST(RestoredNotes, EachFormatAndWayGetsTheNoteThatNamesTheCause) {
    const std::string text = repeated("Der Schlüssel passt nicht, wenn die Daten wie Rauschen aussehen.\n", 20000);
    const std::vector<Sample> samples = {
        {"text", "", text},
        {"a 300-byte text", "", text.substr(0, 300)},
        {"numbers, one a line", "seq 1 3000 > sample", ""},
        {"code page 437 text", "", repeated("Zur L\x84nge der Schl\x81ssel.\r\n", 9000)},
        {"gzip", "gzip -c text > sample", "", weakStructure},
        {"zip", "zip -q sample.zip text && mv sample.zip sample", ""},
        {"PNG", "", png()},
        {"JPEG", "", jpeg()},
        {"PDF", "", pdf()},
        {"xz", "xz -c text > sample", "", weakStructure},
        {"zstd", "zstd -q -c text > sample", "", weakStructure},
        {"tar", "tar cf sample words text", ""},
        {"SQLite", "sqlite3 sample 'create table t(k integer primary key, v text); insert into t(v) values (\"eins\")'",
         ""},
        {"ELF", "", selfImage()},
        {"a DOS executable header", "", dosExecutable()},
        {"a self-extracting archive", "", selfExtracting(), weakStructure},
        {"OpenPGP (built)", "", openPgp(), weakStructure},
        {"OpenPGP (gpg)", "gpg --batch -q --homedir . --passphrase p --pinentry-mode loopback -c -o sample text", "",
         weakStructure},
        {"Salted__", "openssl enc -aes-256-cbc -pbkdf2 -pass pass:p -in text -out sample", "", headerOnly},
        {"age", "", age()},
        {"a .deb", "", deb()},
        {"random bytes", "", noise(20000, 10), randomBytes},
    };
    for (const Sample& sample : samples) {
        SCOPED_TRACE(sample.name);
        ScratchDir dir;
        // What the tools pack is noise, so that what they make is noise
        // past its header, as real archives are.
        dir.write("text", noise(6000, 13));
        dir.write("words", text.substr(0, 4000));
        if (sample.command.empty()) {
            dir.write("sample", sample.data);
        } else if (!madeBy(dir, sample.command)) {
            std::cout << "[  SKIPPED ] " << sample.name << ": no tool made it (" << sample.command << ")\n";
            continue;
        }
        const std::string plain = dir.read("sample");
        for (std::size_t w = 0; w < wayCount; ++w) {
            const Way& way = ways[w];
            SCOPED_TRACE(way.name);
            std::vector<std::string> write = {"e"};
            write.insert(write.end(), way.write.begin(), way.write.end());
            write.insert(write.end(), {"sample", "sample.kvx"});
            ASSERT_EQ(runTool(write, "", dir.path()).exitCode, 0);
            const Note expected = sample.notes.empty() ? way.expected : sample.notes[w];
            for (const std::string destination : {"back", "-"}) {
                std::vector<std::string> read = {"d"};
                read.insert(read.end(), way.read.begin(), way.read.end());
                read.insert(read.end(), {"sample.kvx", destination});
                const ToolResult r = runTool(read, "", dir.path());
                SCOPED_TRACE(destination);
                // A new destination is written, with the note.
                EXPECT_EQ(r.exitCode, 0) << r.err;
                const std::string said = r.out + r.err;
                if (expected == none) {
                    EXPECT_EQ(said.find("Note:"), std::string::npos) << said;
                } else {
                    EXPECT_NE(said.find(noteText(expected)), std::string::npos) << said;
                    EXPECT_EQ(occurrences(said, "Note:"), 1u) << said;
                }
                if (destination == "-") {
                    EXPECT_EQ(r.out.find("Note:"), std::string::npos) << "the note went into the data";
                } else {
                    ASSERT_TRUE(dir.exists("back"));
                    if (way.expected == none) {
                        EXPECT_TRUE(dir.read("back") == plain);
                    }
                    std::remove((dir / "back").c_str());
                }
            }
        }
    }
}

// A result too small to tell by, or empty, gets no note.
TEST(RestoredNotes, TooLittleToTellByIsLeftAlone) {
    const std::string random = noise(200, 11);
    const auto* p = reinterpret_cast<const std::uint8_t*>(random.data());
    EXPECT_TRUE(looksRandom(p, 200, 200));
    EXPECT_FALSE(looksRandom(p, 56, 56));
    EXPECT_FALSE(looksRandom(p, 0, 0));
    std::string zeros(4096, '\0');
    EXPECT_FALSE(looksRandom(reinterpret_cast<const std::uint8_t*>(zeros.data()), zeros.size(), zeros.size()));
}

// An existing file is not replaced by what looks like a wrong key's result:
// it stays as it was, nothing else is left beside it, and the exit code
// says so; -force replaces it, and a right key replaces it without a word.
TEST(RestoredNotes, AnExistingFileIsKeptFromAWrongKeysResult) {
    ScratchDir dir;
    const std::string text = repeated("Was hier steht, bleibt stehen.\n", 5000);
    dir.write("text.txt", text);
    ASSERT_EQ(runTool({"e", "-k:richtig", "-cbc", "text.txt", "text.kvx"}, "", dir.path()).exitCode, 0);
    const struct {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        bool replaced;
        const char* said;
    } rows[] = {
        {"a wrong key", {"d", "-k:falsch", "-cbc", "text.kvx", "keep.txt"}, keptFileExitCode, false,
         "'keep.txt' is kept as it was; the restored data was not written (-force writes it)."},
        {"-cbc missing", {"d", "-k:richtig", "text.kvx", "keep.txt"}, keptFileExitCode, false,
         "written with -cbc.\r\n'keep.txt' is kept as it was"},
        {"a wrong key with -force", {"d", "-k:falsch", "-cbc", "-force", "text.kvx", "keep.txt"}, 0, true,
         "the key looks wrong."},
        {"the right key", {"d", "-k:richtig", "-cbc", "text.kvx", "keep.txt"}, 0, true, "decrypted."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        dir.write("keep.txt", "the user's own file");
        const ToolResult r = runTool(row.args, "", dir.path());
        const std::string said = r.out + r.err;
        EXPECT_EQ(r.exitCode, row.exitCode) << said;
        EXPECT_NE(said.find(row.said), std::string::npos) << said;
        EXPECT_EQ(dir.read("keep.txt") == "the user's own file", !row.replaced);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"keep.txt", "text.kvx", "text.txt"}));
    }
}

}  // namespace
}  // namespace kavex::testing
