#include "cipher/cipher.h"
#include "cipher/round_common.h"

namespace kavex {

namespace round {
std::uint8_t sharedX[48];
std::uint8_t sharedY[32];
}  // namespace round

using platform::load32;
using platform::rotateHalves;
using platform::store32;

namespace {
// Gathers table[i .. i+3] of `from` into one word, position i in byte 0: two
// values into the low bytes, a 16-bit rotation of both words, two more, and a
// last rotation that puts all four in order.
inline std::uint32_t gatherByRotation(const std::uint8_t* table, const std::uint8_t* from) {
    std::uint32_t entries = load32(table);
    std::uint32_t values = from[(entries & 0xFF) - 1] | from[((entries >> 8) & 0xFF) - 1] << 8;
    entries = rotateHalves(entries);
    values = rotateHalves(values);
    values |= from[(entries & 0xFF) - 1] | from[((entries >> 8) & 0xFF) - 1] << 8;
    return rotateHalves(values);
}
}  // namespace

void roundStep386(const std::uint8_t* r, std::uint8_t n, std::uint8_t* out, std::int16_t otherOffset) {
    const std::uint8_t* other = out + otherOffset;
    const std::uint8_t* k = subkeyTable[n - 1].data();
    for (int i = 0; i < 48; i += 4) store32(round::sharedX + i, gatherByRotation(&tables::e[i], r) ^ load32(k + i));
    round::substitute(round::sharedX, round::sharedY);
    for (int j = 0; j < 32; j += 4)
        store32(out + j, gatherByRotation(&tables::p[j], round::sharedY) ^ load32(other + j));
}

}  // namespace kavex
