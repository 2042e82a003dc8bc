// What the three round step forms share: the substitution step, and the body
// and gather of the 386 and 486 forms, which differ only in the instruction
// that exchanges the parts of a word while four positions are gathered.
#pragma once

#include <cstdint>

#include "cipher/cipher.h"
#include "cipher/tables/tables.h"
#include "platform/bytes.h"

namespace kavex::round {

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

// Gathers table[i .. i+3] of `from` into one word, position i in byte 0: two
// values into the low bytes, an exchange of the word's halves (the 386's
// rotation by 16) or of its bytes (the 486's swap), two more values, and a
// last exchange that puts all four in order. Both exchanges bring entries
// i+2 and i+3 into the low bytes and are their own inverse.
template <std::uint32_t (*exchange)(std::uint32_t)>
inline std::uint32_t gatherByExchange(const std::uint8_t* table, const std::uint8_t* from) {
    std::uint32_t entries = platform::load32(table);
    std::uint32_t values = from[(entries & 0xFF) - 1] | from[((entries >> 8) & 0xFF) - 1] << 8;
    entries = exchange(entries);
    values = exchange(values);
    values |= from[(entries & 0xFF) - 1] | from[((entries >> 8) & 0xFF) - 1] << 8;
    return exchange(values);
}

// Four positions per step, in the working vectors the block transform
// shares across its rounds. `gather(table, from)` returns from[table[i]],
// i = 0..3, as one word with the first in byte 0.
template <std::uint32_t (*gather)(const std::uint8_t*, const std::uint8_t*)>
inline void wideStep(const SubkeyTable& subkeys, RoundVectors& shared, const std::uint8_t* r, std::uint8_t n,
                     std::uint8_t* out, std::int16_t otherOffset) {
    using platform::load32;
    using platform::store32;
    const std::uint8_t* other = out + otherOffset;
    const std::uint8_t* k = subkeys[n - 1].data();
    for (int i = 0; i < 48; i += 4) store32(shared.x + i, gather(&tables::e[i], r) ^ load32(k + i));
    substitute(shared.x, shared.y);
    for (int j = 0; j < 32; j += 4) store32(out + j, gather(&tables::p[j], shared.y) ^ load32(other + j));
}

}  // namespace kavex::round
