// Byte and word helpers of the cipher and the on-disk formats: fixed-width
// little-endian access to byte arrays, and the register operations of the
// 386 and 486 round forms.
#pragma once

#include <cstdint>

namespace kavex::platform {

// 32-bit register operations of the 386 and 486 round forms.
inline std::uint32_t rotateHalves(std::uint32_t word) { return (word << 16) | (word >> 16); }
inline std::uint32_t swapBytes(std::uint32_t word) { return __builtin_bswap32(word); }

// Keeps the compiler from merging a value into the expressions around it: a
// partial result pinned this way stays a node of a shallow tree instead of a
// link in a long serial chain.
template <class T>
inline T pinned(T value) {
#if defined(__GNUC__)
    asm("" : "+r"(value));
#endif
    return value;
}

// Little-endian word access to byte arrays: byte 0 is the low byte of the word
// on every host, which is what the word-wide gathers rely on.
inline std::uint16_t load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline void store16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline std::uint32_t load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline std::uint64_t load64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(load32(p)) | (static_cast<std::uint64_t>(load32(p + 4)) << 32);
}
inline void store64(std::uint8_t* p, std::uint64_t v) {
    store32(p, static_cast<std::uint32_t>(v));
    store32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace kavex::platform
