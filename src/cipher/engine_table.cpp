#include <utility>

#include "cipher/engines.h"
#include "cipher/tables/derived.h"
#include "platform/bytes.h"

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

// Between rounds: the rotated halves l and r, and r's keyed words u and t
// for the next round.
struct RoundState {
    std::uint32_t l, r, u, t;
};

inline std::uint32_t evenKey(const CipherKeys& keys, bool decrypting, int n) {
    return keys.evenGroups[decrypting ? 15 - n : n];
}
inline std::uint32_t oddKey(const CipherKeys& keys, bool decrypting, int n) {
    return keys.oddGroups[decrypting ? 15 - n : n];
}

// The state before round 0 of a block after the initial permutation (H_0 in
// the low half).
inline RoundState startState(const CipherKeys& keys, bool decrypting, std::uint64_t x) {
    const std::uint32_t l = rotateLeft(static_cast<std::uint32_t>(x), derived::halfRotation);
    const std::uint32_t r = rotateLeft(static_cast<std::uint32_t>(x >> 32), derived::halfRotation);
    return {l, r, r ^ evenKey(keys, decrypting, 0), rotateRight(r, 4) ^ oddKey(keys, decrypting, 0)};
}

// Sets r to l XOR f, from f's two parts, with its keyed words for round n
// (none after the last round). The keyed words are prepared from l, which is
// known a round early, and join f's early part while its late part is still
// being looked up, so that only one XOR follows the last lookup on the
// serial path (a rotation and one XOR for t). Measured on the chain of a CBC
// encryption: about 5% fewer cycles a round than XORing the keyed words onto
// the whole of f.
inline void nextHalf(const CipherKeys& keys, bool decrypting, int n, CipherFunction f, std::uint32_t l,
                     RoundState& s) {
    using platform::pinned;
    // Pinned, so that the compiler keeps the grouping (it would regroup
    // the terms onto the chain).
    if (n < 16) {
        s.u = pinned(f.early ^ pinned(l ^ evenKey(keys, decrypting, n))) ^ f.late;
        s.t = pinned(rotateRight(f.early, 4) ^ pinned(rotateRight(l, 4) ^ oddKey(keys, decrypting, n))) ^
              rotateRight(f.late, 4);
    }
    s.r = pinned(f.early ^ l) ^ f.late;
}

// Round n.
inline void round(const CipherKeys& keys, bool decrypting, int n, RoundState& s) {
    const CipherFunction f = cipherFunction(s.u, s.t);
    const std::uint32_t l = s.l;
    s.l = s.r;
    nextHalf(keys, decrypting, n + 1, f, l, s);
}

// The block before the final permutation, after round 15: the halves leave
// exchanged.
inline std::uint64_t finalBlock(std::uint32_t l, std::uint32_t r) {
    return static_cast<std::uint64_t>(rotateRight(r, derived::halfRotation)) |
           (static_cast<std::uint64_t>(rotateRight(l, derived::halfRotation)) << 32);
}

// The sixteen rounds on a block after the initial permutation; the result
// is the block before the final permutation.
inline std::uint64_t rounds(const CipherKeys& keys, bool decrypting, std::uint64_t x) {
    RoundState s = startState(keys, decrypting, x);
    for (int n = 0; n < 16; ++n) round(keys, decrypting, n, s);
    return finalBlock(s.l, s.r);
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
//
// Round 0 of a block needs of the block before only H_16, IP(c)'s high half,
// which that block's round 14 gives. So it runs beside that block's round
// 15, and the chain is fifteen rounds a block, not sixteen.
void tableCbcEncrypt(const CipherKeys& keys, std::uint8_t* data, std::size_t count, std::uint8_t* chain) {
    using platform::pinned;
    if (count == 0) return;
    const auto plain = [&](std::size_t i) {
        const std::uint64_t p = derived::permute(derived::initialTables, platform::load64(data + 8 * i));
        return std::pair{rotateLeft(static_cast<std::uint32_t>(p), derived::halfRotation),
                         rotateLeft(static_cast<std::uint32_t>(p >> 32), derived::halfRotation)};
    };
    RoundState s = startState(keys, false, derived::permute(derived::initialTables, platform::load64(chain)) ^
                                               derived::permute(derived::initialTables, platform::load64(data)));
    // What turns this block's keyed words for round 15 into the next
    // block's for round 0, beside the next block's plain text.
    const std::uint32_t evenJoin = keys.evenGroups[0] ^ keys.evenGroups[15];
    const std::uint32_t oddJoin = keys.oddGroups[0] ^ keys.oddGroups[15];
    round(keys, false, 0, s);
    for (std::size_t i = 0;; ++i) {
        // Unrolled: about 2% faster than the loop over the rounds.
#pragma GCC unroll 14
        for (int n = 1; n < 15; ++n) round(keys, false, n, s);
        // s: l = H_15, r = H_16, and r's keyed words for round 15
        if (i + 1 == count) {
            round(keys, false, 15, s);
            const std::uint64_t c = finalBlock(s.l, s.r);
            platform::store64(data + 8 * i, derived::permute(derived::finalTables, c));
            platform::store64(chain, derived::permute(derived::finalTables, c));
            return;
        }
        const auto [low, high] = plain(i + 1);
        // The next block's halves are low ^ H_17 and high ^ H_16; its
        // keyed words for round 0 follow from this block's for round 15.
        const std::uint32_t h16 = s.r;
        const CipherFunction last = cipherFunction(s.u, s.t);
        const CipherFunction first = cipherFunction(s.u ^ (high ^ evenJoin), s.t ^ (rotateRight(high, 4) ^ oddJoin));
        const std::uint32_t h17 = pinned(last.early ^ s.l) ^ last.late;
        platform::store64(data + 8 * i, derived::permute(derived::finalTables, finalBlock(h16, h17)));
        // After the next block's round 0: l = high ^ H_16, r = low ^ H_17 ^ f.
        const std::uint32_t base = low ^ s.l;
        s.l = high ^ h16;
        nextHalf(keys, false, 1, {pinned(last.early ^ first.early), pinned(last.late ^ first.late)}, base, s);
    }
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
