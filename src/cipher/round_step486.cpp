#include "cipher/cipher.h"
#include "cipher/round_common.h"
#include "platform/bytes.h"

namespace kavex {

// Four positions a step, the 80486 form: the word's bytes exchanged by the byte-swap instruction.
void roundStep486(const SubkeyTable& subkeys, RoundVectors& shared, const std::uint8_t* r, std::uint8_t n,
                  std::uint8_t* out, std::int16_t otherOffset) {
    round::wideStep<round::gatherByExchange<platform::swapBytes>>(subkeys, shared, r, n, out, otherOffset);
}

}  // namespace kavex
