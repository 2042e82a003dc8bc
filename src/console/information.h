// The four pages of notes in German on the cipher, its modes and the keys,
// each followed by the page pause.
#pragma once

#include <span>
#include <string_view>

namespace kavex::console {

void showInformation();

// The pages' lines, without line ends.
std::span<const std::span<const std::string_view>> informationPages();

}  // namespace kavex::console
