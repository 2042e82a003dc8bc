#include "file/restored_sample.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

namespace kavex {

namespace {

using namespace std::string_view_literals;

// A reading under judgement: the restored bytes of a sample.
struct Reading {
    const std::uint8_t* p;
    std::size_t n;
    std::uint64_t length;  // of the whole restored data
    bool at(std::size_t offset, std::string_view magic) const {
        return n >= offset + magic.size() && std::memcmp(p + offset, magic.data(), magic.size()) == 0;
    }
    unsigned u16le(std::size_t i) const { return i + 2 <= n ? p[i] | unsigned{p[i + 1]} << 8 : 0xFFFFFFFFu; }
    unsigned u16be(std::size_t i) const { return i + 2 <= n ? unsigned{p[i]} << 8 | p[i + 1] : 0xFFFFFFFFu; }
    std::uint32_t u32le(std::size_t i) const {
        return i + 4 <= n ? p[i] | std::uint32_t{p[i + 1]} << 8 | std::uint32_t{p[i + 2]} << 16 |
                                std::uint32_t{p[i + 3]} << 24
                          : 0;
    }
    std::uint32_t u32be(std::size_t i) const {
        return i + 4 <= n ? std::uint32_t{p[i]} << 24 | std::uint32_t{p[i + 1]} << 16 |
                                std::uint32_t{p[i + 2]} << 8 | p[i + 3]
                          : 0;
    }
    // Bytes [from, to) printable ASCII (or zero, where `zeros`).
    bool printable(std::size_t from, std::size_t to, bool zeros = false) const {
        if (to > n || from >= to) return false;
        for (std::size_t i = from; i < to; ++i)
            if (!((p[i] >= 0x20 && p[i] < 0x7F) || (zeros && p[i] == 0))) return false;
        return true;
    }
    bool zero(std::size_t from, std::size_t to) const {
        if (to > n) return false;
        for (std::size_t i = from; i < to; ++i)
            if (p[i] != 0) return false;
        return true;
    }
    bool find(std::string_view what, std::size_t from, std::size_t to) const {
        to = std::min(to, n);
        for (std::size_t i = from; i + what.size() <= to; ++i)
            if (std::memcmp(p + i, what.data(), what.size()) == 0) return true;
        return false;
    }
};

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// A format told by its header (in the first block, mostly) and, where it
// has one, a structure past the first block that noise does not have.
// `noiseBody`: compressed or encrypted, so near uniform past the header.
// `strong`: the structure alone tells the format, its header garbled.
struct Format {
    bool (*header)(const Reading&);
    bool (*body)(const Reading&);  // null: none known
    bool noiseBody;
    bool strong;
};

bool openPgpHeader(const Reading& r) {
    if (r.n < 8) return false;
    const std::uint8_t b = r.p[0];
    // Public-key and symmetric-key session key packets, old and new form.
    if (b == 0x84 || b == 0x85) return r.p[b == 0x84 ? 2 : 3] == 3;
    if (b == 0x8C || b == 0x8D) return r.p[b == 0x8C ? 2 : 3] >= 4 && r.p[b == 0x8C ? 2 : 3] <= 6;
    if (b == 0xC1 || b == 0xC3) return r.p[1] < 192 && r.p[2] >= 3 && r.p[2] <= 6;
    return false;
}

// The packet after the first starts where the first one's length says.
bool openPgpBody(const Reading& r) {
    const std::uint8_t b = r.p[0];
    std::size_t next = 0;
    if ((b & 0x40) == 0) {
        const unsigned type = b & 3;
        next = type == 0 ? 2 + r.p[1] : type == 1 ? 3 + r.u16be(1) : 5 + std::size_t{r.u32be(1)};
    } else {
        next = 2 + std::size_t{r.p[1]};
    }
    if (next < 8 || next + 6 >= r.n) return false;
    const std::uint8_t h = r.p[next];
    if ((h & 0x80) == 0) return false;
    const bool newForm = (h & 0x40) != 0;
    const unsigned tag = newForm ? h & 0x3Fu : (h >> 2) & 0x0Fu;
    // Where its body starts, and the version or algorithm it starts with.
    std::size_t body = next + 2;
    if (newForm) {
        const std::uint8_t o = r.p[next + 1];
        body += o >= 192 && o < 224 ? 1 : o == 255 ? 4 : 0;
    } else {
        if ((h & 3) == 3) return false;  // of indeterminate length: no packet here
        body += (h & 3) == 1 ? 1 : (h & 3) == 2 ? 3 : 0;
    }
    if (body >= r.n) return false;
    const std::uint8_t first = r.p[body];
    switch (tag) {
        case 1: return first == 3 || first == 6;
        case 3: return first >= 4 && first <= 6;
        case 8: return first <= 3;
        case 18: return first == 1 || first == 2;
        case 20: return first == 1;
        default: return false;
    }
}

bool zstdBody(const Reading& r) {
    if (r.n < 8) return false;
    const std::uint8_t fhd = r.p[4];
    if ((fhd & 0x08) != 0) return false;  // reserved
    const bool single = (fhd & 0x20) != 0;
    static constexpr std::size_t dictionary[4] = {0, 1, 2, 4};
    static constexpr std::size_t content[4] = {0, 2, 4, 8};
    const std::size_t contentSize = (fhd >> 6) == 0 ? (single ? 1 : 0) : content[fhd >> 6];
    const std::size_t at = 5 + (single ? 0 : 1) + dictionary[fhd & 3] + contentSize;
    if (at + 3 > r.n) return false;
    const std::uint32_t block = r.p[at] | std::uint32_t{r.p[at + 1]} << 8 | std::uint32_t{r.p[at + 2]} << 16;
    const unsigned type = (block >> 1) & 3;
    const std::uint32_t size = block >> 3;
    if (type == 3 || size > (std::uint32_t{1} << 17)) return false;
    return type == 1 || at + 3 + size <= r.length;
}

bool lz4Body(const Reading& r) {
    if (r.n < 16 || (r.p[4] >> 6) != 1) return false;
    const std::size_t at = 4 + 2 + ((r.p[4] & 0x08) != 0 ? 8 : 0) + ((r.p[4] & 0x01) != 0 ? 4 : 0) + 1;
    const unsigned largest = (r.p[5] >> 4) & 7;
    if (largest < 4) return false;
    const std::uint32_t size = r.u32le(at) & 0x7FFFFFFFu;
    return size <= (std::uint32_t{1} << (8 + 2 * largest)) && at + 4 + size <= r.length;
}

const Format formats[] = {
    // zip: small name and extra field lengths, a printable name
    {[](const Reading& r) { return r.at(0, "PK\x03\x04"sv); },
     [](const Reading& r) {
         const unsigned name = r.u16le(26);
         return r.n > 30 && r.p[27] == 0 && r.p[29] == 0 && name >= 3 && r.printable(30, 30 + std::min(name, 16u));
     },
     true, true},
    {[](const Reading& r) { return r.at(0, "PK\x05\x06"sv); }, nullptr, true, false},
    // gzip: extra flags and operating system
    {[](const Reading& r) { return r.at(0, "\x1f\x8b\x08"sv); },
     [](const Reading& r) {
         return r.n > 10 && (r.p[8] == 0 || r.p[8] == 2 || r.p[8] == 4) && (r.p[9] <= 13 || r.p[9] == 255);
     },
     true, false},
    // PNG: the image header chunk
    {[](const Reading& r) { return r.at(0, "\x89PNG\r\n\x1a\n"sv); },
     [](const Reading& r) { return r.at(8, "\0\0\0\rIHDR"sv); }, true, true},
    // JPEG: its JFIF or Exif segment
    {[](const Reading& r) { return r.at(0, "\xff\xd8\xff"sv); },
     [](const Reading& r) { return r.at(8, "IF\0"sv) || r.at(8, "if\0"sv); }, true, true},
    {[](const Reading& r) { return r.at(0, "GIF87a"sv) || r.at(0, "GIF89a"sv); }, nullptr, true, false},
    // 7z: the start header's checksum
    {[](const Reading& r) { return r.at(0, "7z\xbc\xaf\x27\x1c"sv); },
     [](const Reading& r) { return r.n >= 32 && crc32(r.p + 12, 20) == r.u32le(8); }, true, false},
    // xz: the stream flags' checksum
    {[](const Reading& r) { return r.at(0, "\xfd" "7zXZ\0"sv); },
     [](const Reading& r) { return r.n >= 12 && crc32(r.p + 6, 2) == r.u32le(8); }, true, false},
    // bzip2: the first block's magic
    {[](const Reading& r) { return r.at(0, "BZh"sv) && r.n > 3 && r.p[3] >= '1' && r.p[3] <= '9'; },
     [](const Reading& r) { return r.at(4, "1AY&SY"sv) || r.at(4, "\x17rE8P\x90"sv); }, true, false},
    {[](const Reading& r) { return r.at(0, "\x28\xb5\x2f\xfd"sv); }, zstdBody, true, false},
    // RAR 4 and 5: the main header's type
    {[](const Reading& r) { return r.at(0, "Rar!\x1a\x07"sv); },
     [](const Reading& r) {
         return r.n > 13 && ((r.p[6] == 0 && r.p[9] == 0x73) || (r.p[6] == 1 && r.p[7] == 0 && r.p[13] == 1));
     },
     true, false},
    // Ogg: the first page's sequence number
    {[](const Reading& r) { return r.at(0, "OggS\0"sv); }, [](const Reading& r) { return r.zero(18, 22); }, true,
     false},
    // MP4 and other ISO media: printable brands
    {[](const Reading& r) { return r.at(4, "ftyp"sv) && r.u32be(0) >= 16 && r.u32be(0) <= 256; },
     [](const Reading& r) { return r.printable(8, 12) && r.printable(16, std::min<std::size_t>(r.u32be(0), 24)); },
     true, false},
    // PDF: mostly text, its streams compressed: an object soon after the header
    {[](const Reading& r) { return r.at(0, "%PDF"sv); }, [](const Reading& r) { return r.find(" obj", 8, 4096); },
     false, true},
    {[](const Reading& r) { return r.at(0, "-----BEGIN PGP"sv); }, nullptr, false, false},
    {openPgpHeader, openPgpBody, true, false},
    // encrypted with a password by another tool: salt and noise
    {[](const Reading& r) { return r.at(0, "Salted__"sv); }, nullptr, true, false},
    {[](const Reading& r) { return r.at(0, "age-encr"sv); },
     [](const Reading& r) { return r.at(8, "yption.org/v1\n"sv); }, true, true},
    // LUKS: cipher name (version 1) or header size (version 2)
    {[](const Reading& r) { return r.at(0, "LUKS\xba\xbe\0"sv); },
     [](const Reading& r) { return r.printable(8, 16, true); }, true, false},
    // ar (a .deb): the first member's header
    {[](const Reading& r) { return r.at(0, "!<arch>\n"sv); },
     [](const Reading& r) { return r.printable(8, 66) && r.at(66, "`\n"sv); }, true, true},
    // Matroska and WebM: the document type
    {[](const Reading& r) { return r.at(0, "\x1a\x45\xdf\xa3"sv); },
     [](const Reading& r) { return r.find("webm", 8, 72) || r.find("matroska", 8, 72); }, true, true},
    // FLAC: the stream information's block sizes and sample rate
    {[](const Reading& r) { return r.at(0, "fLaC"sv) && r.n > 8 && (r.p[4] & 0x7F) == 0 && r.at(5, "\0\0\x22"sv); },
     [](const Reading& r) {
         const unsigned rate = r.n > 20 ? unsigned{r.p[18]} << 12 | unsigned{r.p[19]} << 4 | r.p[20] >> 4 : 0;
         return r.u16be(8) >= 16 && r.u16be(10) >= r.u16be(8) && rate > 0 && rate <= 655350;
     },
     true, false},
    {[](const Reading& r) { return r.at(0, "\x04\x22\x4d\x18"sv); }, lz4Body, true, false},
    // WOFF and WOFF2 fonts: their length
    {[](const Reading& r) { return r.at(0, "wOF2"sv) || r.at(0, "wOFF"sv); },
     [](const Reading& r) { return r.u32be(8) == r.length; }, true, true},
    // this program's own containers
    {[](const Reading& r) { return r.at(0, "KAVEX"sv); }, nullptr, true, false},
    // ELF: the identification's padding and the file type
    {[](const Reading& r) { return r.at(0, "\x7f" "ELF"sv) && r.n > 6 && r.p[6] == 1; },
     [](const Reading& r) { return r.zero(9, 16) && r.u16le(16) >= 1 && r.u16le(16) <= 4; }, false, true},
    {[](const Reading& r) { return r.at(0, "SQLite f"sv); }, [](const Reading& r) { return r.at(8, "ormat 3\0"sv); },
     false, true},
    // DOS and Windows executables: where the relocations start; a
    // self-extracting archive's compressed rest is judged by its stub
    {[](const Reading& r) { return r.at(0, "MZ"sv); },
     [](const Reading& r) {
         const unsigned relocations = r.u16le(0x18);
         return relocations >= 0x1C && relocations <= 0x40 && r.u16le(8) <= 0x1000;
     },
     true, false},
};

// The distinct blocks past the first (an ECB reading repeats what the data
// repeats), judged by two figures: Pearson's statistic against uniform
// bytes (255 degrees of freedom, mean 255, deviation about sqrt(510);
// ordinary data lies hundreds of deviations away), and the share of the
// bytes that data is made of most (small numbers, ASCII, 0xFF), which noise
// XORed with a constant (a reading of sparse data in the wrong mode) lacks.
struct Figures {
    bool uniform = false;
    double common = 0;
};

Figures figures(const Reading& r) {
    std::vector<std::uint64_t> blocks;
    for (std::size_t i = 8; i + 8 <= r.n; i += 8) {
        std::uint64_t b = 0;
        std::memcpy(&b, r.p + i, 8);
        blocks.push_back(b);
    }
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    std::array<std::uint64_t, 256> counts{};
    for (const std::uint64_t b : blocks)
        for (int k = 0; k < 8; ++k) ++counts[(b >> (8 * k)) & 0xFF];
    Figures f;
    std::uint64_t common = 0;
    for (unsigned v = 0; v < 256; ++v)
        if (v < 0x10 || (v >= 0x20 && v < 0x7F) || v == 0xFF) common += counts[v];
    f.common = blocks.empty() ? 1.0 : static_cast<double>(common) / static_cast<double>(blocks.size() * 8);
    // Data that is mostly repetition (a file of zeros) tells by its blocks:
    // few byte values in one of them.
    if (blocks.size() * 8 < 64) {
        f.uniform = std::none_of(blocks.begin(), blocks.end(), [](std::uint64_t b) {
            std::uint8_t v[8];
            std::memcpy(v, &b, 8);
            std::sort(v, v + 8);
            return std::unique(v, v + 8) - v <= 4;
        });
        return f;
    }
    const double expected = static_cast<double>(blocks.size() * 8) / 256.0;
    double chi = 0;
    for (const std::uint64_t c : counts) chi += (static_cast<double>(c) - expected) * (static_cast<double>(c) - expected);
    chi /= expected;
    f.uniform = chi < 255.0 + 5.0 * std::sqrt(510.0);
    return f;
}

enum class Look { data, noise, unknown };

struct Judged {
    Look look = Look::unknown;
    bool proven = false;  // by a format's structure
    double common = 0;
};

const Format* formatOf(const Reading& r) {
    for (const Format& f : formats)
        if (f.header(r)) return &f;
    return nullptr;
}

// A format whose structure past the first block shows while its header
// does not.
bool strongBodyWithoutHeader(const Reading& r) {
    return std::any_of(std::begin(formats), std::end(formats),
                       [&](const Format& f) { return f.strong && f.body != nullptr && f.body(r); });
}

Judged judged(const Reading& r) {
    const Figures f = figures(r);
    Judged j;
    j.common = f.common;
    if (const Format* format = formatOf(r)) {
        if (format->body != nullptr && format->body(r)) {
            j.look = Look::data;
            j.proven = true;
            return j;
        }
        if (format->noiseBody) {
            j.look = format->body != nullptr ? Look::noise : Look::unknown;
            return j;
        }
    } else if (strongBodyWithoutHeader(r)) {
        j.look = Look::data;
        j.proven = true;
        return j;
    }
    j.look = f.uniform ? Look::noise : Look::data;
    return j;
}

// The first block against what follows: of text-like data, most of a
// garbled first block's bytes never occur in the rest of the sample.
bool firstBlockOff(const Reading& r) {
    // A tar archive starts with its first member's name.
    if (r.at(257, "ustar"sv)) return !r.printable(0, 8, true);
    if (formatOf(r) != nullptr) return false;
    if (strongBodyWithoutHeader(r)) return true;
    std::array<bool, 256> seen{};
    unsigned kinds = 0;
    for (std::size_t i = 8; i < r.n; ++i)
        if (!seen[r.p[i]]) {
            seen[r.p[i]] = true;
            ++kinds;
        }
    if (kinds > 160) return false;
    // A start value typed as text differs from another in a few bytes; a
    // byte order mark is the one thing a text holds once.
    const std::size_t from = r.at(0, "\xef\xbb\xbf"sv) ? 3 : 0;
    unsigned absent = 0;
    for (std::size_t i = from; i < 8; ++i) absent += seen[r.p[i]] ? 0 : 1;
    return absent >= (kinds <= 100 ? 2u : 4u);
}

constexpr std::size_t least = 64;

}  // namespace

bool looksRandom(const std::uint8_t* data, std::size_t size, std::uint64_t length) {
    if (size < least) return false;
    return judged(Reading{data, size, length}).look == Look::noise;
}

RestoredVerdict judgeRestored(const std::uint8_t* plain, const std::uint8_t* cipher, std::size_t size,
                              std::uint64_t length, const ChainBlock& chain) {
    size -= size % 8;
    if (size < least) return RestoredVerdict::fine;
    const Reading used{plain, size, length};
    const Judged seen = judged(used);
    // The other mode's reading: each block XORed with the cipher block
    // before it; the first with the start value used, or (where none was)
    // the zero start value.
    std::vector<std::uint8_t> other(plain, plain + size);
    for (std::size_t i = 0; i < 8; ++i) other[i] ^= chain.cbc ? chain.value[i] : 0;
    for (std::size_t i = 8; i < size; ++i) other[i] ^= cipher[i - 8];
    const Judged alternative = judged(Reading{other.data(), size, length});
    const RestoredVerdict otherMode = chain.cbc ? RestoredVerdict::cbcExtra : RestoredVerdict::cbcMissing;
    if (seen.look == Look::noise)
        return alternative.look == Look::data ? otherMode : RestoredVerdict::keyWrong;
    // Both far from uniform: the one made of what data is made of, where
    // its structure does not settle it.
    if (seen.look == Look::data && !seen.proven && alternative.look == Look::data &&
        (alternative.proven || alternative.common >= seen.common + 0.25))
        return otherMode;
    if (chain.cbc && seen.look == Look::data && firstBlockOff(used)) return RestoredVerdict::startValueWrong;
    return RestoredVerdict::fine;
}

void RestoredSample::take(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    if (offset < headBytes) {
        const std::size_t n = std::min<std::uint64_t>(size, headBytes - offset);
        std::memcpy(head_.data() + offset, data, n);
    }
}

void RestoredSample::takeCipher(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    if (offset < headBytes) {
        const std::size_t n = std::min<std::uint64_t>(size, headBytes - offset);
        std::memcpy(cipher_.data() + offset, data, n);
    }
}

RestoredVerdict RestoredSample::judge(std::uint64_t length, const ChainBlock& chain) const {
    // Whole blocks only: the cipher text of a partial last one is whole, its
    // reading cut.
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(length, headBytes));
    return judgeRestored(head_.data(), cipher_.data(), size, length, chain);
}

}  // namespace kavex
