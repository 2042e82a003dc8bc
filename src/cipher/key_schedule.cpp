#include <array>
#include <cstring>

#include "cipher/cipher.h"
#include "cipher/tables/tables.h"

namespace kavex {

void unpackKeyBits(const KeyBlock& key, std::uint8_t* keyBits) {
    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < 8; ++j) keyBits[8 * k + j] = static_cast<std::uint8_t>((key[k] >> j) & 1);
}

void rotateHalfLeft(std::uint8_t* half) {
    const std::uint8_t first = half[0];
    std::memmove(half, half + 1, 27);
    half[27] = first;
}

void buildKeyHalves(const std::uint8_t* keyBits, KeySchedule& schedule) {
    auto& c = schedule.cHalves;
    auto& d = schedule.dHalves;
    for (int i = 0; i < 28; ++i) {
        c[0][i] = keyBits[tables::pc1[i] - 1];
        d[0][i] = keyBits[tables::pc1[28 + i] - 1];
    }
    for (int n = 1; n <= 16; ++n) {
        c[n] = c[n - 1];
        d[n] = d[n - 1];  // D keeps its order in every round
        for (int r = 0; r < tables::rotations[n - 1]; ++r) rotateHalfLeft(c[n].data());
    }
}

void selectSubkeys(KeySchedule& schedule) {
    for (int n = 1; n <= 16; ++n)
        for (int j = 0; j < 48; ++j) {
            // Positions count from 1 across C and then D: 28 is cHalves[n][27], 29 is
            // dHalves[n][0].
            const int pos = tables::pc2[j];
            schedule.subkeys[n - 1][j] =
                pos <= 28 ? schedule.cHalves[n][pos - 1] : schedule.dHalves[n][pos - 29];
        }
}

namespace {

// In round n, place i of C holds C_0's place i + (rotations so far), mod
// 28; the places of D stay where PC-1 put them.
constexpr unsigned subkeySource(unsigned round, unsigned index) {
    unsigned shift = 0;
    for (unsigned n = 0; n <= round; ++n) shift += tables::rotations[n];
    const unsigned pos = tables::pc2[index];
    const unsigned entry = pos <= 28 ? (pos - 1 + shift) % 28 : pos - 1;  // an entry of PC-1, from 0
    return tables::pc1[entry] - 1u;
}

// For each key position (from 0): whether some round's subkey takes it.
constexpr std::array<bool, 64> positionsInSubkeys() {
    std::array<bool, 64> used{};
    for (unsigned n = 0; n < 16; ++n)
        for (unsigned i = 0; i < 48; ++i) used[subkeySource(n, i)] = true;
    return used;
}

}  // namespace

unsigned subkeyBitSource(unsigned round, unsigned index) { return subkeySource(round, index); }

std::uint64_t keyPositionsInSubkeys() {
    static constexpr std::array<bool, 64> used = positionsInSubkeys();
    std::uint64_t word = 0;
    for (unsigned p = 0; p < 64; ++p)
        if (used[p]) word |= std::uint64_t{1} << p;
    return word;
}

unsigned effectiveKeyBits(std::size_t characters) {
    static constexpr std::array<bool, 64> used = positionsInSubkeys();
    unsigned bits = 0;
    // Character i (from 0) sets key positions 4i to 4i + 3 (from 0).
    for (std::size_t position = 0; position < 64; ++position)
        if (used[position] && position / 4 < characters) ++bits;
    return bits;
}

void buildKeySchedule(const KeyBlock& key, KeySchedule& schedule) {
    unpackKeyBits(key, schedule.keyBits.data());
    buildKeyHalves(schedule.keyBits.data(), schedule);
    selectSubkeys(schedule);
}

}  // namespace kavex
