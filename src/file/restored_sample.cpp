#include "file/restored_sample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace kavex {

namespace {

// The formats whose bodies are compressed or encrypted, and so near
// uniform: zip, gzip, PNG, JPEG, GIF, 7z, xz, bzip2, zstd, RAR, Ogg, MP4
// (and other ISO media), PDF, and this program's own containers.
bool knownHeader(const std::uint8_t* p, std::size_t n) {
    const auto at = [&](std::size_t offset, std::string_view magic) {
        return n >= offset + magic.size() && std::memcmp(p + offset, magic.data(), magic.size()) == 0;
    };
    using namespace std::string_view_literals;
    for (const std::string_view magic :
         {"PK\x03\x04"sv, "PK\x05\x06"sv, "\x1f\x8b"sv, "\x89PNG\r\n\x1a\n"sv, "\xff\xd8\xff"sv, "GIF8"sv,
          "7z\xbc\xaf\x27\x1c"sv, "\xfd" "7zXZ\0"sv, "BZh"sv, "\x28\xb5\x2f\xfd"sv, "Rar!\x1a\x07"sv, "OggS"sv,
          "%PDF"sv, "KAVEX"sv})
        if (at(0, magic)) return true;
    return at(4, "ftyp");
}

}  // namespace

bool looksRandom(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* tail, std::size_t tailSize) {
    const std::size_t n = headSize + tailSize;
    if (n < 512 || knownHeader(head, headSize)) return false;
    std::uint64_t counts[256] = {};
    for (std::size_t i = 0; i < headSize; ++i) ++counts[head[i]];
    for (std::size_t i = 0; i < tailSize; ++i) ++counts[tail[i]];
    // Pearson's statistic: 255 degrees of freedom, mean 255, deviation
    // sqrt(510) for uniform bytes; ordinary files lie hundreds of
    // deviations away.
    const double expected = static_cast<double>(n) / 256.0;
    double chi = 0;
    for (const std::uint64_t c : counts) chi += (static_cast<double>(c) - expected) * (static_cast<double>(c) - expected);
    chi /= expected;
    return chi < 255.0 + 5.0 * std::sqrt(510.0);
}

void RestoredSample::take(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    if (offset < headBytes) {
        const std::size_t n = std::min<std::uint64_t>(size, headBytes - offset);
        std::memcpy(head_.data() + offset, data, n);
    }
    if (size < 8) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (offset + size > tailEnd_) {
        tailEnd_ = offset + size;
        std::memcpy(tail_, data + size - 8, 8);
    }
}

bool RestoredSample::looksRandom(std::uint64_t length) const {
    const std::size_t headSize = static_cast<std::size_t>(std::min<std::uint64_t>(length, headBytes));
    // The last block as restored (its filler cut), where the head holds
    // it not already.
    const std::size_t tailSize =
        length > headBytes ? static_cast<std::size_t>(std::min<std::uint64_t>(8, length - headBytes)) : 0;
    const std::size_t inTail = static_cast<std::size_t>(length % 8 == 0 ? 8 : length % 8);
    return kavex::looksRandom(head_.data(), headSize, tail_, std::min(tailSize, inTail));
}

}  // namespace kavex
