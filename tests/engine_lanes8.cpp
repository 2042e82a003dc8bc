// The 8-lane shape of the AVX-512 engine, built a second time for the tests
// from the same source with a vector type the compiler lowers to the units
// every build machine has, so that its lanes, transposes and tails run
// against the reference everywhere. Only the compiler's AVX-512 code
// generation stays untested here; the engine proves that on the processor
// before it is used.
#include "engine_lanes8.h"

#include "cipher/bitslice.h"

namespace kavex::testing {

namespace {
typedef std::uint64_t Vector __attribute__((vector_size(64)));
// A function of this file's own makes the lane traits, and so every
// function of the pass built from them, distinct from the AVX-512 engine's.
Vector andNot(Vector a, Vector b) { return ~a & b; }
bool always() { return true; }
}  // namespace

const Engine lanes8 = bitslice::record<bitslice::VectorLanes<Vector, 8, andNot>>("lanes8", always,
                                                                                  &engines::bitslice64);

}  // namespace kavex::testing
