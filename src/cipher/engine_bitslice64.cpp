// The bitsliced form in plain 64-bit words: 64 blocks per pass, on any
// processor. Its gates come first, so the generic code finds them.
#include <cstring>

#include "cipher/word_gates.h"
// after the gates
#include "cipher/bitslice.h"

namespace kavex {

namespace bitslice {
template <>
struct Lanes<Word> {
    static constexpr std::size_t lanes = 1;
    static Word load(const std::uint8_t* p) {
        Word v;
        std::memcpy(&v, p, 8);
        return v;
    }
    static void store(std::uint8_t* p, Word v) { std::memcpy(p, &v, 8); }
    static Word splat(std::uint64_t w) { return w; }
    template <int N>
    static Word shiftLeft(Word v) { return v << N; }
    template <int N>
    static Word shiftRight(Word v) { return v >> N; }
};
}  // namespace bitslice

namespace engines {
namespace {
bool always() { return true; }
}  // namespace

const BitsliceEngine bitslice64 = {"bitslice64", 64, always, bitslice::ecbPasses<Word>};
}  // namespace engines

}  // namespace kavex
