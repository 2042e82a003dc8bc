// Runs of whole blocks, in ECB or CBC mode, through one engine of the
// registry. A CipherContext owns the round keys in every form the engines
// use and wipes them when it goes. It keeps no other state: the chain is the
// caller's, so one context serves several threads at once, each with its own
// run of blocks (CBC encryption is one chain and so one thread).
//
// The engines, fastest first (every one gives the reference forms' bits):
//   avx512      bitsliced, 512 blocks per pass in AVX-512 registers
//   avx2        bitsliced, 256 blocks per pass in AVX2 registers
//   bitslice64  bitsliced, 64 blocks per pass in plain 64-bit words
//   table       combined S-box/P tables, one block at a time; it serves CBC
//               encryption and the tails of the bitsliced engines
//   486, 386, 186   the reference round forms, block by block
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "cipher/cipher.h"

namespace kavex {

// The round keys in the forms the engines use. All of it is key material.
struct CipherKeys {
    SubkeyTable subkeys{};            // reference forms
    std::uint32_t evenGroups[16]{};   // table: groups 0, 2, 4, 6 at bits 8j+2 .. 8j+7
    std::uint32_t oddGroups[16]{};    // table: groups 1, 3, 5, 7 likewise
    // bitsliced: each key bit as 0 or all ones, by direction and then by
    // round in the order a pass takes them, with the complemented outputs
    // of the gate networks folded in (derived::complementedHalf)
    std::uint64_t masks[2][16][48]{};
};

struct Engine {
    const char* name;
    std::size_t blocksPerPass;
    bool (*available)();
    RoundStep roundStep;  // the reference forms' step; nullptr for the fast engines
    // ECB over `passes` whole passes from `in` into `out`, which are the
    // same (in place) or do not overlap.
    void (*ecb)(const CipherKeys& keys, Direction direction, const std::uint8_t* in, std::uint8_t* out,
                std::size_t passes);
    // CBC decryption over whole passes, likewise; `chain` holds the cipher
    // block before them and is left at their last one.
    void (*cbcDecrypt)(const CipherKeys& keys, const std::uint8_t* in, std::uint8_t* out, std::size_t passes,
                       std::uint8_t* chain);
    // CBC encryption, block after block; nullptr where `tail` serves it.
    void (*cbcEncrypt)(const CipherKeys& keys, std::uint8_t* data, std::size_t blocks, std::uint8_t* chain);
    // Takes the blocks behind the last whole pass; nullptr with one block a pass.
    const Engine* tail;
};

// Every engine, fastest first.
std::span<const Engine* const> engineRegistry();
// Whether `engine` gives the reference form's bits on this processor: a
// known-answer check under a fixed test key (never a user's), over one
// buffer that crosses every pass size and tail it has, in ECB encryption,
// ECB decryption and CBC decryption, and a few blocks of CBC encryption. The
// table engine and the 386 and 486 forms are held to the 186 form, the
// bitsliced ones to the table engine, and CBC encryption always to the 186
// form.
bool engineProvesItself(const Engine& engine);
// The first of `candidates` that this processor can run and that proves
// itself; those that failed their check are added to `failed`. The 186 form,
// the reference itself, when none does.
const Engine& provenEngine(std::span<const Engine* const> candidates, std::vector<const Engine*>* failed = nullptr);
// The fastest engine of the registry that proves itself here.
const Engine& fastestEngine(std::vector<const Engine*>* failed = nullptr);
// The reference form that a processor class selects (selectRoundStep).
const Engine& referenceEngine(ProcessorClass processorClass);
// nullptr when no engine has that name.
const Engine* engineNamed(std::string_view name);

class CipherContext {
public:
    CipherContext(const KeyBlock& key, const Engine& engine);
    ~CipherContext();
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;

    // `count` blocks in place, in the mode of `chain`, which is carried on.
    void encrypt(std::uint8_t* data, std::size_t count, ChainBlock& chain) const;
    void decrypt(std::uint8_t* data, std::size_t count, ChainBlock& chain) const;
    void transform(Direction direction, std::uint8_t* data, std::size_t count, ChainBlock& chain) const {
        if (direction == Direction::encryption)
            encrypt(data, count, chain);
        else
            decrypt(data, count, chain);
    }
    // The same from `in` into `out`, which are the same or do not overlap:
    // the output written where it is wanted with no copy first (but for CBC
    // encryption, which goes block after block in place).
    void transform(Direction direction, const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                   ChainBlock& chain) const;

    const Engine& engine() const { return *engine_; }
    const SubkeyTable& subkeys() const { return keys_->subkeys; }

private:
    CipherKeys* keys_;  // in memory kept out of dumps and swap

    const Engine* engine_;
};

}  // namespace kavex
