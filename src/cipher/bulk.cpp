#include "cipher/bulk.h"

#include <cstring>

namespace kavex {

void encryptBlocks(std::uint8_t* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* block = data + 8 * i;
        if (chainBlock.cbc) {
            xorBlock(block, chainBlock.value.data());
            encryptBlock(block);
            std::memcpy(chainBlock.value.data(), block, 8);
        } else {
            encryptBlock(block);
        }
    }
}

void decryptBlocks(std::uint8_t* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* block = data + 8 * i;
        if (chainBlock.cbc) {
            std::uint8_t cipherText[8];
            std::memcpy(cipherText, block, 8);
            decryptBlock(block);
            xorBlock(block, chainBlock.value.data());
            std::memcpy(chainBlock.value.data(), cipherText, 8);
        } else {
            decryptBlock(block);
        }
    }
}

}  // namespace kavex
