// The cipher engine: key text conversion, key schedule, single-block
// transform, the three code forms of the round step and the choice among them.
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

using KeyBlock = std::array<std::uint8_t, 8>;

struct ChainBlock {
    std::array<std::uint8_t, 8> value{};  // the CBC chaining value
    bool cbc = false;                     // CBC mode on
};

using SubkeyTable = std::array<BitVector<48>, 16>;  // K_1 .. K_16 at 0 .. 15

// One round: out = other XOR f(r, K_n), where other lies `otherOffset` bytes
// from `out`. r, out and other are three different 32-position halves.
using RoundStep = void (*)(const std::uint8_t* r, std::uint8_t n, std::uint8_t* out,
                           std::int16_t otherOffset);

using ProcessorClass = std::uint16_t;  // 0 unknown, 86, 186, 286, 386, 486

enum class Direction { encryption, decryption };

// Process-wide cipher state, filled once before the first block.
extern KeyBlock keyBlock;
extern ChainBlock chainBlock;
extern SubkeyTable subkeyTable;
extern RoundStep roundStep;  // the form in force; roundStep186 from the start

// ---- Key text (four bits per character) ------------------------------------

// Converts `text` into block[0 .. lastIndex] and returns the bits taken
// (4 per character used); bytes the text does not reach keep their content.
unsigned takeKeyText(std::string_view text, std::uint8_t* block, std::uint8_t lastIndex);
// The same, then writes the figure and " bits." as a line on standard output.
void convertKeyText(std::string_view text, std::uint8_t* block, std::uint8_t lastIndex);

// ---- Key schedule: PC-1, C rotated by the schedule, D never, PC-2 ------------

namespace schedule {
extern unsigned generation;  // counts the schedules built, so derived keys know when to follow
extern BitVector<64> keyBits;
extern std::array<BitVector<28>, 17> cHalves;  // C_0 .. C_16
extern std::array<BitVector<28>, 17> dHalves;  // D_0 .. D_16, all equal to D_0
}  // namespace schedule

void buildKeySchedule();  // keyBlock -> subkeyTable
void unpackKeyBits(const KeyBlock& key, std::uint8_t* keyBits);
void buildKeyHalves(const std::uint8_t* keyBits);
void selectSubkeys();
void rotateHalfLeft(std::uint8_t* half);

// ---- Block transform --------------------------------------------------------

void encryptBlock(std::uint8_t* block);
void decryptBlock(std::uint8_t* block);
void xorBlock(std::uint8_t* target, const std::uint8_t* source);
void unpackBlock(const std::uint8_t* bytes, std::uint8_t* vector);
void packBlock(const std::uint8_t* vector, std::uint8_t* bytes);
void initialPermutation(std::uint8_t* vector);
void finalPermutation(std::uint8_t* vector);

// ---- Round step forms (identical results) ------------------------------------

// 2 positions per step, gathered into 16-bit words; working vectors in the frame.
void roundStep186(const std::uint8_t* r, std::uint8_t n, std::uint8_t* out, std::int16_t otherOffset);
// 4 positions per step, gathered by 16-bit rotations of 32-bit words; shared working vectors.
void roundStep386(const std::uint8_t* r, std::uint8_t n, std::uint8_t* out, std::int16_t otherOffset);
// 4 positions per step, gathered by byte swaps; shared working vectors.
void roundStep486(const std::uint8_t* r, std::uint8_t n, std::uint8_t* out, std::int16_t otherOffset);

// ---- Processor class ---------------------------------------------------------

ProcessorClass detectProcessor();
void selectRoundStep(ProcessorClass processorClass);

}  // namespace kavex
