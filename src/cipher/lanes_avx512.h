// The AVX-512 lane type, for the files compiled with AVX-512 on (the block
// engine and the key search). Everything here has internal linkage, so each
// such file has its own lane type (see bitslice.h).
#pragma once

#include "cipher/bitslice.h"
#include "platform/machine.h"

namespace kavex::avx512lanes {

namespace {
typedef std::uint64_t Vector __attribute__((vector_size(64)));
#if defined(KAVEX_WITHOUT_AVX512)
constexpr bool (*present)() = bitslice::never;
#else
constexpr bool (*present)() = platform::hasAvx512;
#endif
// Each including file's own, so that its pass is its own (see bitslice.h).
Vector andNot(Vector a, Vector b) { return ~a & b; }
using Lanes = bitslice::VectorLanes<Vector, 8, andNot>;
}  // namespace

}  // namespace kavex::avx512lanes
