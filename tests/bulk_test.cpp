// The fast engines against the reference forms, and the tables and gate
// networks they are built from against the constant tables.
#include "cipher/word_gates.h"
// after the gates
#include "cipher/tables/sbox_networks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cipher/bulk.h"
#include "cipher/cipher.h"
#include "cipher/tables/derived.h"
#include "cipher/tables/tables.h"
#include "test_seed.h"

namespace kavex {
namespace {

// ---- Generated networks and derived tables -------------------------------------------------

using Network = void (*)(Word, Word, Word, Word, Word, Word, Word, Word&, Word&, Word&, Word&);
// The order matters: index g here must be the same box as tables::s[g], and a failure prints it as
// S(g + 1).
const Network networksInOrder[8] = {networks::sbox1<Word>, networks::sbox2<Word>, networks::sbox3<Word>,
                                    networks::sbox4<Word>, networks::sbox5<Word>, networks::sbox6<Word>,
                                    networks::sbox7<Word>, networks::sbox8<Word>};

// Lane w of the inputs holds the six group positions of w (bit k is b(k+1)),
// so one call evaluates a network on all 64 inputs.
TEST(GateNetworks, EveryNetworkMatchesItsBoxOnAll64Inputs) {
    // Transposes the 64 inputs into six words. For w = 5 (binary 000101), bit 5 is set in in[0]
    // and in[2] and stays clear in the other four.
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
            // The outer bits b6 and b1 choose the row, b5 to b2 the column. For w = 5, b1 and b3
            // are set, so the index is 16 + 2 = 18.
            const int v = tables::s[g][32 * b6 + 16 * b1 + 8 * b5 + 4 * b4 + 2 * b3 + b2];
            // Output j of the network must carry bit j of the box value, lowest bit first, in the
            // lane of its input.
            for (int j = 0; j < 4; ++j)
                ASSERT_EQ((y[j] >> w) & 1, static_cast<Word>((v >> j) & 1))
                    << "S" << g + 1 << " input " << w << " output bit " << j;
        }
    }
}

// Packs 32 bytes, each holding one bit, into a word with element i at bit i: 1, 0, 1 and then
// zeros gives 5. A byte above 1 would spill into its neighbours' bits.
std::uint32_t halfWord(const std::uint8_t* half) {
    std::uint32_t w = 0;
    for (int i = 0; i < 32; ++i) w |= static_cast<std::uint32_t>(half[i]) << i;
    return w;
}

// The combined S-box/P table with the group shifts is f itself.
TEST(DerivedTables, SpTableGivesTheRoundFunction) {
    auto rng = testing::seededGenerator(11);
    const RoundStep saved = roundStep;
    for (int trial = 0; trial < 2000; ++trial) {
        // The subkey bits are written straight into the first row, with no key schedule; the table
        // path below reads the same row, so both sides use one subkey.
        for (auto& b : subkeyTable[0]) b = static_cast<std::uint8_t>(rng() & 1);
        std::uint8_t h[96] = {};
        for (int i = 32; i < 64; ++i) h[i] = static_cast<std::uint8_t>(rng() & 1);
        // h holds three halves: zeros, the random input and the result. The offset -64 from h + 64
        // leads back to the zeros, so combining with L changes nothing.
        roundStep186(h + 32, 1, h + 64, -64);  // L = 0: out = f
        const std::uint32_t r = halfWord(h + 32);
        std::uint32_t f = 0;
        for (unsigned g = 0; g < 8; ++g) {
            unsigned key = 0;
            for (unsigned k = 0; k < 6; ++k) key |= static_cast<unsigned>(subkeyTable[0][6 * g + k]) << k;
            const unsigned s = derived::groupShift[g];
            // The mask keeps the left shift below 32: for s = 0 a shift by 32 would be undefined,
            // while a shift by 0 just gives r again.
            const std::uint32_t rotated = (r >> s) | (r << ((32 - s) & 31));
            // The low six bits of the rotated half are the group's input, mixed with its key bits
            // before the lookup. Joining with OR relies on the eight groups' entries setting
            // separate bits.
            f |= derived::spTable[g][(rotated & 63) ^ key];
        }
        ASSERT_EQ(f, halfWord(h + 64)) << "trial " << trial;
    }
    roundStep = saved;
}

// The reference path works on one byte per bit, the tables on a whole 64-bit word. The second
// assertion feeds the permuted word to the final tables and expects x back, so it also shows that
// the two permutations undo each other.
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

struct EngineCase {
    BulkEngine engine;
};

// The engine choice, round step and chain are globals, so each test must leave them at their
// reference state for the tests that follow. GoogleTest calls TearDown even after a skip in SetUp
// or a failed assertion.
class Engines : public ::testing::TestWithParam<BulkEngine> {
protected:
    void SetUp() override {
        if (!bulkEngineAvailable(GetParam()))
            GTEST_SKIP() << "this processor lacks the " << bulkEngineName(GetParam()) << " engine";
    }
    void TearDown() override {
        bulkEngine = BulkEngine::reference;
        roundStep = roundStep186;
        chainBlock = {};
    }
};

// Runs one engine over a copy of the data, so the caller can give the same input to another. split
// counts blocks, not bytes, and must not exceed the block count, or count - split would wrap.
// chain goes in as the start value and comes back as the value left after the second call.
std::vector<std::uint8_t> run(BulkEngine engine, Direction direction, std::vector<std::uint8_t> data, bool cbc,
                              std::array<std::uint8_t, 8>& chain, std::size_t split) {
    bulkEngine = engine;
    chainBlock.cbc = cbc;
    chainBlock.value = chain;
    const std::size_t count = data.size() / 8;
    // Two calls, so the chain must carry across them.
    transformBlocks(direction, data.data(), split);
    transformBlocks(direction, data.data() + 8 * split, count - split);
    chain = chainBlock.value;
    return data;
}

// Each engine and the reference get the same key, data, start value and split, for every size in
// both modes and directions. The sizes 255, 256 and 257 lie on either side of a 256-block
// boundary.
TEST_P(Engines, MatchTheReferenceOnEveryTail) {
    auto rng = testing::seededGenerator(13);
    // 1607 = 3 x 512 + 64 + 7 leaves a tail in every engine.
    for (const std::size_t count : {1u, 255u, 256u, 257u, 8000u, 1607u}) {
        for (const bool cbc : {false, true}) {
            for (const Direction direction : {Direction::encryption, Direction::decryption}) {
                for (auto& b : keyBlock) b = static_cast<std::uint8_t>(rng());
                buildKeySchedule();
                std::vector<std::uint8_t> data(8 * count);
                for (auto& b : data) b = static_cast<std::uint8_t>(rng());
                std::array<std::uint8_t, 8> start{};
                for (auto& b : start) b = static_cast<std::uint8_t>(rng());
                // The remainder runs from 0 to count inclusive, so either of the two calls may get
                // no blocks at all.
                const std::size_t split = static_cast<std::size_t>(rng() % (count + 1));
                // run overwrites its chain argument, so each engine needs its own copy of the
                // start value.
                auto referenceChain = start;
                roundStep = roundStep186;
                const auto expected = run(BulkEngine::reference, direction, data, cbc, referenceChain, split);
                auto engineChain = start;
                const auto got = run(GetParam(), direction, data, cbc, engineChain, split);
                const std::string what = std::to_string(count) + " blocks, " + (cbc ? "CBC " : "ECB ") +
                                         (direction == Direction::encryption ? "encryption" : "decryption") +
                                         ", split at " + std::to_string(split);
                ASSERT_TRUE(got == expected) << what;
                // Checked in ECB mode too, so an engine that leaves a different chain there also
                // fails.
                ASSERT_EQ(engineChain, referenceChain) << what << ": chain left behind";
            }
        }
    }
}

// A new engine must be added here to be tested. The engine name becomes part of the test name, so
// it must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(All, Engines,
                         ::testing::Values(BulkEngine::table, BulkEngine::bitslice64, BulkEngine::avx2,
                                           BulkEngine::avx512),
                         [](const auto& info) { return std::string(bulkEngineName(info.param)); });

}  // namespace
}  // namespace kavex
