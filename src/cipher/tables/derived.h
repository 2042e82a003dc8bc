// Tables derived at compile time from the constant tables, for the fast
// engines. Blocks are 64-bit words here: position p is bit p - 1 of the
// little-endian word, the cipher's own numbering.
#pragma once

#include <array>
#include <cstdint>

#include "cipher/tables/sbox_networks.h"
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

// The table engine keeps both halves rotated left by 3: then group 2j's six
// bits stand at bits 8j+2 .. 8j+7 of the half, and group 2j+1's at the same
// bits of the half rotated right by 4. Its S-box/P table is rotated alike.
inline constexpr unsigned halfRotation = 3;

constexpr bool groupsLineUpWhenRotated = [] {
    for (unsigned g = 0; g < 8; ++g) {
        const unsigned start = (groupShift[g] + halfRotation + (g % 2 ? 32 - 4 : 0)) % 32;
        if (start != 8 * (g / 2) + 2) return false;
    }
    return true;
}();
static_assert(groupsLineUpWhenRotated, "the rotated half must put every group on its byte");

// Indexed by the whole byte that holds a group, so that no mask stands on
// the serial path: the two low bits of the byte are ignored.
constexpr std::array<std::array<std::uint32_t, 256>, 8> spRotated = [] {
    std::array<std::array<std::uint32_t, 256>, 8> sp{};
    for (unsigned g = 0; g < 8; ++g)
        for (unsigned byte = 0; byte < 256; ++byte) {
            const std::uint32_t f = spTable[g][byte >> 2];
            sp[g][byte] = (f << halfRotation) | (f >> (32 - halfRotation));
        }
    return sp;
}();

// A 64-bit permutation applied byte by byte: table[k][v] is the image of a
// word whose byte k is v and whose other bytes are 0.
using ByteTables = std::array<std::array<std::uint64_t, 256>, 8>;

// gathering: output bit i takes input bit from[i]
constexpr ByteTables gatherTables(const std::array<std::uint8_t, 64>& from) {
    std::array<unsigned, 64> to{};  // where each input bit goes
    for (unsigned i = 0; i < 64; ++i) to[from[i] - 1u] = i;
    ByteTables t{};
    for (unsigned k = 0; k < 8; ++k)
        for (unsigned v = 0; v < 256; ++v) {
            std::uint64_t out = 0;
            for (unsigned j = 0; j < 8; ++j)
                if ((v >> j) & 1) out |= std::uint64_t{1} << to[8 * k + j];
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

// The half positions that P fills from a substitution output the gate
// networks give complemented. A bitsliced round leaves them complemented in
// the half it writes, so the halves carry the complement (L, R) -> (R, L ^ M)
// from round to round: R is complemented before rounds 2, 3, 6, 7, ..., 14
// and 15, whose key bits that read it take it back, and after 16 rounds, a
// multiple of the period 4, neither half is.
inline constexpr std::uint32_t complementedHalf = [] {
    std::uint32_t m = 0;
    for (unsigned j = 0; j < 32; ++j) {
        const unsigned y = tables::p[j] - 1u;
        if ((networks::complemented[y / 4] >> (y % 4)) & 1) m |= std::uint32_t{1} << j;
    }
    return m;
}();

}  // namespace kavex::derived
