// Inside the engine registry: the records each technique's file defines, and
// what they share. See context.h for what each engine is for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/context.h"

namespace kavex::engines {

// Fills every derived form of `keys` from keys.subkeys.
void deriveKeys(CipherKeys& keys);

// The table engine's serial CBC encryption, which the bitsliced engines
// leave to it.
void tableCbcEncrypt(const CipherKeys& keys, std::uint8_t* data, std::size_t count, std::uint8_t* chain);

extern const Engine table;
extern const Engine bitslice64;
extern const Engine avx2;    // never available where the compiler cannot build it
extern const Engine avx512;  // likewise
extern const Engine reference186;
extern const Engine reference386;
extern const Engine reference486;

}  // namespace kavex::engines
