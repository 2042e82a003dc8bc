// The cipher engine's reference forms: key text conversion, key schedule,
// single-block transform, the three code forms of the round step and the
// choice among them. Nothing here is process-wide: the caller owns the
// subkey table and passes it in (a CipherContext, context.h, does that for
// runs of blocks).
//
// Every vector here is a BitVector: one byte per bit, each byte 0 or 1, with
// position i (numbered from 1, as in the tables) stored at index i - 1.
// An 8-byte block or key unpacks so that position 8k + j + 1 is bit j of byte
// k, bit 0 being the least significant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavex {

template <std::size_t N>
using BitVector = std::array<std::uint8_t, N>;

using Block = std::array<std::uint8_t, 8>;
using KeyBlock = Block;

// The mode and the CBC chaining value of one run; the caller owns it and
// every transform carries it on (it holds the last cipher block afterwards).
struct ChainBlock {
    Block value{};
    bool cbc = false;
};

using SubkeyTable = std::array<BitVector<48>, 16>;  // K_1 .. K_16 at 0 .. 15

using ProcessorClass = std::uint16_t;  // 0 unknown, 86, 186, 286, 386, 486

enum class Direction { encryption, decryption };

// ---- Key text (four bits per character) ------------------------------------

// Converts `text` into block[0 .. lastIndex] and returns the bits taken
// (4 per character used); bytes the text does not reach keep their content.
unsigned convertKeyText(std::string_view text, std::uint8_t* block, std::uint8_t lastIndex);

// ---- Key schedule: PC-1, C rotated by the schedule, D never, PC-2 ------------

// Every stage of the schedule, for inspection; all of it is key material.
struct KeySchedule {
    BitVector<64> keyBits{};
    std::array<BitVector<28>, 17> cHalves{};  // C_0 .. C_16
    std::array<BitVector<28>, 17> dHalves{};  // D_0 .. D_16, all equal to D_0
    SubkeyTable subkeys{};
};

void buildKeySchedule(const KeyBlock& key, KeySchedule& schedule);
void unpackKeyBits(const KeyBlock& key, std::uint8_t* keyBits);
void buildKeyHalves(const std::uint8_t* keyBits, KeySchedule& schedule);
void selectSubkeys(KeySchedule& schedule);
void rotateHalfLeft(std::uint8_t* half);

// The bits of a key text of `characters` characters that reach a subkey:
// PC-1 leaves out bit 7 of every key byte (half of each even-numbered
// character's nibble), and of D, which never rotates, the four places PC-2
// never selects are never used. 52 from 16 characters on.
unsigned effectiveKeyBits(std::size_t characters);
// The key position (from 0, 8k + j for bit j of byte k) that subkey bit
// `index` (from 0) of round `round` (from 0) takes: every subkey bit is a
// mere selection of a key bit.
unsigned subkeyBitSource(unsigned round, unsigned index);
// The key positions some subkey takes, as bit p of the word for position p.
std::uint64_t keyPositionsInSubkeys();

// ---- Round step forms (identical results) ------------------------------------

// The working vectors X (48) and Y (32) that the 386 and 486 forms share from
// round to round. One block transform owns one set in its frame.
struct RoundVectors {
    std::uint8_t x[48];
    std::uint8_t y[32];
};

// One round: out = other XOR f(r, K_n), where other lies `otherOffset` bytes
// from `out`. r, out and other are three different 32-position halves.
using RoundStep = void (*)(const SubkeyTable& subkeys, RoundVectors& shared, const std::uint8_t* r, std::uint8_t n,
                           std::uint8_t* out, std::int16_t otherOffset);

// 2 positions per step, gathered into 16-bit words; working vectors in its own frame.
void roundStep186(const SubkeyTable& subkeys, RoundVectors& shared, const std::uint8_t* r, std::uint8_t n,
                  std::uint8_t* out, std::int16_t otherOffset);
// 4 positions per step, gathered by 16-bit rotations of 32-bit words; shared working vectors.
void roundStep386(const SubkeyTable& subkeys, RoundVectors& shared, const std::uint8_t* r, std::uint8_t n,
                  std::uint8_t* out, std::int16_t otherOffset);
// 4 positions per step, gathered by byte swaps; shared working vectors.
void roundStep486(const SubkeyTable& subkeys, RoundVectors& shared, const std::uint8_t* r, std::uint8_t n,
                  std::uint8_t* out, std::int16_t otherOffset);

// ---- Block transform --------------------------------------------------------

void encryptBlock(const SubkeyTable& subkeys, RoundStep step, std::uint8_t* block);
void decryptBlock(const SubkeyTable& subkeys, RoundStep step, std::uint8_t* block);
void xorBlock(std::uint8_t* target, const std::uint8_t* source);
void unpackBlock(const std::uint8_t* bytes, std::uint8_t* vector);
void packBlock(const std::uint8_t* vector, std::uint8_t* bytes);
void initialPermutation(std::uint8_t* vector);
void finalPermutation(std::uint8_t* vector);

// ---- Processor class ---------------------------------------------------------

ProcessorClass detectProcessor();
// 386 gives roundStep386, 486 roundStep486; any other class keeps `current`.
RoundStep selectRoundStep(ProcessorClass processorClass, RoundStep current = roundStep186);

}  // namespace kavex
