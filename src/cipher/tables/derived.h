// Tables derived at compile time from the constant tables, for the fast
// engines. Blocks are 64-bit words here: position p is bit p - 1 of the
// little-endian word, the cipher's own numbering.
#pragma once

#include <array>
#include <cstdint>

#include "cipher/tables/tables.h"

namespace kavex::derived {

// E takes each group's six positions from consecutive positions of R
// (cyclically), so a group's input is R rotated right by this shift.
constexpr std::array<unsigned, 8> groupShift = [] {
    std::array<unsigned, 8> shift{};
    for (unsigned g = 0; g < 8; ++g) shift[g] = tables::e[6 * g] - 1u;
    return shift;
}();

constexpr bool expansionIsConsecutive = [] {
    for (unsigned g = 0; g < 8; ++g)
        for (unsigned k = 0; k < 6; ++k)
            if (tables::e[6 * g + k] - 1u != (groupShift[g] + k) % 32) return false;
    return true;
}();
static_assert(expansionIsConsecutive, "the table engine relies on E's consecutive groups");

// S-box and P together: the f bits that group g gives for its six input
// bits w (bit k of w is position b(k+1) of the group).
constexpr std::array<std::array<std::uint32_t, 64>, 8> spTable = [] {
    std::array<std::array<std::uint32_t, 64>, 8> sp{};
    for (unsigned g = 0; g < 8; ++g)
        for (unsigned w = 0; w < 64; ++w) {
            const unsigned b1 = w & 1, b2 = (w >> 1) & 1, b3 = (w >> 2) & 1, b4 = (w >> 3) & 1,
                           b5 = (w >> 4) & 1, b6 = (w >> 5) & 1;
            const unsigned v = tables::s[g][32 * b6 + 16 * b1 + 8 * b5 + 4 * b4 + 2 * b3 + b2];
            std::uint32_t f = 0;
            for (unsigned j = 0; j < 32; ++j) {
                const unsigned y = tables::p[j] - 1u;  // the Y position f bit j takes
                if (y / 4 == g && ((v >> (y % 4)) & 1)) f |= 1u << j;
            }
            sp[g][w] = f;
        }
    return sp;
}();

// A 64-bit permutation applied byte by byte: table[k][v] is the image of a
// word whose byte k is v and whose other bytes are 0.
using ByteTables = std::array<std::array<std::uint64_t, 256>, 8>;

// gathering: output bit i takes input bit from[i]
constexpr ByteTables gatherTables(const std::array<std::uint8_t, 64>& from) {
    ByteTables t{};
    for (unsigned k = 0; k < 8; ++k)
        for (unsigned v = 0; v < 256; ++v) {
            std::uint64_t out = 0;
            for (unsigned i = 0; i < 64; ++i) {
                const unsigned src = from[i] - 1u;
                if (src / 8 == k && ((v >> (src % 8)) & 1)) out |= std::uint64_t{1} << i;
            }
            t[k][v] = out;
        }
    return t;
}

constexpr std::array<std::uint8_t, 64> inverse(const std::array<std::uint8_t, 64>& perm) {
    std::array<std::uint8_t, 64> inv{};
    for (unsigned i = 0; i < 64; ++i) inv[perm[i] - 1u] = static_cast<std::uint8_t>(i + 1);
    return inv;
}

inline constexpr ByteTables initialTables = gatherTables(tables::ip);
inline constexpr ByteTables finalTables = gatherTables(inverse(tables::ip));

inline constexpr std::uint64_t permute(const ByteTables& t, std::uint64_t x) {
    std::uint64_t out = 0;
    for (unsigned k = 0; k < 8; ++k) out |= t[k][(x >> (8 * k)) & 0xFF];
    return out;
}

}  // namespace kavex::derived
