#include "cipher/cipher.h"
#include "cipher/round_common.h"

namespace kavex {

namespace {
// Gathers table[i .. i+3] of `from` into one word, position i in byte 0: two
// values into the low bytes, a 16-bit rotation of both words, two more, and a
// last rotation that puts all four in order.
std::uint32_t gatherByRotation(const std::uint8_t* table, const std::uint8_t* from) {
    using platform::rotateHalves;
    std::uint32_t entries = platform::load32(table);
    std::uint32_t values = from[(entries & 0xFF) - 1] | from[((entries >> 8) & 0xFF) - 1] << 8;
    entries = rotateHalves(entries);
    values = rotateHalves(values);
    values |= from[(entries & 0xFF) - 1] | from[((entries >> 8) & 0xFF) - 1] << 8;
    return rotateHalves(values);
}
}  // namespace

void roundStep386(const SubkeyTable& subkeys, RoundVectors& shared, const std::uint8_t* r, std::uint8_t n,
                  std::uint8_t* out, std::int16_t otherOffset) {
    round::wideStep<gatherByRotation>(subkeys, shared, r, n, out, otherOffset);
}

}  // namespace kavex
