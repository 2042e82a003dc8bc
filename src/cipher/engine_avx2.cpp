// The bitsliced form in AVX2 registers: 256 blocks per pass. This file alone
// is compiled with AVX2 on (only where the compiler can, see engine_missing.cpp);
// it runs only where the processor reports the unit.
#include <immintrin.h>

#include <cstdint>

namespace kavex {
namespace {
// A class around the register, so that it can be a template argument.
struct Vec {
    __m256i v;
};
inline Vec andv(Vec a, Vec b) { return {_mm256_and_si256(a.v, b.v)}; }
inline Vec orv(Vec a, Vec b) { return {_mm256_or_si256(a.v, b.v)}; }
inline Vec xorv(Vec a, Vec b) { return {_mm256_xor_si256(a.v, b.v)}; }
inline Vec andnotv(Vec a, Vec b) { return {_mm256_andnot_si256(a.v, b.v)}; }
}  // namespace
}  // namespace kavex

#include "cipher/bitslice.h"
#include "platform/platform.h"

namespace kavex {

namespace bitslice {
template <>
struct Lanes<Vec> {
    static constexpr std::size_t lanes = 4;
    static Vec load(const std::uint8_t* p) { return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))}; }
    static void store(std::uint8_t* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v.v); }
    static Vec splat(std::uint64_t w) { return {_mm256_set1_epi64x(static_cast<long long>(w))}; }
    template <int N>
    static Vec shiftLeft(Vec v) { return {_mm256_slli_epi64(v.v, N)}; }
    template <int N>
    static Vec shiftRight(Vec v) { return {_mm256_srli_epi64(v.v, N)}; }
};
}  // namespace bitslice

namespace engines {
const BitsliceEngine bitsliceAvx2 = {"avx2", 256, platform::hasAvx2, bitslice::ecbPasses<Vec>};
}  // namespace engines

}  // namespace kavex

