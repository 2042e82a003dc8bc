// The bitsliced block transform, for any bit vector type V: lane bit j of
// vector p is bit p of block j, so one pass works on as many blocks as V has
// bits. E, P and both permutations are only indexing here; the S-boxes are
// the generated gate networks.
//
// Everything in this header is a template or has internal linkage: it is
// compiled once per vector unit (AVX2, AVX-512) with that unit switched on,
// and no copy of it may stand in for another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "cipher/engines.h"
#include "cipher/tables/sbox_networks.h"
#include "cipher/tables/tables.h"

namespace kavex::bitslice {

// What a vector type offers beyond the four gates, as a traits class:
//   lanes           64-bit lanes in one V
//   load, store     one V from or to lanes x 8 bytes (unaligned)
//   splat(w)        every lane w
//   shiftLeft<n>, shiftRight<n>   within each 64-bit lane
template <class V>
struct Lanes;

// Transposes the 64 x 64 bit matrix held in each 64-bit lane of rows[0..63]:
// afterwards bit j of row i is what bit i of row j was.
template <class V>
static inline void transpose(V* rows) {
    using L = Lanes<V>;
    const auto stage = [&]<int S>(std::uint64_t lowMask) {
        const V mask = L::splat(lowMask);
        for (int i = 0; i < 64; ++i) {
            if (i & S) continue;
            const V t = andv(xorv(L::template shiftRight<S>(rows[i]), rows[i + S]), mask);
            rows[i + S] = xorv(rows[i + S], t);
            rows[i] = xorv(rows[i], L::template shiftLeft<S>(t));
        }
    };
    stage.template operator()<32>(0x00000000FFFFFFFFull);
    stage.template operator()<16>(0x0000FFFF0000FFFFull);
    stage.template operator()<8>(0x00FF00FF00FF00FFull);
    stage.template operator()<4>(0x0F0F0F0F0F0F0F0Full);
    stage.template operator()<2>(0x3333333333333333ull);
    stage.template operator()<1>(0x5555555555555555ull);
}

template <int G, class V>
static inline void sbox(V a1, V a2, V a3, V a4, V a5, V a6, V ones, V* y) {
    if constexpr (G == 0) networks::sbox1(a1, a2, a3, a4, a5, a6, ones, y[0], y[1], y[2], y[3]);
    if constexpr (G == 1) networks::sbox2(a1, a2, a3, a4, a5, a6, ones, y[0], y[1], y[2], y[3]);
    if constexpr (G == 2) networks::sbox3(a1, a2, a3, a4, a5, a6, ones, y[0], y[1], y[2], y[3]);
    if constexpr (G == 3) networks::sbox4(a1, a2, a3, a4, a5, a6, ones, y[0], y[1], y[2], y[3]);
    if constexpr (G == 4) networks::sbox5(a1, a2, a3, a4, a5, a6, ones, y[0], y[1], y[2], y[3]);
    if constexpr (G == 5) networks::sbox6(a1, a2, a3, a4, a5, a6, ones, y[0], y[1], y[2], y[3]);
    if constexpr (G == 6) networks::sbox7(a1, a2, a3, a4, a5, a6, ones, y[0], y[1], y[2], y[3]);
    if constexpr (G == 7) networks::sbox8(a1, a2, a3, a4, a5, a6, ones, y[0], y[1], y[2], y[3]);
}

// XORs substitution output `y` (position Y + 1) into every half position that
// P takes it to: none for position 26, two for position 16.
template <int Y, class V>
static inline void spread(V* l, V y) {
    [&]<std::size_t... J>(std::index_sequence<J...>) {
        ((tables::p[J] - 1 == Y ? void(l[J] = xorv(l[J], y)) : void()), ...);
    }(std::make_index_sequence<32>{});
}

// One round in place: l = l XOR f(r, K_n); the caller then exchanges l and r.
// Each group's outputs go straight into l, so they never need memory.
template <class V>
static inline void round(V* l, const V* r, const std::uint64_t* masks) {
    using L = Lanes<V>;
    const V ones = L::splat(~std::uint64_t{0});
    const auto input = [&](int i) { return xorv(r[tables::e[i] - 1], L::splat(masks[i])); };
    [&]<std::size_t... G>(std::index_sequence<G...>) {
        (
            [&] {
                V y[4];
                sbox<G>(input(6 * G), input(6 * G + 1), input(6 * G + 2), input(6 * G + 3), input(6 * G + 4),
                        input(6 * G + 5), ones, y);
                spread<4 * G>(l, y[0]);
                spread<4 * G + 1>(l, y[1]);
                spread<4 * G + 2>(l, y[2]);
                spread<4 * G + 3>(l, y[3]);
            }(),
            ...);
    }(std::make_index_sequence<8>{});
}

// ECB over whole passes of 64 * lanes blocks.
template <class V>
static void ecbPasses(const engines::EngineKeys& keys, Direction direction, std::uint8_t* data,
                      std::size_t passes) {
    using L = Lanes<V>;
    constexpr std::size_t lanes = L::lanes;
    constexpr std::size_t blocks = 64 * lanes;
    const bool decrypting = direction == Direction::decryption;
    for (std::size_t pass = 0; pass < passes; ++pass, data += 8 * blocks) {
        // Row b holds, in lane m, block lanes b + m: one plain load per row.
        V bits[64];
        for (std::size_t b = 0; b < 64; ++b) bits[b] = L::load(data + 8 * lanes * b);
        transpose(bits);

        V halves[2][32];
        V* l = halves[0];
        V* r = halves[1];
        for (int i = 0; i < 32; ++i) {
            l[i] = bits[tables::ip[i] - 1];
            r[i] = bits[tables::ip[32 + i] - 1];
        }
        for (int n = 0; n < 16; ++n) {
            round(l, r, keys.masks[decrypting ? 15 - n : n]);
            std::swap(l, r);
        }
        // The halves leave exchanged: r is H_17 (positions 1-32), l is H_16.
        for (int i = 0; i < 32; ++i) {
            bits[tables::ip[i] - 1] = r[i];
            bits[tables::ip[32 + i] - 1] = l[i];
        }

        transpose(bits);
        for (std::size_t b = 0; b < 64; ++b) L::store(data + 8 * lanes * b, bits[b]);
    }
}

}  // namespace kavex::bitslice
