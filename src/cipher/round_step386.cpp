#include "cipher/cipher.h"
#include "cipher/round_common.h"
#include "platform/bytes.h"

namespace kavex {

// Four positions a step, the 80386 form: the word's halves exchanged by a 32-bit rotation.
void roundStep386(const SubkeyTable& subkeys, RoundVectors& shared, const std::uint8_t* r, std::uint8_t n,
                  std::uint8_t* out, std::int16_t otherOffset) {
    round::wideStep<round::gatherByExchange<platform::rotateHalves>>(subkeys, shared, r, n, out, otherOffset);
}

}  // namespace kavex
