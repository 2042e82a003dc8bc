// The bitsliced form in AVX-512 registers: 512 blocks per pass. This file alone
// is compiled with AVX-512 on (only where the compiler can, see
// engine_missing.cpp); it runs only where the processor reports the unit.
// GCC 12's own shift intrinsics trip its maybe-uninitialized warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstdint>

namespace kavex {
namespace {
// A class around the register, so that it can be a template argument.
struct Vec {
    __m512i v;
};
inline Vec andv(Vec a, Vec b) { return {_mm512_and_si512(a.v, b.v)}; }
inline Vec orv(Vec a, Vec b) { return {_mm512_or_si512(a.v, b.v)}; }
inline Vec xorv(Vec a, Vec b) { return {_mm512_xor_si512(a.v, b.v)}; }
inline Vec andnotv(Vec a, Vec b) { return {_mm512_andnot_si512(a.v, b.v)}; }
}  // namespace
}  // namespace kavex

#include "cipher/bitslice.h"
#include "platform/platform.h"

namespace kavex {

namespace bitslice {
template <>
struct Lanes<Vec> {
    static constexpr std::size_t lanes = 8;
    static Vec load(const std::uint8_t* p) { return {_mm512_loadu_si512(p)}; }
    static void store(std::uint8_t* p, Vec v) { _mm512_storeu_si512(p, v.v); }
    static Vec splat(std::uint64_t w) { return {_mm512_set1_epi64(static_cast<long long>(w))}; }
    template <int N>
    static Vec shiftLeft(Vec v) { return {_mm512_slli_epi64(v.v, N)}; }
    template <int N>
    static Vec shiftRight(Vec v) { return {_mm512_srli_epi64(v.v, N)}; }
};
}  // namespace bitslice

namespace engines {
const BitsliceEngine bitsliceAvx512 = {"avx512", 512, platform::hasAvx512, bitslice::ecbPasses<Vec>};
}  // namespace engines

}  // namespace kavex

