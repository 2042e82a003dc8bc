// Runs of whole blocks in place, in the mode of chainBlock: ECB, or CBC with
// the chain carried across calls (chainBlock.value holds the last cipher block
// afterwards).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "cipher/cipher.h"

namespace kavex {

void encryptBlocks(std::uint8_t* data, std::size_t count);
void decryptBlocks(std::uint8_t* data, std::size_t count);

inline void transformBlocks(Direction direction, std::uint8_t* data, std::size_t count) {
    if (direction == Direction::encryption)
        encryptBlocks(data, count);
    else
        decryptBlocks(data, count);
}

// Transforms `count` blocks whose running numbers follow `numberBefore`, and
// calls report(number) just before each block whose number is a multiple of
// 256: the progress cadence of every driver.
template <class Report>
void transformCounting(Direction direction, std::uint8_t* data, std::uint64_t count, std::uint64_t numberBefore,
                       Report&& report) {
    std::uint64_t i = 0;
    while (i < count) {
        const std::uint64_t number = numberBefore + i + 1;
        std::uint64_t untilNext = (256 - number % 256) % 256;
        if (untilNext == 0) {
            report(number);
            untilNext = 256;
        }
        const std::uint64_t run = std::min(untilNext, count - i);
        transformBlocks(direction, data + 8 * i, static_cast<std::size_t>(run));
        i += run;
    }
}

}  // namespace kavex
