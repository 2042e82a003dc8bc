// The bitsliced form in AVX-512 registers: 512 blocks per pass. This file
// alone is compiled with AVX-512 on; it runs only where the processor
// reports the unit, and never where the compiler could not switch it on.
#include "cipher/lanes_avx512.h"

namespace kavex::engines {

const Engine avx512 = bitslice::record<avx512lanes::Lanes>("avx512", avx512lanes::present, &bitslice64);

}  // namespace kavex::engines
