#include <cstring>

#include "cipher/cipher.h"
#include "cipher/tables/tables.h"

namespace kavex {

KeyBlock keyBlock{};
SubkeyTable subkeyTable{};

namespace schedule {
unsigned generation = 0;
BitVector<64> keyBits{};
std::array<BitVector<28>, 17> cHalves{};
std::array<BitVector<28>, 17> dHalves{};
}  // namespace schedule

void unpackKeyBits(const KeyBlock& key, std::uint8_t* keyBits) {
    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < 8; ++j) keyBits[8 * k + j] = static_cast<std::uint8_t>((key[k] >> j) & 1);
}

void rotateHalfLeft(std::uint8_t* half) {
    const std::uint8_t first = half[0];
    std::memmove(half, half + 1, 27);
    half[27] = first;
}

void buildKeyHalves(const std::uint8_t* keyBits) {
    using namespace schedule;
    for (int i = 0; i < 28; ++i) {
        cHalves[0][i] = keyBits[tables::pc1[i] - 1];
        dHalves[0][i] = keyBits[tables::pc1[28 + i] - 1];
    }
    for (int n = 1; n <= 16; ++n) {
        cHalves[n] = cHalves[n - 1];
        dHalves[n] = dHalves[n - 1];  // D keeps its order in every round
        for (int r = 0; r < tables::rotations[n - 1]; ++r) rotateHalfLeft(cHalves[n].data());
    }
}

void selectSubkeys() {
    using namespace schedule;
    for (int n = 1; n <= 16; ++n)
        for (int j = 0; j < 48; ++j) {
            const int pos = tables::pc2[j];
            subkeyTable[n - 1][j] = pos <= 28 ? cHalves[n][pos - 1] : dHalves[n][pos - 29];
        }
}

void buildKeySchedule() {
    unpackKeyBits(keyBlock, schedule::keyBits.data());
    buildKeyHalves(schedule::keyBits.data());
    selectSubkeys();
    ++schedule::generation;
}

}  // namespace kavex
