// The bitsliced block transform, for any vector of 64-bit lanes: lane bit j
// of vector p is bit p of block j, so one pass works on 64 blocks per lane.
// E, P and both permutations are only indexing here; the S-boxes are the
// generated gate networks.
//
// Everything in this header is a template or has internal linkage. It is
// compiled once per vector unit (plain words, AVX2, AVX-512) with that unit
// switched on; the AVX2 and AVX-512 files pass and-not functions of their own
// into the lane traits, so no template instantiation is shared between files
// compiled for different units (the linker would keep one of them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "cipher/engines.h"
#include "cipher/tables/sbox_networks.h"
#include "cipher/tables/tables.h"

namespace kavex::bitslice {

template <class V>
inline V complementAnd(V a, V b) {
    return ~a & b;
}

// The lane traits: a vector type V of N 64-bit lanes (a plain word, or a
// compiler vector type) with the four gates the networks use and what a
// pass needs beside them. A vector unit passes its own and-not, which the
// compiler does not always form from ~a & b.
template <class V_, std::size_t N, V_ (*andNot)(V_, V_) = complementAnd<V_>>
struct VectorLanes {
    using V = V_;
    static constexpr std::size_t lanes = N;
    static V andv(V a, V b) { return a & b; }
    static V orv(V a, V b) { return a | b; }
    static V xorv(V a, V b) { return a ^ b; }
    static V andnotv(V a, V b) { return andNot(a, b); }
    static V load(const std::uint8_t* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(std::uint8_t* p, V v) { std::memcpy(p, &v, sizeof v); }
    static V splat(std::uint64_t w) { return V{} + w; }
    template <int S>
    static V shiftLeft(V v) { return v << S; }
    template <int S>
    static V shiftRight(V v) { return v >> S; }
    // One exchange of a transpose stage: the high S bits of each 2S-bit
    // field of `a` trade places with the low S bits of the same field of
    // `b`; `mask` holds the low S bits of each field. A vector unit with
    // blends may do it in fewer operations.
    template <int S>
    static void exchange(V& a, V& b, V mask) {
        const V t = andv(xorv(shiftRight<S>(a), b), mask);
        b = xorv(b, t);
        a = xorv(a, shiftLeft<S>(t));
    }
};

// Three stages on eight rows held in registers: rows k and k + 4 at `S`,
// k and k + 2 at S / 2, k and k + 1 at S / 4.
template <class L, int S>
static inline void threeStages(typename L::V* x, typename L::V m1, typename L::V m2, typename L::V m3) {
    for (int k = 0; k < 4; ++k) L::template exchange<S>(x[k], x[k + 4], m1);
    for (int k : {0, 1, 4, 5}) L::template exchange<S / 2>(x[k], x[k + 2], m2);
    for (int k : {0, 2, 4, 6}) L::template exchange<S / 4>(x[k], x[k + 1], m3);
}

// Transposes the 64 x 64 bit matrix held in each 64-bit lane of 64 rows:
// afterwards bit j of row i is what bit i of row j was. The six stages go in
// two passes of eight rows kept in registers: stages 32, 16 and 8 pair rows
// that agree in their low three index bits, stages 4, 2 and 1 rows that
// agree in the high three. The first pass takes row i from load(i), the
// second gives it to store(i, v), and `rows` holds what is between, so the
// rows come from the blocks and go back to them with no copy of their own.
template <class L, class Load, class Store>
static inline void transpose(Load load, typename L::V* rows, Store store) {
    using V = typename L::V;
    const V m32 = L::splat(0x00000000FFFFFFFFull), m16 = L::splat(0x0000FFFF0000FFFFull),
            m8 = L::splat(0x00FF00FF00FF00FFull);
    for (int r = 0; r < 8; ++r) {
        V x[8];
        for (int k = 0; k < 8; ++k) x[k] = load(r + 8 * k);
        threeStages<L, 32>(x, m32, m16, m8);
        for (int k = 0; k < 8; ++k) rows[r + 8 * k] = x[k];
    }
    const V m4 = L::splat(0x0F0F0F0F0F0F0F0Full), m2 = L::splat(0x3333333333333333ull),
            m1 = L::splat(0x5555555555555555ull);
    for (int g = 0; g < 8; ++g) {
        V x[8];
        for (int k = 0; k < 8; ++k) x[k] = rows[8 * g + k];
        threeStages<L, 4>(x, m4, m2, m1);
        for (int k = 0; k < 8; ++k) store(8 * g + k, x[k]);
    }
}

template <int G, class L, class V>
static inline void sbox(V a1, V a2, V a3, V a4, V a5, V a6, V ones, V* y) {
    if constexpr (G == 0) networks::sbox1<L>(a1, a2, a3, a4, a5, a6, ones, y[0], y[1], y[2], y[3]);
    if constexpr (G == 1) networks::sbox2<L>(a1, a2, a3, a4, a5, a6, ones, y[0], y[1], y[2], y[3]);
    if constexpr (G == 2) networks::sbox3<L>(a1, a2, a3, a4, a5, a6, ones, y[0], y[1], y[2], y[3]);
    if constexpr (G == 3) networks::sbox4<L>(a1, a2, a3, a4, a5, a6, ones, y[0], y[1], y[2], y[3]);
    if constexpr (G == 4) networks::sbox5<L>(a1, a2, a3, a4, a5, a6, ones, y[0], y[1], y[2], y[3]);
    if constexpr (G == 5) networks::sbox6<L>(a1, a2, a3, a4, a5, a6, ones, y[0], y[1], y[2], y[3]);
    if constexpr (G == 6) networks::sbox7<L>(a1, a2, a3, a4, a5, a6, ones, y[0], y[1], y[2], y[3]);
    if constexpr (G == 7) networks::sbox8<L>(a1, a2, a3, a4, a5, a6, ones, y[0], y[1], y[2], y[3]);
}

// XORs substitution output `y` (position Y + 1) into every half position that
// P takes it to: none for position 26, two for position 16.
template <int Y, class L, class V>
static inline void spread(V* l, V y) {
    [&]<std::size_t... J>(std::index_sequence<J...>) {
        ((tables::p[J] - 1 == Y ? void(l[J] = L::xorv(l[J], y)) : void()), ...);
    }(std::make_index_sequence<32>{});
}

// One round in place: l = l XOR f(r, K_n); the caller then exchanges l and r.
// Each group's outputs go straight into l, so they never need memory.
template <class L>
static inline void round(typename L::V* l, const typename L::V* r, const std::uint64_t* masks) {
    using V = typename L::V;
    const V ones = L::splat(~std::uint64_t{0});
    const auto input = [&](int i) { return L::xorv(r[tables::e[i] - 1], L::splat(masks[i])); };
    [&]<std::size_t... G>(std::index_sequence<G...>) {
        (
            [&] {
                V y[4];
                sbox<G, L>(input(6 * G), input(6 * G + 1), input(6 * G + 2), input(6 * G + 3), input(6 * G + 4),
                           input(6 * G + 5), ones, y);
                spread<4 * G, L>(l, y[0]);
                spread<4 * G + 1, L>(l, y[1]);
                spread<4 * G + 2, L>(l, y[2]);
                spread<4 * G + 3, L>(l, y[3]);
            }(),
            ...);
    }(std::make_index_sequence<8>{});
}

// One pass of 64 * lanes blocks, ECB. Row b holds, in lane m, block
// lanes * b + m: one plain load per row. The rows go to store(b, row), so
// that CBC decryption can XOR the chain in on the way out.
template <class L, class Store>
static inline void pass(const CipherKeys& keys, bool decrypting, const std::uint8_t* data, Store store) {
    using V = typename L::V;
    V bits[64];
    transpose<L>([data](int b) { return L::load(data + 8 * L::lanes * static_cast<std::size_t>(b)); }, bits,
                 [&bits](int b, V v) { bits[b] = v; });

    V halves[2][32];
    V* l = halves[0];
    V* r = halves[1];
    for (int i = 0; i < 32; ++i) {
        l[i] = bits[tables::ip[i] - 1];
        r[i] = bits[tables::ip[32 + i] - 1];
    }
    for (int n = 0; n < 16; ++n) {
        round<L>(l, r, keys.masks[decrypting ? 1 : 0][n]);
        std::swap(l, r);
    }
    // The halves leave exchanged: r is H_17 (positions 1-32), l is H_16.
    for (int i = 0; i < 32; ++i) {
        bits[tables::ip[i] - 1] = r[i];
        bits[tables::ip[32 + i] - 1] = l[i];
    }
    transpose<L>([&bits](int b) { return bits[b]; }, bits, store);
}

// A pass reads all its rows before it stores one, so `out` may be `in`.
template <class L>
static void ecbPasses(const CipherKeys& keys, Direction direction, const std::uint8_t* in, std::uint8_t* out,
                      std::size_t passes) {
    constexpr std::size_t blocks = 64 * L::lanes;
    for (std::size_t p = 0; p < passes; ++p, in += 8 * blocks, out += 8 * blocks)
        pass<L>(keys, direction == Direction::decryption, in, [out](int b, typename L::V v) {
            L::store(out + 8 * L::lanes * static_cast<std::size_t>(b), v);
        });
}

// CBC decryption: each plain block is the decrypted block XOR the cipher
// block before it, which is the same row read one block earlier. Rows are
// stored from the last, so in place every cipher block is still there when
// the row after it needs it.
template <class L>
static void cbcDecryptPasses(const CipherKeys& keys, const std::uint8_t* in, std::uint8_t* out, std::size_t passes,
                             std::uint8_t* chain) {
    constexpr std::size_t blocks = 64 * L::lanes;
    for (std::size_t p = 0; p < passes; ++p, in += 8 * blocks, out += 8 * blocks) {
        typename L::V bits[64];
        pass<L>(keys, true, in, [&bits](int b, typename L::V v) { bits[b] = v; });
        std::uint8_t first[8 * L::lanes];  // the chain, then the row's own blocks but its last
        std::memcpy(first, chain, 8);
        std::memcpy(first + 8, in, 8 * (L::lanes - 1));
        std::memcpy(chain, in + 8 * (blocks - 1), 8);
        for (std::size_t b = 63; b > 0; --b) {
            const std::size_t row = 8 * L::lanes * b;
            L::store(out + row, L::xorv(bits[b], L::load(in + row - 8)));
        }
        L::store(out, L::xorv(bits[0], L::load(first)));
    }
}

[[maybe_unused]] static bool always() { return true; }
[[maybe_unused]] static bool never() { return false; }

// The engine record of one vector type; `tail` takes what whole passes leave.
template <class L>
constexpr Engine record(const char* name, bool (*available)(), const Engine* tail) {
    return {name, 64 * L::lanes, available, nullptr, ecbPasses<L>, cbcDecryptPasses<L>, nullptr, tail};
}

}  // namespace kavex::bitslice
