// The bitsliced form in plain 64-bit words: 64 blocks per pass, on any
// processor.
#include "cipher/bitslice.h"

namespace kavex::engines {

const Engine bitslice64 =
    bitslice::record<bitslice::VectorLanes<std::uint64_t, 1>>("bitslice64", bitslice::always, &table);

}  // namespace kavex::engines
