// The bitsliced form in AVX2 registers: 256 blocks per pass. This file alone
// is compiled with AVX2 on; it runs only where the processor reports the
// unit, and never where the compiler could not switch the unit on.
#include "cipher/lanes_avx2.h"

namespace kavex::engines {

const Engine avx2 = bitslice::record<avx2lanes::Lanes>("avx2", avx2lanes::present, &bitslice64);

}  // namespace kavex::engines
