// The reference forms as engines: one block a pass, through encryptBlock and
// decryptBlock with the round step of their processor class.
#include <cstring>

#include "cipher/engines.h"

namespace kavex::engines {

namespace {

bool always() { return true; }

template <RoundStep step>
void ecb(const CipherKeys& keys, Direction direction, const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    // The block functions work in place, so the input goes to `out` first. Identical pointers skip
    // the copy, since memcpy must not be given overlapping ranges.
    if (in != out) std::memcpy(out, in, 8 * count);
    for (std::size_t i = 0; i < count; ++i) {
        if (direction == Direction::encryption)
            encryptBlock(keys.subkeys, step, out + 8 * i);
        else
            decryptBlock(keys.subkeys, step, out + 8 * i);
    }
}

template <RoundStep step>
void cbcEncrypt(const CipherKeys& keys, std::uint8_t* data, std::size_t count, std::uint8_t* chain) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* block = data + 8 * i;
        // The chain goes in before the rounds and the result becomes the next chain, so no block
        // can start before its predecessor is done.
        xorBlock(block, chain);
        encryptBlock(keys.subkeys, step, block);
        std::memcpy(chain, block, 8);
    }
}

template <RoundStep step>
void cbcDecrypt(const CipherKeys& keys, const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                std::uint8_t* chain) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* block = out + 8 * i;
        std::uint8_t cipherText[8];
        // When `in` and `out` are the same, decrypting overwrites the cipher block that the next
        // one needs as its chain, so it is kept aside.
        std::memcpy(cipherText, in + 8 * i, 8);
        std::memcpy(block, cipherText, 8);
        decryptBlock(keys.subkeys, step, block);
        xorBlock(block, chain);
        std::memcpy(chain, cipherText, 8);
    }
}

template <RoundStep step>
constexpr Engine record(const char* name) {
    // At one block a pass, the pass count equals the block count and no tail remains.
    return {name, 1, always, step, ecb<step>, cbcDecrypt<step>, cbcEncrypt<step>, nullptr};
}

}  // namespace

const Engine reference186 = record<roundStep186>("186");
const Engine reference386 = record<roundStep386>("386");
const Engine reference486 = record<roundStep486>("486");

}  // namespace kavex::engines
