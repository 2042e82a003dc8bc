// What a decryption restored, sampled to tell the output of a wrong key,
// mode or start value. The sample's cipher text is kept beside it: from the
// two, the reading the other mode would have given is had without the key
// (a CBC block is the ECB block XORed with the cipher block before it).
// Ordinary files (text, executables, documents, databases) are far from
// uniform; the formats whose bodies are compressed or encrypted are told by
// their headers and the structure just past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "cipher/cipher.h"
#include "platform/secret_memory.h"

namespace kavex {

enum class RestoredVerdict {
    fine,             // looks like data (or too little to tell)
    keyWrong,         // every reading looks like noise (or the data is noise)
    cbcMissing,       // the CBC reading looks like data, the ECB one used does not
    cbcExtra,         // the reverse
    startValueWrong,  // all but the first block looks right
};

// One reading of restored data: `size` bytes from its start, of `length`
// restored in all. Whether it looks like uniformly random bytes: no known
// format's header and structure, and its distinct 8-byte blocks past the
// first (an ECB reading repeats what the data repeats) within five
// standard deviations of a uniform byte histogram. Below 64 bytes nothing
// is told.
bool looksRandom(const std::uint8_t* data, std::size_t size, std::uint64_t length);

// `plain` and `cipher`: the restored sample and its cipher text, `size`
// bytes (whole blocks) from the start of each; `chain`: the mode and start
// value the run used.
RestoredVerdict judgeRestored(const std::uint8_t* plain, const std::uint8_t* cipher, std::size_t size,
                              std::uint64_t length, const ChainBlock& chain);

// The first 64 KiB of a run's output and of its cipher text, taken by the
// workers as they transform (each range from one worker). The plain
// text is kept in secret memory and wiped when the sample goes.
class RestoredSample {
public:
    static constexpr std::size_t headBytes = std::size_t{64} << 10;
    RestoredSample() : head_(headBytes), cipher_(headBytes) {}
    RestoredSample(const RestoredSample&) = delete;
    RestoredSample& operator=(const RestoredSample&) = delete;
    void take(std::uint64_t offset, const std::uint8_t* data, std::size_t size);
    // The cipher text of a range, taken before it is transformed.
    void takeCipher(std::uint64_t offset, const std::uint8_t* data, std::size_t size);
    // `length`: the bytes the run restored, its partial last block cut.
    RestoredVerdict judge(std::uint64_t length, const ChainBlock& chain) const;

private:
    std::vector<std::uint8_t, platform::SecretAllocator<std::uint8_t>> head_;
    std::vector<std::uint8_t> cipher_;
};

}  // namespace kavex
