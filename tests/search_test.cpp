// The key search: its spaces hold every distinct key once, every engine
// passes the same keys as the reference transform, and the command finds
// the keys of containers the tool wrote, and names no other.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "cipher/cipher.h"
#include "console/text.h"
#include "platform/secret_memory.h"
#include "search/key_search.h"
#include "search/search_command.h"
#include "test_seed.h"
#include "tool_harness.h"

namespace kavex::search {
namespace {

using testing::runTool;
using testing::ScratchDir;

// ---- Key spaces ---------------------------------------------------------------

// The lines of the search's standard output, which end in a line feed
// alone.
std::vector<std::string> keyLines(const std::string& out) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; at < out.size(); at = end + 1) {
        end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        lines.push_back(out.substr(at, end - at));
    }
    return lines;
}

// A word list as the command reads one: each word in secret memory.
std::vector<platform::SecretText> wordList(std::initializer_list<std::string_view> words) {
    std::vector<platform::SecretText> list;
    for (const std::string_view word : words) list.emplace_back(word);
    return list;
}

struct SpaceCase {
    const char* what;
    KeySpace space;
    std::uint64_t count;
};

TEST(KeySpaces, CountDistinctKeysOnly) {
    const SpaceCase cases[] = {
        {"one character, all four bits", KeySpace::lengths(1, 1), 16},
        {"up to two: the second keeps three bits", KeySpace::lengths(1, 2), 128},
        {"exactly two", KeySpace::lengths(2, 2), 128},
        {"digits", *KeySpace::mask("?d"), 10},
        {"digits after one: 8 and 9 are 0 and 1", *KeySpace::mask("?d?d"), 80},
        {"letters alias to every nibble", *KeySpace::mask("?l"), 16},
        {"case is ignored", *KeySpace::mask("aA"), 1},
        {"a question mark", *KeySpace::mask("??x"), 1},
        {"words: case, high bits, dropped bits and trailing zeros alias",
         *KeySpace::words(wordList({"Key1", "kEY1", "key1", "i", "9", "\xc3\xab", "18", "10", "1", ""})),
         3},
        {"a word with two digits after: 8 and 9 alias at the second",
         *KeySpace::words(wordList({"a"}), "", "?d?d"), 80},
        // "1" gives 11d (10 keys), "11" gives 111d, where the fourth place
        // keeps one bit (2 keys), and 1110 is 111 with d = 1 again.
        {"words with a digit before and after: each key once",
         *KeySpace::words(wordList({"1", "11"}), "1", "?d"), 10 + 2 - 1},
    };
    for (const SpaceCase& c : cases) EXPECT_EQ(c.space.count(), c.count) << c.what;
}

TEST(KeySpaces, LengthRangesHoldEachKeyOfTheirBitsOnce) {
    for (unsigned to = 1; to <= 6; ++to) {
        const KeySpace space = KeySpace::lengths(1, to);
        ASSERT_EQ(space.count(), std::uint64_t{1} << effectiveKeyBits(to)) << to;
        std::set<KeyWord> keys;
        std::vector<KeyWord> taken(space.count());
        KeySpace::Walk(space, 0).take(taken.data(), taken.size());
        for (std::uint64_t i = 0; i < space.count(); ++i) {
            ASSERT_EQ(taken[i], space.key(i)) << i;
            ASSERT_EQ(taken[i] & ~keyPositionsInSubkeys(), 0u);
            keys.insert(taken[i]);
        }
        EXPECT_EQ(keys.size(), space.count());
    }
}

TEST(KeySpaces, WalksFromAnyIndexAgreeWithTheIndex) {
    const KeySpace space = KeySpace::lengths(2, 5);
    for (const std::uint64_t begin : {std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{128}, std::uint64_t{4095},
                                      std::uint64_t{4097}, space.count() - 3}) {
        std::vector<KeyWord> keys(3);
        KeySpace::Walk(space, begin).take(keys.data(), 3);
        for (std::uint64_t i = 0; i < 3 && begin + i < space.count(); ++i) EXPECT_EQ(keys[i], space.key(begin + i)) << begin;
    }
}

TEST(KeySpaces, MasksThatDoNotParse) {
    for (const char* mask : {"", "?", "?x", "12345678901234567"}) EXPECT_FALSE(KeySpace::mask(mask)) << mask;
}

// ---- Engines ----------------------------------------------------------------

// The indices of a space's keys that pass `blocks`, in the order an engine
// reports them.
std::vector<std::uint64_t> passing(const SearchEngine& engine, const KeySpace& space,
                                   std::span<const KnownBlock> blocks) {
    std::vector<std::uint64_t> found;
    std::vector<KeyWord> keys(engine.keysPerPass);
    std::vector<std::uint64_t> alive(engine.keysPerPass / 64);
    std::vector<std::uint32_t> passed(engine.keysPerPass);
    KeySpace::Walk walk(space, 0);
    for (std::uint64_t p = 0; p < space.count(); p += engine.keysPerPass) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(engine.keysPerPass, space.count() - p));
        // As the search takes them: in place where the space holds them so.
        KeyWord high = 0;
        const KeyWord* pass = n == engine.keysPerPass ? walk.inPlace(n, high) : nullptr;
        if (pass == nullptr) {
            walk.take(keys.data(), n);
            pass = keys.data();
        }
        engine.test(pass, high, blocks, alive.data());
        const std::size_t count = passedKeys(engine, alive.data(), passed.data());
        for (std::size_t i = 0; i < count; ++i)
            if (passed[i] < n) found.push_back(p + passed[i]);
    }
    return found;
}

struct BlocksCase {
    const char* what;
    std::vector<KnownBlock> blocks;  // under the key, plain text XOR chain as `expected` holds it
};

TEST(SearchEngines, PassTheSameKeysAsTheReferenceInTheSameOrder) {
    // 2^15 keys: passes of the first 4096 and of the same ones with the
    // fifth character's bits beside them.
    const KeySpace space = KeySpace::lengths(1, 5);
    const KeyWord key = space.key(30001);
    KeySchedule schedule;
    buildKeySchedule(keyBlockOf(key), schedule);
    const auto under = [&schedule](std::uint64_t plain) {
        Block block = keyBlockOf(plain);
        encryptBlock(schedule.subkeys, roundStep186, block.data());
        return wordOf(block.data());
    };
    const std::uint64_t a = 0x1122334455667788ull, b = 0x8877665544332211ull;
    // "Grüße" in UTF-8, and what it is XOR a chain value.
    const std::uint64_t text = wordOf(reinterpret_cast<const std::uint8_t*>("Gr\xc3\xbc\xc3\x9f" "e!"));
    const std::uint64_t chain = 0x0F1E2D3C4B5A6978ull;
    // Few known bits let many keys through, so that a pass rarely ends
    // early; a full block ends every pass but the key's in the last rounds.
    const BlocksCase cases[] = {
        {"few bits in two blocks",
         {{under(a), a & 0x0101000000000100ull, 0x0101000000000100ull},
          {under(b), b & 0x8000000000000001ull, 0x8000000000000001ull}}},
        {"one byte", {{under(a), a & 0xFF00, 0xFF00}}},
        {"a full block", {{under(a), a, ~std::uint64_t{0}}}},
        {"a full block after one of few bits",
         {{under(b), b & 0x8000000000000001ull, 0x8000000000000001ull}, {under(a), a, ~std::uint64_t{0}}}},
        {"text after a chain value", {{under(text ^ chain), chain, ~std::uint64_t{0}, true}}},
        {"two text bytes, then a known byte",
         {{under(text), 0, 0xFFFF00, true}, {under(b), b & 0xFF, 0xFF}}},
    };
    for (const BlocksCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint64_t> reference;
        for (std::uint64_t i = 0; i < space.count(); ++i) {
            buildKeySchedule(keyBlockOf(space.key(i)), schedule);
            bool all = true;
            for (const KnownBlock& known : c.blocks) {
                Block decrypted = keyBlockOf(known.cipher);
                decryptBlock(schedule.subkeys, roundStep186, decrypted.data());
                all = all && holds(known, wordOf(decrypted.data()));
            }
            if (all) reference.push_back(i);
        }
        ASSERT_TRUE(std::find(reference.begin(), reference.end(), 30001u) != reference.end());
        for (const SearchEngine* engine : searchEngines()) {
            if (!engine->available()) continue;
            EXPECT_EQ(passing(*engine, space, c.blocks), reference) << engine->name;
        }
    }
    for (const SearchEngine* engine : searchEngines()) {
        if (!engine->available()) continue;
        EXPECT_TRUE(searchEngineProvesItself(*engine)) << engine->name;
    }
}

// ---- Evidence and the search ----------------------------------------------------

std::vector<std::uint8_t> encryptedWith(KeyWord key, std::vector<std::uint8_t> plain) {
    KeySchedule schedule;
    buildKeySchedule(keyBlockOf(key), schedule);
    for (std::size_t at = 0; at + 8 <= plain.size(); at += 8) encryptBlock(schedule.subkeys, roundStep186, plain.data() + at);
    return plain;
}

TEST(KeyEvidence, AFewKnownBitsNeverConfirmAFalseKey) {
    auto random = testing::seededGenerator(44);
    std::vector<std::uint8_t> plain(4096);
    for (auto& byte : plain) byte = static_cast<std::uint8_t>(random());
    const KeySpace space = KeySpace::lengths(1, 4);
    // A key outside the space; its first byte known: one key in 256 passes.
    const std::vector<std::uint8_t> body = encryptedWith(0x123456789ull, plain);
    const auto evidence = Evidence::make(body, body.size(), {}, KnownPlain::startingWith({plain[0]}));
    ASSERT_TRUE(evidence);
    EXPECT_EQ(evidence->testBits(), 8u);
    const std::vector<std::uint64_t> candidates = passing(search64, space, evidence->test());
    ASSERT_GT(candidates.size(), 0u);
    for (const std::uint64_t i : candidates) EXPECT_FALSE(evidence->confirms(space.key(i))) << i;
}

TEST(KeySearch, StoppedAndResumedCoversTheSpaceOnce) {
    const KeySpace space = KeySpace::lengths(1, 5);
    std::vector<std::uint8_t> plain(1024);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>('a' + i % 26);
    const std::uint64_t target = space.count() - 100;
    for (const bool present : {true, false})
        for (const unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(std::to_string(threads) + (present ? " threads, key present" : " threads, key absent"));
            const std::vector<std::uint8_t> body = encryptedWith(present ? space.key(target) : 0x0123456789ull, plain);
            const auto evidence = Evidence::make(body, body.size(), {}, KnownPlain::anyText());
            ASSERT_TRUE(evidence);
            SearchRun run;
            run.space = &space;
            run.evidence = &*evidence;
            run.engine = &search64;
            run.threads = threads;
            std::atomic<int> asked{0};
            run.stopRequested = [&asked] { return ++asked > 5; };
            const SearchOutcome first = searchKeys(run);
            ASSERT_TRUE(first.stopped);
            EXPECT_FALSE(first.found);
            EXPECT_EQ(first.resumeAt, first.tested);
            run.begin = first.resumeAt;
            run.stopRequested = [] { return false; };
            const SearchOutcome second = searchKeys(run);
            EXPECT_FALSE(second.stopped);
            if (present) {
                ASSERT_TRUE(second.found);
                EXPECT_EQ(*second.found, target);
            } else {
                EXPECT_FALSE(second.found);
                EXPECT_EQ(first.tested + second.tested, space.count());
            }
        }
}

// ---- The command ----------------------------------------------------------------

struct FindCase {
    const char* what;
    std::vector<std::string> encrypt;  // the mode switches and the key
    std::vector<std::string> search;   // the mode switches and the space
    std::string plain;
    bool startFollows = false;  // the line names the start value too
};

std::string textOf(std::size_t n) {
    std::string text;
    while (text.size() < n) text += "A forgotten key, found again for one's own data.\n";
    text.resize(n);
    return text;
}

// German text in UTF-8, umlauts in its first block, and euro signs and
// typographic quotes.
std::string germanOf(std::size_t n) {
    std::string text;
    const std::string line =
        "\xc3\x84pfel f\xc3\xbcr gro\xc3\x9f \xe2\x80\x9eM\xc3\xbcller\xe2\x80\x9c: 5 \xe2\x82\xac.\r\n";
    while (text.size() < n) text += line;
    text.resize(n);
    return text;
}

TEST(SearchCommand, FindsTheKeysOfContainers) {
    // A PNG's signature and the start of its image header chunk.
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + textOf(700);
    std::string cp437 =
        console::toCodePage437("\xc3\x84pfel, \xc3\x96l und S\xc3\xbc\xc3\x9f" "es f\xc3\xbcr M\xc3\xbcller.\r\n");
    while (cp437.size() < 1500) cp437 += cp437;
    // Compressed data looks random once restored: its given first bytes
    // alone confirm the key.
    auto random = testing::seededGenerator(45);
    std::string packed(2000, '\0');
    for (char& byte : packed) byte = static_cast<char>(random());
    std::string packedStart;
    for (int i = 0; i < 24; ++i) {
        static constexpr char digits[] = "0123456789abcdef";
        packedStart += digits[static_cast<unsigned char>(packed[i]) >> 4];
        packedStart += digits[static_cast<unsigned char>(packed[i]) & 0xF];
    }
    const FindCase cases[] = {
        {"ECB, one character", {"-k:7"}, {"-len:1-2"}, textOf(100)},
        {"ECB, three from a mask", {"-k:Ab9"}, {"-mask:?l?l?d"}, textOf(2000)},
        {"CBC from zero", {"-cbc", "-k:q5x"}, {"-cbc", "-len:1-3"}, textOf(900)},
        {"CBC from a known start", {"-cbc:start", "-k:xy12"}, {"-cbc:start", "-mask:?l?l?d?d"}, textOf(600)},
        {"CBC from an unknown start", {"-cbc:other", "-k:m4"}, {"-cbcany", "-len:1-2"}, textOf(600)},
        {"CBC from an unknown start, which follows",
         {"-cbc:other", "-k:m4"},
         {"-cbcany", "-known:4120666f72676f747465", "-len:1-2"},
         textOf(600),
         true},
        {"ECB, six characters, a file type", {"-k:a1B2c3"}, {"-known:png", "-mask:?l?d?l?d?l?d"}, png},
        {"ECB, a partial last block", {"-k:Zk"}, {"-mask:?l?l"}, textOf(45)},
        {"CBC, eight characters from a word list", {"-cbc", "-k:Passwort"}, {"-cbc", "-words:words"}, textOf(800)},
        {"ECB, a word with digits after", {"-k:geheim42"}, {"-words:words", "-after:?d?d"}, textOf(800)},
        {"ECB, German text in UTF-8", {"-k:Ruh3"}, {"-mask:?l?l?l?d"}, germanOf(3000)},
        {"CBC from an unknown start, German text in UTF-8",
         {"-cbc:x", "-k:e7"},
         {"-cbcany", "-len:1-2"},
         germanOf(200)},
        {"CBC, German text in code page 437", {"-cbc", "-k:Tor8x"}, {"-cbc", "-mask:?l?l?l?d?l"}, cp437},
        {"CBC from an unknown start, compressed data with its first bytes given",
         {"-cbc:abc", "-k:xy7"},
         {"-cbcany", "-known:" + packedStart, "-len:1-3"},
         packed,
         true},
        {"ECB, compressed data with its first bytes given", {"-k:q9"}, {"-known:" + packedStart, "-len:1-2"}, packed},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        dir.write("plain", c.plain);
        dir.write("words", "Kennwort\r\npasswort\nPASSWORT\n\nGeheim");
        std::vector<std::string> encrypt = {"e"};
        encrypt.insert(encrypt.end(), c.encrypt.begin(), c.encrypt.end());
        encrypt.insert(encrypt.end(), {"plain", "c.kvx"});
        ASSERT_EQ(runTool(encrypt, "", dir.path()).exitCode, 0);
        std::vector<std::string> search = {"s"};
        search.insert(search.end(), c.search.begin(), c.search.end());
        search.push_back("c.kvx");
        const auto found = runTool(search, "", dir.path());
        ASSERT_EQ(found.exitCode, 0) << found.err;
        // One line with a line feed alone, so that $(kavex s …) gives the
        // key without a carriage return that would become a key character.
        EXPECT_EQ(found.out.find('\r'), std::string::npos);
        EXPECT_EQ(std::count(found.out.begin(), found.out.end(), '\n'), 1);
        const auto lines = keyLines(found.out);
        ASSERT_FALSE(lines.empty());
        const std::string key = lines[0].substr(0, lines[0].find(' '));
        ASSERT_EQ(key.find_first_not_of("0123456789jklmno"), std::string::npos) << key;
        // The key found restores the file, with the start value found
        // where it was not known.
        EXPECT_EQ(lines[0].find(" -cbc:") != std::string::npos, c.startFollows) << lines[0];
        std::vector<std::string> decrypt = {"d", "-k:" + key};
        if (const std::size_t start = lines[0].find(" -cbc:"); start != std::string::npos)
            decrypt.push_back(lines[0].substr(start + 1));
        else
            decrypt.insert(decrypt.end(), c.encrypt.begin(), c.encrypt.end() - 1);
        decrypt.insert(decrypt.end(), {"c.kvx", "restored"});
        ASSERT_EQ(runTool(decrypt, "", dir.path()).exitCode, 0);
        const std::string restored = dir.read("restored");
        if (c.search[0] == "-cbcany" && lines[0].find(" -cbc:") == std::string::npos)
            EXPECT_EQ(restored.substr(8), c.plain.substr(8));  // the first block needs the start value
        else
            EXPECT_EQ(restored, c.plain);
    }
}

TEST(SearchCommand, ASpaceWithoutTheKeyPrintsNoKey) {
    ScratchDir dir;
    dir.write("plain", textOf(3000));
    ASSERT_EQ(runTool({"e", "-k:zzz9", "plain", "c.kvx"}, "", dir.path()).exitCode, 0);
    const auto result = runTool({"s", "-len:1-3", "c.kvx"}, "", dir.path());
    EXPECT_EQ(result.exitCode, keyNotInSpace);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("not in this space"), std::string::npos);
}

// Standard output is for the key alone: a runtime error goes where the
// other texts go, so that $(kavex s …) never takes it for a key.
TEST(SearchCommand, ARuntimeErrorLeavesStandardOutputEmpty) {
    ScratchDir dir;
    const auto result = runTool({"s", "-len:1-4", "missing.kvx"}, "", dir.path());
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Runtime error 002 at "), std::string::npos) << result.err;
}

TEST(SearchCommand, RefusesTooLittleKnownPlainText) {
    // Either would let false keys through in these spaces: some pass every
    // bit there is to test.
    const struct {
        const char* what;
        std::string plain;
        std::vector<std::string> search;
    } cases[] = {
        {"one known byte", textOf(3000), {"-known:41", "-len:1-12"}},
        {"a short German text", germanOf(30), {"-len:1-6"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        dir.write("plain", c.plain);
        ASSERT_EQ(runTool({"e", "-k:z", "plain", "c.kvx"}, "", dir.path()).exitCode, 0);
        std::vector<std::string> search = {"s"};
        search.insert(search.end(), c.search.begin(), c.search.end());
        search.push_back("c.kvx");
        const auto result = runTool(search, "", dir.path());
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("too little known plain text"), std::string::npos) << result.err;
    }
}

// A FAT image in `dir` as mkfs.fat makes it, with a subdirectory where
// `subdirectory`, for mtools as drive k: (the environment the runs need).
std::vector<std::string> makeImage(const ScratchDir& dir, int fatBits, int sectorSize, int kilobytes,
                                   const std::string& format, bool subdirectory) {
    dir.write("rc", "mtools_skip_check=1\ndrive k: file=\"" + (dir / "disk.img") + "\"\n");
    const std::vector<std::string> env = {"MTOOLSRC=" + (dir / "rc"), "XDG_STATE_HOME=" + (dir / "state")};
    std::string make = "cd " + dir.path() + " && mkfs.fat -F " + std::to_string(fatBits) + " -S " +
                       std::to_string(sectorSize) + " -s 1 " + format + " -C disk.img " + std::to_string(kilobytes) +
                       " >/dev/null 2>&1";
    if (subdirectory) make += " && MTOOLSRC=rc mmd k:/Briefe";
    EXPECT_EQ(std::system(make.c_str()), 0) << make;
    return env;
}

std::string keyFoundFor(const char* key, unsigned length) {
    KeyBlock block{};
    convertKeyText(key, block.data(), 7);
    return keyText(wordOf(block.data()) & keyPositionsInSubkeys(), length);
}

struct DriveCase {
    const char* what;
    int fatBits;
    int sectorSize;
    int kilobytes;
    std::string format;  // more mkfs.fat switches
    std::vector<std::string> mode;
    const char* key;
    const char* mask;
    bool subdirectory = false;
};

TEST(SearchCommand, FindsTheKeysOfDrives) {
    const DriveCase cases[] = {
        {"FAT12, ECB", 12, 512, 2048, "", {}, "k9", "?l?d"},
        {"FAT16, CBC", 16, 512, 20000, "", {"-cbc"}, "Qx7", "?l?l?d"},
        {"FAT32, CBC from a start value", 32, 512, 40000, "", {"-cbc:drive"}, "ab1c", "?l?l?d?l"},
        {"FAT16, 4096-byte sectors", 16, 4096, 40000, "", {}, "7seven", "?d?l?l?l?l?l"},
        {"FAT12, 4096-byte sectors, CBC", 12, 4096, 8000, "", {"-cbc"}, "x", "?a"},
        // FAT32 takes 65525 clusters at least: 256 MiB at this sector size.
        {"FAT32, 4096-byte sectors, CBC", 32, 4096, 264000, "", {"-cbc"}, "Fat4k", "?l?l?l?d?l", true},
        // One FAT copy: its start alone, 24 bits, would confirm no key in
        // a space of 28 bits; the directories' shapes do.
        {"FAT16, one FAT, a space of 28 bits", 16, 512, 20000, "-f 1", {}, "7Kxbppppp", "?d?l?l?l?l?l?l?l?l", true},
    };
    for (const DriveCase& c : cases) {
        SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__)
        if (c.kilobytes > 100000) {
            std::cout << "[ NOT RUN  ] " << c.what << ": its encryption takes a minute in the sanitizer's build\n";
            continue;
        }
#endif
        ScratchDir dir;
        const auto env = makeImage(dir, c.fatBits, c.sectorSize, c.kilobytes, c.format, c.subdirectory);
        std::vector<std::string> encrypt = {"e", std::string("-k:") + c.key};
        encrypt.insert(encrypt.end(), c.mode.begin(), c.mode.end());
        encrypt.push_back("-drive:k");
        ASSERT_EQ(runTool(encrypt, "Yes\n", dir.path(), env).exitCode, 0);
        std::vector<std::string> search = {"s", std::string("-mask:") + c.mask};
        search.insert(search.end(), c.mode.begin(), c.mode.end());
        search.push_back("-drive:k");
        const auto found = runTool(search, "", dir.path(), env);
        ASSERT_EQ(found.exitCode, 0) << found.err;
        const auto lines = keyLines(found.out);
        ASSERT_FALSE(lines.empty());
        // The key found is the key: the same text as the space reduces it.
        EXPECT_EQ(keyFoundFor(c.key, static_cast<unsigned>(std::string(c.key).size())), lines[0]);
    }
}

std::uint32_t le16At(const std::string& image, std::size_t at) {
    const auto byte = [&image](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(image[i]));
    };
    return byte(at) | byte(at + 1) << 8;
}

TEST(SearchCommand, ADriveWhoseDirectoriesLackTheirShapeNamesNoKey) {
    // The key's own decryption, the FAT start right, and a directory sector
    // made text: the shape is what tells, so the key is refused too.
    for (const bool root : {true, false}) {
        SCOPED_TRACE(root ? "the root directory" : "a subdirectory's first sector");
        ScratchDir dir;
        const auto env = makeImage(dir, 16, 512, 20000, "-f 1", true);
        const std::string image = dir.read("disk.img");
        const std::size_t bytes = le16At(image, 11);
        const std::size_t rootAt = (le16At(image, 14) + le16At(image, 22)) * bytes;
        const std::size_t dataAt = rootAt + le16At(image, 17) * 32;
        std::size_t at = rootAt;
        if (!root) {
            std::size_t entry = rootAt;
            while ((image[entry + 11] & 0x10) == 0 || image[entry] == '.') entry += 32;
            at = dataAt + (le16At(image, entry + 26) - 2) * bytes;
        }
        ASSERT_EQ(runTool({"e", "-k:ok3", "-drive:k"}, "Yes\n", dir.path(), env).exitCode, 0);
        KeyBlock key{};
        convertKeyText("ok3", key.data(), 7);
        KeySchedule schedule;
        buildKeySchedule(key, schedule);
        std::string forged = dir.read("disk.img");
        std::string sector = textOf(bytes);
        for (std::size_t b = 0; b < bytes; b += 8)
            encryptBlock(schedule.subkeys, roundStep186, reinterpret_cast<std::uint8_t*>(sector.data() + b));
        forged.replace(at, bytes, sector);
        dir.write("disk.img", forged);
        const auto result = runTool({"s", "-mask:?l?l?d", "-drive:k"}, "", dir.path(), env);
        EXPECT_EQ(result.exitCode, keyNotInSpace) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
}  // namespace kavex::search
