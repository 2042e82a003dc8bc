// The cipher's constant tables, one byte per entry.
//
// Every table holds positions numbered from 1, in the order FIPS 46 prints
// them; the bit that a position denotes is fixed by the cipher's own numbering
// (position 8k + j + 1 is bit j of byte k, bit 0 the least significant), not by
// FIPS 46's most-significant-first numbering.
#pragma once

#include <array>
#include <cstdint>

namespace kavex::tables {

// Permuted choice 1: 56 positions of the 64-position key vector. Entries 1-28
// form the half C, entries 29-56 the half D. Positions 8, 16, ..., 64 never
// occur, so bit 7 of every key byte is ignored.
extern const std::array<std::uint8_t, 56> pc1;

// Permuted choice 2: 48 positions of the 56-position pair C,D (29-56 lie in D).
// Entries 1-24 all lie in C, entries 25-48 all in D.
extern const std::array<std::uint8_t, 48> pc2;

// Expansion: 48 positions of the 32-position half R.
extern const std::array<std::uint8_t, 48> e;

// S1-S8, each 4 rows of 16 stored row after row: entry 16 * row + column.
extern const std::array<std::array<std::uint8_t, 64>, 8> s;

// Output permutation: 32 positions of the substitution output Y. Entry 12 is
// 16 (FIPS 46 has 26), so Y position 16 is taken twice and 26 never.
extern const std::array<std::uint8_t, 32> p;

// Initial permutation: 64 positions of the block vector (gathering). The final
// permutation scatters through the same table.
extern const std::array<std::uint8_t, 64> ip;

// Left rotations of C in rounds 1-16; D is never rotated.
extern const std::array<std::uint8_t, 16> rotations;

}  // namespace kavex::tables
