#include "cipher/cipher.h"
#include "cipher/round_common.h"

namespace kavex {

namespace {
// Gathers table[i .. i+3] of `from` into one word, position i in byte 0. After
// the first swap the entry word's low bytes hold entries i+3 and i+2, and the
// first two values sit in bytes 3 and 2; the last swap restores the order.
std::uint32_t gatherBySwap(const std::uint8_t* table, const std::uint8_t* from) {
    using platform::swapBytes;
    std::uint32_t entries = platform::load32(table);
    std::uint32_t values = from[(entries & 0xFF) - 1] | from[((entries >> 8) & 0xFF) - 1] << 8;
    entries = swapBytes(entries);
    values = swapBytes(values);
    values |= from[(entries & 0xFF) - 1] | from[((entries >> 8) & 0xFF) - 1] << 8;
    return swapBytes(values);
}
}  // namespace

void roundStep486(const SubkeyTable& subkeys, RoundVectors& shared, const std::uint8_t* r, std::uint8_t n,
                  std::uint8_t* out, std::int16_t otherOffset) {
    round::wideStep<gatherBySwap>(subkeys, shared, r, n, out, otherOffset);
}

}  // namespace kavex
