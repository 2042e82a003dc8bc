// The bulk engines behind encryptBlocks/decryptBlocks. All of them give the
// reference forms' results bit for bit; they differ in how many blocks they
// take at once and what they need of the processor.
//
//   table       portable 64-bit words, combined S-box/P tables; one block at
//               a time, so it serves CBC encryption and every tail
//   bitslice64  64 blocks per pass in 64-bit words, gate networks for the
//               S-boxes, E, P and the permutations as wiring
//   avx2        the same, 256 blocks per pass in AVX2 registers
//   avx512      the same, 512 blocks per pass in AVX-512 registers
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/cipher.h"

namespace kavex::engines {

// The round keys in the forms the engines use.
struct EngineKeys {
    std::uint8_t groups[16][8];   // each S-box group's six key bits
    std::uint32_t evenGroups[16]; // table: groups 0, 2, 4, 6 at bits 8j+2 .. 8j+7
    std::uint32_t oddGroups[16];  // table: groups 1, 3, 5, 7 likewise
    std::uint64_t masks[16][48];  // bitsliced: each key bit as 0 or all ones
};

void deriveKeys(const SubkeyTable& subkeys, EngineKeys& keys);

void tableEcb(const EngineKeys& keys, Direction direction, std::uint8_t* data, std::size_t count);
void tableCbcEncrypt(const EngineKeys& keys, std::uint8_t* data, std::size_t count, std::uint8_t* chain);
void tableCbcDecrypt(const EngineKeys& keys, std::uint8_t* data, std::size_t count, std::uint8_t* chain);

struct BitsliceEngine {
    const char* name;
    std::size_t batch;  // blocks per pass
    bool (*available)();
    // ECB over `passes` whole passes of `batch` blocks.
    void (*ecb)(const EngineKeys& keys, Direction direction, std::uint8_t* data, std::size_t passes);
};

extern const BitsliceEngine bitslice64;
extern const BitsliceEngine bitsliceAvx2;
extern const BitsliceEngine bitsliceAvx512;

}  // namespace kavex::engines
