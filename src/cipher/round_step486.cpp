#include "cipher/cipher.h"
#include "cipher/round_common.h"

namespace kavex {

using platform::load32;
using platform::store32;
using platform::swapBytes;

namespace {
// Gathers table[i .. i+3] of `from` into one word, position i in byte 0. After
// the first swap the entry word's low bytes hold entries i+3 and i+2, and the
// first two values sit in bytes 3 and 2; the last swap restores the order.
inline std::uint32_t gatherBySwap(const std::uint8_t* table, const std::uint8_t* from) {
    std::uint32_t entries = load32(table);
    std::uint32_t values = from[(entries & 0xFF) - 1] | from[((entries >> 8) & 0xFF) - 1] << 8;
    entries = swapBytes(entries);
    values = swapBytes(values);
    values |= from[(entries & 0xFF) - 1] | from[((entries >> 8) & 0xFF) - 1] << 8;
    return swapBytes(values);
}
}  // namespace

void roundStep486(const std::uint8_t* r, std::uint8_t n, std::uint8_t* out, std::int16_t otherOffset) {
    const std::uint8_t* other = out + otherOffset;
    const std::uint8_t* k = subkeyTable[n - 1].data();
    for (int i = 0; i < 48; i += 4) store32(round::sharedX + i, gatherBySwap(&tables::e[i], r) ^ load32(k + i));
    round::substitute(round::sharedX, round::sharedY);
    for (int j = 0; j < 32; j += 4) store32(out + j, gatherBySwap(&tables::p[j], round::sharedY) ^ load32(other + j));
}

}  // namespace kavex
