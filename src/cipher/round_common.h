// What the three round step forms share: the substitution step and the
// working vectors of the 386 and 486 forms.
#pragma once

#include <cstdint>

#include "cipher/tables/tables.h"
#include "platform/platform.h"

namespace kavex::round {

// Working vectors X (expanded half XOR subkey) and Y (substitution output) of
// roundStep386 and roundStep486; every call overwrites them.
extern std::uint8_t sharedX[48];
extern std::uint8_t sharedY[32];

// The eight S-box lookups, Y written two positions at a time. A group reads
// its six positions backwards (b6 first) and its value goes out least
// significant bit first.
inline void substitute(const std::uint8_t* x, std::uint8_t* y) {
    for (int g = 0; g < 8; ++g) {
        const std::uint8_t* b = x + 6 * g;  // b[0] is b1, b[5] is b6
        const unsigned index = 32u * b[5] + 16u * b[0] + 8u * b[4] + 4u * b[3] + 2u * b[2] + b[1];
        const unsigned v = tables::s[g][index];
        platform::store16(y + 4 * g, static_cast<std::uint16_t>((v & 1) | ((v >> 1) & 1) << 8));
        platform::store16(y + 4 * g + 2, static_cast<std::uint16_t>(((v >> 2) & 1) | ((v >> 3) & 1) << 8));
    }
}

}  // namespace kavex::round
