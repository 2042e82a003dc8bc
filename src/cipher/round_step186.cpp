#include "cipher/cipher.h"
#include "cipher/round_common.h"
#include "platform/bytes.h"

namespace kavex {

using platform::load16;
using platform::store16;

void roundStep186(const SubkeyTable& subkeys, RoundVectors&, const std::uint8_t* r, std::uint8_t n,
                  std::uint8_t* out, std::int16_t otherOffset) {
    std::uint8_t x[48];
    std::uint8_t y[32];
    // This form drops the low four bits of the distance.
    const std::uint8_t* other = out + (otherOffset & ~15);
    const std::uint8_t* k = subkeys[n - 1].data();

    for (int i = 0; i < 48; i += 2) {
        const std::uint16_t entries = load16(&tables::e[i]);
        // Table entries count from 1. The first pair, 32 and 1, puts r[31] in x[0] and r[0] in
        // x[1].
        const auto values = static_cast<std::uint16_t>(r[(entries & 0xFF) - 1] | r[(entries >> 8) - 1] << 8);
        store16(x + i, static_cast<std::uint16_t>(values ^ load16(k + i)));
    }
    round::substitute(x, y);
    for (int j = 0; j < 32; j += 2) {
        const std::uint16_t entries = load16(&tables::p[j]);
        const auto values = static_cast<std::uint16_t>(y[(entries & 0xFF) - 1] | y[(entries >> 8) - 1] << 8);
        store16(out + j, static_cast<std::uint16_t>(values ^ load16(other + j)));
    }
}

}  // namespace kavex
