// The AVX2 lane type and its gates, for the files compiled with AVX2 on
// (the block engine and the key search). Everything here has internal
// linkage, so each such file has its own lane type (see bitslice.h).
#pragma once

#include <immintrin.h>

#include "cipher/bitslice.h"
#include "platform/machine.h"

namespace kavex::avx2lanes {

namespace {
typedef std::uint64_t Vector __attribute__((vector_size(32)));
#if defined(KAVEX_WITHOUT_AVX2)
constexpr bool (*present)() = bitslice::never;
Vector andNot(Vector a, Vector b) { return ~a & b; }
using Lanes = bitslice::VectorLanes<Vector, 4, andNot>;
#else
constexpr bool (*present)() = platform::hasAvx2;
Vector andNot(Vector a, Vector b) {
    return reinterpret_cast<Vector>(_mm256_andnot_si256(reinterpret_cast<__m256i>(a), reinterpret_cast<__m256i>(b)));
}
struct Lanes : bitslice::VectorLanes<Vector, 4, andNot> {
    // The stages of 32, 16 and 8 bits as a shift and a blend each way: four
    // operations instead of six.
    template <int S>
    static void exchange(V& a, V& b, V mask) {
        if constexpr (S == 32 || S == 16 || S == 8) {
            const auto x = reinterpret_cast<__m256i>(a), y = reinterpret_cast<__m256i>(b);
            const __m256i up = _mm256_slli_epi64(y, S), down = _mm256_srli_epi64(x, S);
            __m256i high, low;  // the new a takes its high parts from up, the new b its low ones from down
            if constexpr (S == 32) {
                high = _mm256_blend_epi32(x, up, 0xAA);
                low = _mm256_blend_epi32(down, y, 0xAA);
            } else if constexpr (S == 16) {
                high = _mm256_blend_epi16(x, up, 0xAA);
                low = _mm256_blend_epi16(down, y, 0xAA);
            } else {
                const __m256i odd = _mm256_set1_epi16(static_cast<short>(0xFF00));
                high = _mm256_blendv_epi8(x, up, odd);
                low = _mm256_blendv_epi8(down, y, odd);
            }
            a = reinterpret_cast<V>(high);
            b = reinterpret_cast<V>(low);
        } else {
            VectorLanes::exchange<S>(a, b, mask);
        }
    }
};
#endif
}  // namespace

}  // namespace kavex::avx2lanes
