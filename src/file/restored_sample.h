// What a decryption restored, sampled to tell the output a wrong key, mode
// or start value gives: bytes indistinguishable from random. Ordinary files
// (text, executables, documents, databases) are far from uniform; the
// formats whose bodies are compressed are told by their headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace kavex {

// Whether `head` (the start of the restored data, a bounded sample) and
// `tail` (its last block) look like uniformly random bytes and no known
// format's header: a byte histogram within five standard deviations of a
// uniform one, over at least 512 bytes.
bool looksRandom(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* tail, std::size_t tailSize);

// The first 64 KiB of a run's output and its last block, taken by the
// workers as they transform (each range from one worker). Plain text: kept
// in secret memory and wiped when the sample goes.
class RestoredSample {
public:
    static constexpr std::size_t headBytes = std::size_t{64} << 10;
    RestoredSample() : head_(headBytes) {}
    ~RestoredSample() { platform::wipe(tail_, sizeof tail_); }
    RestoredSample(const RestoredSample&) = delete;
    RestoredSample& operator=(const RestoredSample&) = delete;
    void take(std::uint64_t offset, const std::uint8_t* data, std::size_t size);
    // `length`: the bytes the run restored, its partial last block cut.
    bool looksRandom(std::uint64_t length) const;

private:
    std::vector<std::uint8_t, platform::SecretAllocator<std::uint8_t>> head_;
    std::mutex mutex_;
    std::uint64_t tailEnd_ = 0;
    std::uint8_t tail_[8]{};
};

}  // namespace kavex
