#include "cipher/engines.h"
#include "cipher/tables/derived.h"
#include "platform/platform.h"

namespace kavex::engines {

void deriveKeys(CipherKeys& keys) {
    for (int n = 0; n < 16; ++n) {
        keys.evenGroups[n] = 0;
        keys.oddGroups[n] = 0;
        for (unsigned g = 0; g < 8; ++g) {
            std::uint32_t bits = 0;
            for (unsigned k = 0; k < 6; ++k) bits |= static_cast<std::uint32_t>(keys.subkeys[n][6 * g + k] & 1) << k;
            (g % 2 == 0 ? keys.evenGroups[n] : keys.oddGroups[n]) |= bits << (8 * (g / 2) + 2);
        }
    }
    for (int d = 0; d < 2; ++d)
        for (int n = 0; n < 16; ++n) {
            const auto& subkey = keys.subkeys[d == 1 ? 15 - n : n];
            // R holds the complemented positions before rounds 2, 3, 6, 7, ...
            const std::uint32_t flipped = n % 4 == 1 || n % 4 == 2 ? derived::complementedHalf : 0;
            for (int i = 0; i < 48; ++i) {
                const bool bit = (subkey[i] != 0) != (((flipped >> (tables::e[i] - 1)) & 1) != 0);
                keys.masks[d][n][i] = bit ? ~std::uint64_t{0} : 0;
            }
        }
}

namespace {

inline std::uint32_t rotateLeft(std::uint32_t x, unsigned n) { return (x << n) | (x >> ((32 - n) & 31)); }
inline std::uint32_t rotateRight(std::uint32_t x, unsigned n) { return (x >> n) | (x << ((32 - n) & 31)); }

// f(r, K_n) from the keyed words u = r XOR even groups' key and
// t = (r rotated right by 4) XOR odd groups' key, both halves rotated (see
// derived::halfRotation), in two parts whose XOR is f: the lookups indexed
// by the low and high bytes of u and t (one step each from the word) and
// those indexed by the two middle bytes (two steps), which come a cycle
// later. The groups' contributions have no bit in common, so XOR combines
// them as well as OR, in a shallow tree.
struct CipherFunction {
    std::uint32_t early;
    std::uint32_t late;
};

inline CipherFunction cipherFunction(std::uint32_t u, std::uint32_t t) {
    using derived::spRotated;
    using platform::pinned;
    const std::uint32_t a = pinned(spRotated[0][u & 0xFF] ^ spRotated[1][t & 0xFF]);
    const std::uint32_t d = pinned(spRotated[6][u >> 24] ^ spRotated[7][t >> 24]);
    const std::uint32_t b = pinned(spRotated[2][(u >> 8) & 0xFF] ^ spRotated[3][(t >> 8) & 0xFF]);
    const std::uint32_t c = pinned(spRotated[4][(u >> 16) & 0xFF] ^ spRotated[5][(t >> 16) & 0xFF]);
    return {pinned(a ^ d), pinned(b ^ c)};
}

// The sixteen rounds on a block after the initial permutation (H_0 in the
// low half); the result is the block before the final permutation. The next
// round's keyed words are prepared from l, which is known a round early, and
// join f's early part while its late part is still being looked up, so that
// only one XOR follows the last lookup on the serial path (a rotation and one
// XOR for t). Measured on the chain of a CBC encryption: about 5% fewer
// cycles a round than XORing the keyed words onto the whole of f.
inline std::uint64_t rounds(const CipherKeys& keys, bool decrypting, std::uint64_t x) {
    using platform::pinned;
    const auto key = [&](int n) { return decrypting ? 15 - n : n; };
    std::uint32_t l = rotateLeft(static_cast<std::uint32_t>(x), derived::halfRotation);
    std::uint32_t r = rotateLeft(static_cast<std::uint32_t>(x >> 32), derived::halfRotation);
    std::uint32_t u = r ^ keys.evenGroups[key(0)];
    std::uint32_t t = rotateRight(r, 4) ^ keys.oddGroups[key(0)];
    for (int n = 0; n < 16; ++n) {
        const CipherFunction f = cipherFunction(u, t);
        // Pinned, so that the compiler keeps the grouping (it would
        // regroup the terms onto the chain).
        if (n < 15) {
            u = pinned(f.early ^ pinned(l ^ keys.evenGroups[key(n + 1)])) ^ f.late;
            t = pinned(rotateRight(f.early, 4) ^ pinned(rotateRight(l, 4) ^ keys.oddGroups[key(n + 1)])) ^
                rotateRight(f.late, 4);
        }
        const std::uint32_t next = pinned(f.early ^ l) ^ f.late;
        l = r;
        r = next;
    }
    // The halves leave exchanged.
    return static_cast<std::uint64_t>(rotateRight(r, derived::halfRotation)) |
           (static_cast<std::uint64_t>(rotateRight(l, derived::halfRotation)) << 32);
}

inline std::uint64_t transform(const CipherKeys& keys, bool decrypting, std::uint64_t x) {
    return derived::permute(derived::finalTables,
                            rounds(keys, decrypting, derived::permute(derived::initialTables, x)));
}

}  // namespace

namespace {
void tableEcb(const CipherKeys& keys, Direction direction, const std::uint8_t* in, std::uint8_t* out,
              std::size_t count) {
    const bool decrypting = direction == Direction::decryption;
    for (std::size_t i = 0; i < count; ++i)
        platform::store64(out + 8 * i, transform(keys, decrypting, platform::load64(in + 8 * i)));
}

}  // namespace

// The chain runs between the permutations: IP(p XOR c) = IP(p) XOR IP(c),
// and IP(c) is what the rounds gave before the final permutation. Both
// permutations thus stay off the serial path from block to block.
void tableCbcEncrypt(const CipherKeys& keys, std::uint8_t* data, std::size_t count, std::uint8_t* chain) {
    std::uint64_t c = derived::permute(derived::initialTables, platform::load64(chain));
    for (std::size_t i = 0; i < count; ++i) {
        c = rounds(keys, false, derived::permute(derived::initialTables, platform::load64(data + 8 * i)) ^ c);
        platform::store64(data + 8 * i, derived::permute(derived::finalTables, c));
    }
    platform::store64(chain, derived::permute(derived::finalTables, c));
}

namespace {
void tableCbcDecrypt(const CipherKeys& keys, const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                     std::uint8_t* chain) {
    std::uint64_t previous = platform::load64(chain);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t c = platform::load64(in + 8 * i);
        platform::store64(out + 8 * i, transform(keys, true, c) ^ previous);
        previous = c;
    }
    platform::store64(chain, previous);
}


bool always() { return true; }
}  // namespace

const Engine table = {"table", 1, always, nullptr, tableEcb, tableCbcDecrypt, tableCbcEncrypt, nullptr};

}  // namespace kavex::engines
