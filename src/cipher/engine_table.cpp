#include <cstring>

#include "cipher/engines.h"
#include "cipher/tables/derived.h"
#include "platform/platform.h"

namespace kavex::engines {

void deriveKeys(const SubkeyTable& subkeys, EngineKeys& keys) {
    for (int n = 0; n < 16; ++n) {
        for (int g = 0; g < 8; ++g) {
            unsigned bits = 0;
            for (int k = 0; k < 6; ++k) bits |= static_cast<unsigned>(subkeys[n][6 * g + k] & 1) << k;
            keys.groups[n][g] = static_cast<std::uint8_t>(bits);
        }
        for (int i = 0; i < 48; ++i) keys.masks[n][i] = subkeys[n][i] ? ~std::uint64_t{0} : 0;
    }
}

namespace {

inline std::uint32_t rotateRight(std::uint32_t x, unsigned n) { return (x >> n) | (x << ((32 - n) & 31)); }

inline std::uint32_t cipherFunction(std::uint32_t r, const std::uint8_t* key) {
    std::uint32_t f = 0;
    for (unsigned g = 0; g < 8; ++g)
        f |= derived::spTable[g][(rotateRight(r, derived::groupShift[g]) & 63) ^ key[g]];
    return f;
}

// One block as a word: H_0 is the low half after the initial permutation.
inline std::uint64_t transform(const EngineKeys& keys, bool decrypting, std::uint64_t x) {
    x = derived::permute(derived::initialTables, x);
    std::uint32_t l = static_cast<std::uint32_t>(x);
    std::uint32_t r = static_cast<std::uint32_t>(x >> 32);
    for (int round = 0; round < 16; ++round) {
        const int n = decrypting ? 15 - round : round;
        const std::uint32_t t = l ^ cipherFunction(r, keys.groups[n]);
        l = r;
        r = t;
    }
    // The halves leave exchanged.
    return derived::permute(derived::finalTables, static_cast<std::uint64_t>(r) | (static_cast<std::uint64_t>(l) << 32));
}

}  // namespace

void tableEcb(const EngineKeys& keys, Direction direction, std::uint8_t* data, std::size_t count) {
    const bool decrypting = direction == Direction::decryption;
    for (std::size_t i = 0; i < count; ++i)
        platform::store64(data + 8 * i, transform(keys, decrypting, platform::load64(data + 8 * i)));
}

void tableCbcEncrypt(const EngineKeys& keys, std::uint8_t* data, std::size_t count, std::uint8_t* chain) {
    std::uint64_t c = platform::load64(chain);
    for (std::size_t i = 0; i < count; ++i) {
        c = transform(keys, false, platform::load64(data + 8 * i) ^ c);
        platform::store64(data + 8 * i, c);
    }
    platform::store64(chain, c);
}

void tableCbcDecrypt(const EngineKeys& keys, std::uint8_t* data, std::size_t count, std::uint8_t* chain) {
    std::uint64_t previous = platform::load64(chain);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t c = platform::load64(data + 8 * i);
        platform::store64(data + 8 * i, transform(keys, true, c) ^ previous);
        previous = c;
    }
    platform::store64(chain, previous);
}

}  // namespace kavex::engines
