// UTF-8 to code page 437 and the key conversion behind it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cipher/cipher.h"
#include "console/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string codes = kavex::console::toCodePage437(text);
    // Conversion never lengthens a text, and a cut never exceeds its count.
    if (codes.size() > text.size()) __builtin_trap();
    const std::string cut = kavex::console::cutToCharacters(text, 255);
    if (kavex::console::characterCount(cut) > 255 || cut.size() > text.size()) __builtin_trap();
    std::uint8_t block[8] = {};
    const unsigned bits = kavex::convertKeyText(kavex::console::cutToCharacters(codes, 255), block, 7);
    if (bits > 64 || bits % 4 != 0) __builtin_trap();
    return 0;
}
