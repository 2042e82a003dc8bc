// The engines of the registry against the reference form, the context
// shared by threads, and the tables and gate networks the engines are built
// from against the constant tables.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cipher/bitslice.h"
#include "cipher/cipher.h"
#include "cipher/context.h"
#include "cipher/tables/derived.h"
#include "cipher/tables/sbox_networks.h"
#include "cipher/tables/tables.h"
#include "engine_lanes8.h"
#include "run/run.h"
#include "test_seed.h"

namespace kavex {
namespace {

// ---- Generated networks and derived tables -------------------------------------------------

using WordLanes = bitslice::VectorLanes<std::uint64_t, 1>;
using Word = std::uint64_t;
using Network = void (*)(Word, Word, Word, Word, Word, Word, Word, Word&, Word&, Word&, Word&);
const Network networksInOrder[8] = {networks::sbox1<WordLanes>, networks::sbox2<WordLanes>, networks::sbox3<WordLanes>,
                                    networks::sbox4<WordLanes>, networks::sbox5<WordLanes>, networks::sbox6<WordLanes>,
                                    networks::sbox7<WordLanes>, networks::sbox8<WordLanes>};

// Lane w of the inputs holds the six group positions of w (bit k is b(k+1)),
// so one call evaluates a network on all 64 inputs. An output the network
// gives complemented is marked as such.
TEST(GateNetworks, EveryNetworkMatchesItsBoxOnAll64Inputs) {
    Word in[6] = {};
    for (int w = 0; w < 64; ++w)
        for (int k = 0; k < 6; ++k)
            if ((w >> k) & 1) in[k] |= Word{1} << w;
    for (int g = 0; g < 8; ++g) {
        Word y[4];
        networksInOrder[g](in[0], in[1], in[2], in[3], in[4], in[5], ~Word{0}, y[0], y[1], y[2], y[3]);
        for (int w = 0; w < 64; ++w) {
            const int b1 = w & 1, b2 = (w >> 1) & 1, b3 = (w >> 2) & 1, b4 = (w >> 3) & 1, b5 = (w >> 4) & 1,
                      b6 = (w >> 5) & 1;
            const int v = tables::s[g][32 * b6 + 16 * b1 + 8 * b5 + 4 * b4 + 2 * b3 + b2];
            for (int j = 0; j < 4; ++j)
                ASSERT_EQ((y[j] >> w) & 1, static_cast<Word>(((v ^ networks::complemented[g]) >> j) & 1))
                    << "S" << g + 1 << " input " << w << " output bit " << j;
        }
    }
}

std::uint32_t halfWord(const std::uint8_t* half) {
    std::uint32_t w = 0;
    for (int i = 0; i < 32; ++i) w |= static_cast<std::uint32_t>(half[i]) << i;
    return w;
}

// The combined S-box/P table with the group shifts is f itself.
TEST(DerivedTables, SpTableGivesTheRoundFunction) {
    auto rng = testing::seededGenerator(11);
    SubkeyTable subkeys{};
    RoundVectors shared;
    for (int trial = 0; trial < 2000; ++trial) {
        for (auto& b : subkeys[0]) b = static_cast<std::uint8_t>(rng() & 1);
        std::uint8_t h[96] = {};
        for (int i = 32; i < 64; ++i) h[i] = static_cast<std::uint8_t>(rng() & 1);
        roundStep186(subkeys, shared, h + 32, 1, h + 64, -64);  // L = 0: out = f
        const std::uint32_t r = halfWord(h + 32);
        std::uint32_t f = 0;
        for (unsigned g = 0; g < 8; ++g) {
            unsigned key = 0;
            for (unsigned k = 0; k < 6; ++k) key |= static_cast<unsigned>(subkeys[0][6 * g + k]) << k;
            const unsigned s = derived::groupShift[g];
            const std::uint32_t rotated = (r >> s) | (r << ((32 - s) & 31));
            f |= derived::spTable[g][(rotated & 63) ^ key];
        }
        ASSERT_EQ(f, halfWord(h + 64)) << "trial " << trial;
    }
}

TEST(DerivedTables, PermutationTablesMatchTheVectorPermutations) {
    auto rng = testing::seededGenerator(12);
    for (int trial = 0; trial < 1000; ++trial) {
        const std::uint64_t x = rng();
        std::uint8_t bytes[8];
        std::memcpy(bytes, &x, 8);
        std::uint8_t v[64];
        unpackBlock(bytes, v);
        initialPermutation(v);
        std::uint64_t expected = 0;
        for (int i = 0; i < 64; ++i) expected |= static_cast<std::uint64_t>(v[i]) << i;
        ASSERT_EQ(derived::permute(derived::initialTables, x), expected);
        ASSERT_EQ(derived::permute(derived::finalTables, expected), x);
    }
}

// ---- Engines against the reference ----------------------------------------------------------
}  // namespace

// Parameterised cases name their engine.
void PrintTo(const Engine* engine, std::ostream* os) { *os << engine->name; }

namespace {

// Every record of the registry but the 186 form, which is the reference,
// and the AVX-512 engine's shape built for every machine.
std::vector<const Engine*> enginesUnderTest() {
    std::vector<const Engine*> list;
    for (const Engine* engine : engineRegistry())
        if (engine != &referenceEngine(186)) list.push_back(engine);
    list.push_back(&testing::lanes8);
    return list;
}

class Engines : public ::testing::TestWithParam<const Engine*> {
protected:
    void SetUp() override {
        if (!GetParam()->available()) GTEST_SKIP() << "this processor lacks the " << GetParam()->name << " engine";
    }
};

std::vector<std::uint8_t> run(const CipherContext& cipher, Direction direction, std::vector<std::uint8_t> data,
                              ChainBlock& chain, std::size_t split) {
    const std::size_t count = data.size() / 8;
    // Two calls, so the chain must carry across them.
    cipher.transform(direction, data.data(), split, chain);
    cipher.transform(direction, data.data() + 8 * split, count - split, chain);
    return data;
}

// The same from the blocks into a buffer of its own, the source untouched.
std::vector<std::uint8_t> runInto(const CipherContext& cipher, Direction direction, const std::vector<std::uint8_t>& data,
                                  ChainBlock& chain, std::size_t split) {
    const std::size_t count = data.size() / 8;
    std::vector<std::uint8_t> out(data.size());
    const std::vector<std::uint8_t> before = data;
    cipher.transform(direction, data.data(), out.data(), split, chain);
    cipher.transform(direction, data.data() + 8 * split, out.data() + 8 * split, count - split, chain);
    EXPECT_TRUE(data == before) << "the source was changed";
    return out;
}

TEST_P(Engines, MatchTheReferenceOnEveryTail) {
    auto rng = testing::seededGenerator(13);
    // 1607 = 3 x 512 + 64 + 7 leaves a tail in every engine. 2 and 3 give
    // CBC encryption calls of a few blocks, where each block's first round
    // is joined to the last round of the block before.
    for (const std::size_t count : {1u, 2u, 3u, 255u, 256u, 257u, 8000u, 1607u}) {
        for (const bool cbc : {false, true}) {
            for (const Direction direction : {Direction::encryption, Direction::decryption}) {
                KeyBlock key;
                for (auto& b : key) b = static_cast<std::uint8_t>(rng());
                const CipherContext reference(key, referenceEngine(186));
                const CipherContext engine(key, *GetParam());
                std::vector<std::uint8_t> data(8 * count);
                for (auto& b : data) b = static_cast<std::uint8_t>(rng());
                ChainBlock start;
                start.cbc = cbc;
                for (auto& b : start.value) b = static_cast<std::uint8_t>(rng());
                const std::size_t split = static_cast<std::size_t>(rng() % (count + 1));
                ChainBlock referenceChain = start;
                const auto expected = run(reference, direction, data, referenceChain, split);
                ChainBlock engineChain = start;
                const auto got = run(engine, direction, data, engineChain, split);
                const std::string what = std::to_string(count) + " blocks, " + (cbc ? "CBC " : "ECB ") +
                                         (direction == Direction::encryption ? "encryption" : "decryption") +
                                         ", split at " + std::to_string(split);
                ASSERT_TRUE(got == expected) << what;
                ASSERT_EQ(engineChain.value, referenceChain.value) << what << ": chain left behind";
                ChainBlock intoChain = start;
                ASSERT_TRUE(runInto(engine, direction, data, intoChain, split) == expected) << what << ", into a buffer";
                ASSERT_EQ(intoChain.value, referenceChain.value) << what << ", into a buffer: chain left behind";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, Engines, ::testing::ValuesIn(enginesUnderTest()),
                         [](const auto& info) { return std::string("engine_") + info.param->name; });

// The first record that can run (and proves itself) is the fastest; each
// CPU switch reaches a reference record of the same table.
TEST(EngineRegistry, FastestFirstAndReferenceFormsBySwitch) {
    const auto all = engineRegistry();
    const Engine* first = nullptr;
    for (const Engine* engine : all)
        if (first == nullptr && engine->available()) first = engine;
    std::vector<const Engine*> failed;
    EXPECT_EQ(&fastestEngine(&failed), first);
    EXPECT_TRUE(failed.empty());
    const struct {
        ProcessorClass cls;
        RoundStep step;
    } switches[] = {{186, roundStep186}, {286, roundStep186}, {386, roundStep386}, {486, roundStep486}};
    for (const auto& row : switches) {
        const Engine& engine = referenceEngine(row.cls);
        EXPECT_EQ(engine.roundStep, row.step) << row.cls;
        EXPECT_NE(std::find(all.begin(), all.end(), &engine), all.end()) << row.cls;
    }
    for (const Engine* engine : all) EXPECT_EQ(engineNamed(engine->name), engine);
    EXPECT_EQ(engineNamed("none"), nullptr);
}

// ---- Engines that prove themselves -------------------------------------------------------

// Faults such as a lane order, a transpose or code generation could make:
// one bit wrong in one block of one mode, somewhere past the first pass.
void ecbFlipsInItsSecondPass(const CipherKeys& keys, Direction direction, const std::uint8_t* in, std::uint8_t* out,
                             std::size_t passes) {
    engines::bitslice64.ecb(keys, direction, in, out, passes);
    if (direction == Direction::encryption && passes >= 2) out[8 * 64 + 5] ^= 0x10;
}
void ecbDecryptionFlipsItsLastBlock(const CipherKeys& keys, Direction direction, const std::uint8_t* in,
                                    std::uint8_t* out, std::size_t passes) {
    engines::bitslice64.ecb(keys, direction, in, out, passes);
    if (direction == Direction::decryption && passes >= 1) out[8 * 64 * passes - 1] ^= 1;
}
void cbcLeavesTheWrongChain(const CipherKeys& keys, const std::uint8_t* in, std::uint8_t* out, std::size_t passes,
                            std::uint8_t* chain) {
    engines::bitslice64.cbcDecrypt(keys, in, out, passes, chain);
    chain[0] ^= 0x80;
}

Engine faulty(const char* name) {
    Engine e = engines::bitslice64;
    e.name = name;
    return e;
}

TEST(EngineProof, EveryEngineHereProvesItself) {
    for (const Engine* engine : enginesUnderTest())
        if (engine->available()) {
            EXPECT_TRUE(engineProvesItself(*engine)) << engine->name;
        }
}

// A faulty engine is passed over for the next of the list, which is proved
// in turn, and the user is told which engine failed.
TEST(EngineProof, AFaultyEngineIsPassedOverAndNamed) {
    Engine ecbFault = faulty("ecb-fault");
    ecbFault.ecb = ecbFlipsInItsSecondPass;
    Engine decryptFault = faulty("decrypt-fault");
    decryptFault.ecb = ecbDecryptionFlipsItsLastBlock;
    Engine chainFault = faulty("chain-fault");
    chainFault.cbcDecrypt = cbcLeavesTheWrongChain;
    for (const Engine* bad : {&ecbFault, &decryptFault, &chainFault}) EXPECT_FALSE(engineProvesItself(*bad)) << bad->name;
    // Sound itself, but its tail is not.
    Engine tableFault = engines::table;
    tableFault.name = "table-fault";
    tableFault.ecb = [](const CipherKeys& keys, Direction direction, const std::uint8_t* in, std::uint8_t* out,
                        std::size_t blocks) {
        engines::table.ecb(keys, direction, in, out, blocks);
        if (direction == Direction::decryption && blocks > 0) out[8 * blocks - 1] ^= 1;
    };
    Engine faultyTail = faulty("faulty-tail");
    faultyTail.tail = &tableFault;
    EXPECT_FALSE(engineProvesItself(faultyTail));
    // The same for the serial CBC encryption at the end of the tails.
    Engine serialFault = engines::table;
    serialFault.name = "serial-fault";
    serialFault.cbcEncrypt = [](const CipherKeys& keys, std::uint8_t* data, std::size_t blocks, std::uint8_t* chain) {
        engines::table.cbcEncrypt(keys, data, blocks, chain);
        if (blocks > 1) data[8] ^= 4;
    };
    EXPECT_FALSE(engineProvesItself(serialFault));
    Engine faultySerialTail = faulty("faulty-serial-tail");
    faultySerialTail.tail = &serialFault;
    EXPECT_FALSE(engineProvesItself(faultySerialTail));
    // A reference form other than the 186 one is held to it as well.
    Engine formFault = engines::reference486;
    formFault.name = "486-fault";
    formFault.ecb = [](const CipherKeys& keys, Direction direction, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t blocks) {
        engines::reference486.ecb(keys, direction, in, out, blocks);
        if (direction == Direction::encryption && blocks > 1) out[8] ^= 2;
    };
    EXPECT_FALSE(engineProvesItself(formFault));

    const Engine* candidates[] = {&ecbFault, &decryptFault, &chainFault, &engines::bitslice64, &engines::table};
    std::vector<const Engine*> failed;
    EXPECT_EQ(&provenEngine(candidates, &failed), &engines::bitslice64);
    EXPECT_EQ(failed, (std::vector<const Engine*>{&ecbFault, &decryptFault, &chainFault}));

    // The warning goes to standard error, one line an engine.
    char path[] = "/tmp/kavex-warning-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    const int saved = ::dup(2);
    ::dup2(file, 2);
    warnOfEngines({&ecbFault}, engines::bitslice64);
    ::dup2(saved, 2);
    ::close(saved);
    std::string text(256, '\0');
    text.resize(static_cast<std::size_t>(::pread(file, text.data(), text.size(), 0)));
    ::close(file);
    ::unlink(path);
    EXPECT_EQ(text, "kavex: the ecb-fault engine failed its check on this processor and is not used (the bitslice64 "
                    "engine is); please report it\r\n");
}

// One context, several threads over disjoint runs: the same bytes as one
// thread over the whole, in ECB and in CBC decryption.
TEST(CipherContextThreads, SharedContextGivesTheSingleThreadResult) {
    auto rng = testing::seededGenerator(14);
    KeyBlock key;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    const CipherContext cipher(key, fastestEngine());
    constexpr std::size_t parts = 8;
    constexpr std::size_t blocksPerPart = 3 * 256 + 77;
    std::vector<std::uint8_t> data(8 * parts * blocksPerPart);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (const bool cbc : {false, true}) {
        ChainBlock whole;
        whole.cbc = cbc;
        std::vector<std::uint8_t> expected = data;
        cipher.decrypt(expected.data(), parts * blocksPerPart, whole);

        std::vector<std::uint8_t> got = data;
        std::vector<std::thread> threads;
        for (std::size_t p = 0; p < parts; ++p)
            threads.emplace_back([&, p] {
                ChainBlock chain;
                chain.cbc = cbc;
                // A part's chain is the cipher block before it.
                if (p > 0) std::memcpy(chain.value.data(), data.data() + 8 * (p * blocksPerPart - 1), 8);
                for (int round = 0; round < 20; ++round) {
                    std::vector<std::uint8_t> part(data.begin() + 8 * p * blocksPerPart,
                                                   data.begin() + 8 * (p + 1) * blocksPerPart);
                    ChainBlock c = chain;
                    cipher.decrypt(part.data(), blocksPerPart, c);
                    if (round == 0) std::copy(part.begin(), part.end(), got.begin() + 8 * p * blocksPerPart);
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_TRUE(got == expected) << (cbc ? "CBC" : "ECB");
    }
}

}  // namespace
}  // namespace kavex
