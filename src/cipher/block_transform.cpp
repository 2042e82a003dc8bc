/*
 * Takes one 8-byte block through the cipher in place, holding it as one byte per bit. The block is
 * unpacked, permuted and split into two halves, and 16 calls of the caller's round step each fill
 * one more half of a flat table, so the halves need no exchange between rounds. Encryption fills
 * the table upwards from H_0 and H_1, decryption downwards from H_17 and H_16.
 */
#include <cstring>

#include "cipher/cipher.h"
#include "cipher/tables/tables.h"

namespace kavex {

namespace {
constexpr int halfSize = 32;
// Two halves apart: the distance from a round's output half to its other half.
constexpr std::int16_t twoHalves = 2 * halfSize;

// The half array is one flat table, so that the offsets between halves stay
// inside one object.
inline std::uint8_t* half(std::uint8_t* halves, int m) { return halves + m * halfSize; }
}  // namespace

// The least significant bit comes first: 0x05 gives 1, 0, 1 and five zeros.
void unpackBlock(const std::uint8_t* bytes, std::uint8_t* vector) {
    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < 8; ++j) vector[8 * k + j] = static_cast<std::uint8_t>((bytes[k] >> j) & 1);
}

void packBlock(const std::uint8_t* vector, std::uint8_t* bytes) {
    for (int k = 0; k < 8; ++k) {
        unsigned byte = 0;
        // Entries are not masked, so each must be 0 or 1; a 2 would set the next bit up.
        for (int j = 0; j < 8; ++j) byte |= static_cast<unsigned>(vector[8 * k + j]) << j;
        bytes[k] = static_cast<std::uint8_t>(byte);
    }
}

void initialPermutation(std::uint8_t* vector) {
    std::uint8_t copy[64];
    std::memcpy(copy, vector, 64);
    for (int i = 0; i < 64; ++i) vector[i] = copy[tables::ip[i] - 1];
}

// Scatters through the table that initialPermutation gathers through, which undoes it without an
// inverse table.
void finalPermutation(std::uint8_t* vector) {
    std::uint8_t copy[64];
    std::memcpy(copy, vector, 64);
    for (int i = 0; i < 64; ++i) vector[tables::ip[i] - 1] = copy[i];
}

void encryptBlock(const SubkeyTable& subkeys, RoundStep step, std::uint8_t* block) {
    std::uint8_t vector[64];
    std::uint8_t halves[18 * halfSize];  // H_0 .. H_17, back to back
    RoundVectors shared;
    unpackBlock(block, vector);
    initialPermutation(vector);
    std::memcpy(half(halves, 0), vector, halfSize);
    std::memcpy(half(halves, 1), vector + halfSize, halfSize);
    // H_(n+1) = H_(n-1) XOR f(H_n, K_n): round 1 writes H_2 at byte 64 and finds H_0 64 bytes
    // below it.
    for (std::uint8_t n = 1; n <= 16; ++n) step(subkeys, shared, half(halves, n), n, half(halves, n + 1), -twoHalves);
    std::memcpy(vector, half(halves, 17), halfSize);
    std::memcpy(vector + halfSize, half(halves, 16), halfSize);
    finalPermutation(vector);
    packBlock(vector, block);
}

void decryptBlock(const SubkeyTable& subkeys, RoundStep step, std::uint8_t* block) {
    std::uint8_t vector[64];
    std::uint8_t halves[18 * halfSize];
    RoundVectors shared;
    unpackBlock(block, vector);
    initialPermutation(vector);
    std::memcpy(half(halves, 17), vector, halfSize);
    std::memcpy(half(halves, 16), vector + halfSize, halfSize);
    // The same relation solved for H_(n-1), whose other half H_(n+1) lies 64 bytes above it.
    for (std::uint8_t n = 16; n >= 1; --n) step(subkeys, shared, half(halves, n), n, half(halves, n - 1), twoHalves);
    std::memcpy(vector, half(halves, 0), halfSize);
    std::memcpy(vector + halfSize, half(halves, 1), halfSize);
    finalPermutation(vector);
    packBlock(vector, block);
}

void xorBlock(std::uint8_t* target, const std::uint8_t* source) {
    for (int i = 0; i < 8; ++i) target[i] ^= source[i];
}

}  // namespace kavex
