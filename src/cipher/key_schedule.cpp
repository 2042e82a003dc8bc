/*
 * Expands a key block into sixteen subkeys of 48 entries, one bit to a byte. Each step reads what
 * the one before left in the KeySchedule, so their order is fixed: key bits, then halves, then
 * subkeys. Halves 0 hold the unrotated selection, and subkeys[n - 1] comes from halves n.
 */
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

void buildKeySchedule(const KeyBlock& key, KeySchedule& schedule) {
    unpackKeyBits(key, schedule.keyBits.data());
    buildKeyHalves(schedule.keyBits.data(), schedule);
    selectSubkeys(schedule);
}

}  // namespace kavex
