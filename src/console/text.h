// Text helpers: the program's texts are UTF-8; key texts count in code page
// 437 characters, the character set the cipher's keys were first typed in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/secret_memory.h"

namespace kavex::console {

// Code page 437 codes for UTF-8 text. Characters of that code page become
// their one-byte codes, the glyphs it shows for 01h-1Fh and 7Fh (§ 15h, ¶
// 14h, ☺ 01h ... ⌂ 7Fh) included; bytes that are not valid UTF-8, and
// characters the code page lacks, are taken as they are.
std::string toCodePage437(std::string_view utf8);
// The same into a key's text, which no copy outlives.
void toCodePage437(std::string_view utf8, platform::SecretText& out);

// The Unicode character of a code page 437 code from 128 to 255.
char32_t codePage437Character(unsigned char code);

// The first `count` characters of `text`: a valid UTF-8 sequence counts as
// one character, any other byte as one.
std::string cutToCharacters(std::string_view text, std::size_t count);
// The bytes those characters take.
std::size_t lengthOfCharacters(std::string_view text, std::size_t count);
std::size_t characterCount(std::string_view text);

// A name as the console shows it: control codes (00h-1Fh, 7Fh, and the C1
// codes 80h-9Fh, as bytes or in UTF-8) as \xHH, so that none reaches a
// terminal and moves its cursor or sets its title; all else as it is.
std::string shownName(std::string_view name);

}  // namespace kavex::console
