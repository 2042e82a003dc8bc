#include "cipher/cipher.h"

namespace kavex {

unsigned convertKeyText(std::string_view text, std::uint8_t* block, std::uint8_t lastIndex) {
    std::size_t taken = 0;
    for (unsigned k = 0; k <= lastIndex; ++k) {
        if (taken == text.size()) break;
        // The low nibble overwrites the whole byte: its high nibble becomes 0.
        block[k] = static_cast<std::uint8_t>(text[taken++] & 0x0F);
        if (taken == text.size()) break;
        block[k] = static_cast<std::uint8_t>(block[k] | ((text[taken++] & 0x0F) << 4));
    }
    return static_cast<unsigned>(4 * taken);
}

}  // namespace kavex
