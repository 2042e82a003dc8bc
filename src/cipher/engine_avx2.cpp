// The bitsliced form in AVX2 registers: 256 blocks per pass. This file alone
// is compiled with AVX2 on; it runs only where the processor reports the
// unit, and never where the compiler could not switch the unit on.
#include <immintrin.h>

#include "cipher/bitslice.h"
#include "platform/platform.h"

namespace kavex::engines {

namespace {
typedef std::uint64_t Vector __attribute__((vector_size(32)));
#if defined(KAVEX_WITHOUT_AVX2)
constexpr bool (*present)() = bitslice::never;
Vector andNot(Vector a, Vector b) { return ~a & b; }
#else
constexpr bool (*present)() = platform::hasAvx2;
Vector andNot(Vector a, Vector b) {
    return reinterpret_cast<Vector>(_mm256_andnot_si256(reinterpret_cast<__m256i>(a), reinterpret_cast<__m256i>(b)));
}
#endif
}  // namespace

const Engine avx2 = bitslice::record<bitslice::VectorLanes<Vector, 4, andNot>>("avx2", present, &bitslice64);

}  // namespace kavex::engines
