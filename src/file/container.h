// The encrypted container: "KAVEX 0.9", one byte with the plain size mod 8,
// then the cipher blocks. Nothing else is stored: not the mode, not the chain
// start, nothing that would tell a wrong key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavex {

// Opens every container and the banner.
inline constexpr std::string_view signature = "KAVEX 0.9";
inline constexpr std::size_t headerSize = 10;

enum class HeaderCheck {
    valid,
    magicTooShort,      // fewer than 9 bytes
    wrongMagic,
    remainderMissing,   // exactly 9 bytes
    neverWritten,       // a header or length the writer never produces
};

// Checks the first `got` bytes of a container of `containerSize` bytes.
HeaderCheck checkContainerHeader(const std::uint8_t* header, std::size_t got, std::uint64_t containerSize);

// The plain size a valid container restores to.
std::uint64_t restoredLength(std::uint64_t containerSize, std::uint8_t remainder);

}  // namespace kavex
