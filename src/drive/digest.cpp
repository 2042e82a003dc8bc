#include "drive/digest.h"

#include "platform/bytes.h"

namespace kavex {

namespace {
std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
std::uint64_t rotl(std::uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }
}  // namespace

std::uint64_t digest64(const std::uint8_t* data, std::size_t size) {
    // The size is part of the start value, so data that differ only in trailing zero bytes start
    // from different states.
    std::uint64_t h = 0x6B617665785F6467ull ^ size;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) h = mix(h ^ platform::load64(data + i)) + 0x9E3779B97F4A7C15ull;
    std::uint64_t last = 0;
    // The 0 to 7 bytes left over, lowest first: of 11 bytes, the last 3 land at shifts 0, 8 and
    // 16.
    for (std::size_t k = 0; i + k < size; ++k) last |= static_cast<std::uint64_t>(data[i + k]) << (8 * k);
    return mix(h ^ last);
}

std::uint64_t pieceDigest(const std::uint8_t* piece) {
    constexpr std::uint64_t k[4] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                                    0xD6E8FEB86659FD93ull};
    std::uint64_t lane[4] = {1, 2, 3, 4};
    // Reads exactly pieceBytes, 16 rounds of 32 bytes; a shorter buffer would be overrun.
    for (std::size_t i = 0; i < pieceBytes; i += 32)
        for (int j = 0; j < 4; ++j) lane[j] = rotl((lane[j] ^ platform::load64(piece + i + 8 * j)) * k[j], 29);
    return mix(lane[0] ^ rotl(lane[1], 16) ^ rotl(lane[2], 32) ^ rotl(lane[3], 48));
}

}  // namespace kavex
