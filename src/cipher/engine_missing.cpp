// The vector engines this compiler could not build: they are never available,
// so the program never chooses them.
#include "cipher/engines.h"

namespace kavex::engines {

namespace {
[[maybe_unused]] bool never() { return false; }
[[maybe_unused]] void none(const EngineKeys&, Direction, std::uint8_t*, std::size_t) {}
}  // namespace

#if defined(KAVEX_WITHOUT_AVX2)
const BitsliceEngine bitsliceAvx2 = {"avx2", 256, never, none};
#endif
#if defined(KAVEX_WITHOUT_AVX512)
const BitsliceEngine bitsliceAvx512 = {"avx512", 512, never, none};
#endif

}  // namespace kavex::engines
