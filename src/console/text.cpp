#include "console/text.h"

#include "platform/secret_memory.h"

namespace kavex::console {

namespace {
// Codes 128 to 255 of code page 437, in code order.
constexpr char32_t upperHalf[128] = {
    U'Ç', U'ü', U'é', U'â', U'ä', U'à', U'å', U'ç', U'ê', U'ë', U'è', U'ï', U'î', U'ì', U'Ä', U'Å',
    U'É', U'æ', U'Æ', U'ô', U'ö', U'ò', U'û', U'ù', U'ÿ', U'Ö', U'Ü', U'¢', U'£', U'¥', U'₧', U'ƒ',
    U'á', U'í', U'ó', U'ú', U'ñ', U'Ñ', U'ª', U'º', U'¿', U'⌐', U'¬', U'½', U'¼', U'¡', U'«', U'»',
    U'░', U'▒', U'▓', U'│', U'┤', U'╡', U'╢', U'╖', U'╕', U'╣', U'║', U'╗', U'╝', U'╜', U'╛', U'┐',
    U'└', U'┴', U'┬', U'├', U'─', U'┼', U'╞', U'╟', U'╚', U'╔', U'╩', U'╦', U'╠', U'═', U'╬', U'╧',
    U'╨', U'╤', U'╥', U'╙', U'╘', U'╒', U'╓', U'╫', U'╪', U'┘', U'┌', U'█', U'▄', U'▌', U'▐', U'▀',
    U'α', U'ß', U'Γ', U'π', U'Σ', U'σ', U'µ', U'τ', U'Φ', U'Θ', U'Ω', U'δ', U'∞', U'φ', U'ε', U'∩',
    U'≡', U'±', U'≥', U'≤', U'⌠', U'⌡', U'÷', U'≈', U'°', U'∙', U'·', U'√', U'ⁿ', U'²', U'■', U'\u00A0',
};

// The glyphs the code page shows for the control codes 01h-1Fh (in code
// order) and for 7Fh: typed or pasted, they stand for those codes.
constexpr char32_t controlGlyphs[31] = {
    U'☺', U'☻', U'♥', U'♦', U'♣', U'♠', U'•', U'◘', U'○', U'◙', U'♂', U'♀', U'♪', U'♫', U'☼', U'►',
    U'◄', U'↕', U'‼', U'¶', U'§', U'▬', U'↨', U'↑', U'↓', U'→', U'←', U'∟', U'↔', U'▲', U'▼',
};
constexpr char32_t deleteGlyph = U'⌂';

// The code page 437 code of a character, or -1.
int codeOf(char32_t c) {
    // ASCII, control codes included, maps to itself. Of the rest, ü stands at index 1 of the upper
    // half and gives 129, while ☺ gives 1.
    if (c < 128) return static_cast<int>(c);
    for (int k = 0; k < 128; ++k)
        if (upperHalf[k] == c) return 128 + k;
    for (int k = 0; k < 31; ++k)
        if (controlGlyphs[k] == c) return 1 + k;
    return c == deleteGlyph ? 0x7F : -1;
}

// Length of the valid UTF-8 sequence at text[i] and its character, or 0.
std::size_t decodeAt(std::string_view text, std::size_t i, char32_t& character) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        character = lead;
        return 1;
    }
    // C0 and C1 could only begin overlong forms and F5 upward only values past U+10FFFF, so none
    // of them is accepted as a lead, nor is a bare continuation byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // For ü, bytes C3 BC, the lead leaves 3, and 3 << 6 | 0x3C gives 0xFC.
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid.
    static constexpr char32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
    character = value;
    return length;
}
}  // namespace

// Codes below 128 come back unchanged, so control codes do not turn into their glyphs here,
// although codeOf accepts those glyphs.
char32_t codePage437Character(unsigned char code) { return code < 128 ? code : upperHalf[code - 128]; }

namespace {
template <class Text>
void convertTo437(std::string_view utf8, Text& out) {
    out.clear();
    out.reserve(utf8.size());  // never longer than the UTF-8 text: no growth
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t c = 0;
        const std::size_t length = decodeAt(utf8, i, c);
        if (length == 0) {
            out.push_back(utf8[i++]);
            continue;
        }
        const int code = codeOf(c);
        if (code >= 0)
            out.push_back(static_cast<char>(code));
        else
            out.append(utf8.substr(i, length));
        i += length;
    }
}
}  // namespace

std::string toCodePage437(std::string_view utf8) {
    std::string out;
    convertTo437(utf8, out);
    return out;
}

void toCodePage437(std::string_view utf8, platform::SecretText& out) { convertTo437(utf8, out); }

// Returns a byte offset, at most the text's size, that does not split a valid sequence: the first
// two characters of für take 3 bytes.
std::size_t lengthOfCharacters(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t taken = 0; taken < count && i < text.size(); ++taken) {
        char32_t c = 0;
        const std::size_t length = decodeAt(text, i, c);
        i += length == 0 ? 1 : length;
    }
    return i;
}

std::string cutToCharacters(std::string_view text, std::size_t count) {
    return std::string(text.substr(0, lengthOfCharacters(text, count)));
}

// Counts code points, not bytes or screen columns: für gives 3 from 4 bytes. Progress uses the
// count as a width, which holds where each character fills one column.
std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        char32_t c = 0;
        const std::size_t length = decodeAt(text, i, c);
        i += length == 0 ? 1 : length;
    }
    return count;
}

std::string shownName(std::string_view name) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(name.size());
    const auto escape = [&](unsigned char c) {
        shown += "\\x";
        shown += digits[c >> 4];
        shown += digits[c & 0xF];
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
            escape(c);
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            escape(c);
            escape(next);
            ++i;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

}  // namespace kavex::console
