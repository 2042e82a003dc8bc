// Runs of whole blocks in place, in the mode of chainBlock: ECB, or CBC with
// the chain carried across calls (chainBlock.value holds the last cipher block
// afterwards).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/cipher.h"

namespace kavex {

// How runs are transformed: block by block through encryptBlock/decryptBlock
// and the RoundStep in force (the reference forms), or by the fast engines.
enum class BulkEngine { reference, table, bitslice64, avx2, avx512 };

extern BulkEngine bulkEngine;  // reference from the start

// The fastest engine this processor can run.
BulkEngine fastestBulkEngine();
bool bulkEngineAvailable(BulkEngine engine);
const char* bulkEngineName(BulkEngine engine);

void encryptBlocks(std::uint8_t* data, std::size_t count);
void decryptBlocks(std::uint8_t* data, std::size_t count);

inline void transformBlocks(Direction direction, std::uint8_t* data, std::size_t count) {
    if (direction == Direction::encryption)
        encryptBlocks(data, count);
    else
        decryptBlocks(data, count);
}

// Transforms a run of `count` blocks whose running numbers follow
// `numberBefore`, then reports the highest multiple of 256 it reached, if
// any: the progress figure of the drivers, computed once per run.
template <class Report>
void transformReporting(Direction direction, std::uint8_t* data, std::uint64_t count, std::uint64_t numberBefore,
                        Report&& report) {
    transformBlocks(direction, data, static_cast<std::size_t>(count));
    const std::uint64_t reached = (numberBefore + count) / 256 * 256;
    if (reached > numberBefore) report(reached);
}

}  // namespace kavex
