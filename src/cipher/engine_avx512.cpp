// The bitsliced form in AVX-512 registers: 512 blocks per pass. This file
// alone is compiled with AVX-512 on; it runs only where the processor
// reports the unit, and never where the compiler could not switch it on.
#include "cipher/bitslice.h"
#include "platform/platform.h"

namespace kavex::engines {

namespace {
typedef std::uint64_t Vector __attribute__((vector_size(64)));
#if defined(KAVEX_WITHOUT_AVX512)
constexpr bool (*present)() = bitslice::never;
#else
constexpr bool (*present)() = platform::hasAvx512;
#endif
// This file's own, so that its pass is its own (see bitslice.h).
Vector andNot(Vector a, Vector b) { return ~a & b; }
}  // namespace

const Engine avx512 = bitslice::record<bitslice::VectorLanes<Vector, 8, andNot>>("avx512", present, &bitslice64);

}  // namespace kavex::engines
