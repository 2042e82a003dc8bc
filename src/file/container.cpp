#include "file/container.h"

#include <cstring>

namespace kavex {

HeaderCheck checkContainerHeader(const std::uint8_t* header, std::size_t got, std::uint64_t containerSize) {
    if (got < signature.size()) return HeaderCheck::magicTooShort;
    if (std::memcmp(header, signature.data(), signature.size()) != 0) return HeaderCheck::wrongMagic;
    if (got < headerSize) return HeaderCheck::remainderMissing;
    const std::uint8_t remainder = header[signature.size()];
    const std::uint64_t body = containerSize - headerSize;
    // A remainder above 7, a remainder without a block to cut it from, or a
    // body of broken blocks would make the reader cut or pad at random.
    if (remainder > 7 || body % 8 != 0 || (remainder != 0 && body == 0)) return HeaderCheck::neverWritten;
    return HeaderCheck::valid;
}

std::uint64_t restoredLength(std::uint64_t containerSize, std::uint8_t remainder) {
    const std::uint64_t body = containerSize - headerSize;
    return remainder == 0 ? body : body - 8 + remainder;
}

}  // namespace kavex
