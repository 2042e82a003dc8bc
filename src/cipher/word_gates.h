// The four gates on plain 64-bit words: for the bitsliced form in words, and
// for evaluating the gate networks on all 64 inputs at once. Include this
// before the networks, so that their calls find these gates.
#pragma once

#include <cstdint>

namespace kavex {

using Word = std::uint64_t;
static inline Word andv(Word a, Word b) { return a & b; }
static inline Word orv(Word a, Word b) { return a | b; }
static inline Word xorv(Word a, Word b) { return a ^ b; }
static inline Word andnotv(Word a, Word b) { return ~a & b; }

}  // namespace kavex
