/*
 * Transforms runs of blocks in place with the engine chosen in bulkEngine, taking the mode and the
 * chain from chainBlock. The reference choice works block by block; the others use a cached set of
 * derived keys. Except in CBC encryption, which is serial, a run goes to the chosen bitsliced
 * engine first and what is left to narrower ones, each carrying the chain on to the next. Keys,
 * chain and pass buffer are process-wide, so only one run may be under way at a time.
 */
#include "cipher/bulk.h"

#include <cstring>

#include "cipher/engines.h"
#include "platform/platform.h"

namespace kavex {

BulkEngine bulkEngine = BulkEngine::reference;

namespace {

engines::EngineKeys keys;
unsigned keysGeneration = ~0u;

// Derives again only when the generation number differs, so a change to subkeyTable goes unnoticed
// here unless schedule::generation changes with it.
const engines::EngineKeys& currentKeys() {
    if (keysGeneration != schedule::generation) {
        engines::deriveKeys(subkeyTable, keys);
        keysGeneration = schedule::generation;
    }
    return keys;
}

// Null means the choice has no bitsliced engine, as for reference and table.
const engines::BitsliceEngine* bitsliced(BulkEngine engine) {
    switch (engine) {
        case BulkEngine::bitslice64: return &engines::bitslice64;
        case BulkEngine::avx2: return &engines::bitsliceAvx2;
        case BulkEngine::avx512: return &engines::bitsliceAvx512;
        default: return nullptr;
    }
}

void referenceEncrypt(std::uint8_t* data, std::size_t count) {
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

void referenceDecrypt(std::uint8_t* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* block = data + 8 * i;
        if (chainBlock.cbc) {
            std::uint8_t cipherText[8];
            // Decryption overwrites the block, and its cipher text is the chain value for the next
            // one.
            std::memcpy(cipherText, block, 8);
            decryptBlock(block);
            xorBlock(block, chainBlock.value.data());
            std::memcpy(chainBlock.value.data(), cipherText, 8);
        } else {
            decryptBlock(block);
        }
    }
}

// Each block of `data` XOR the block before it in `previous`, word-wide.
void xorShifted(std::uint8_t* data, const std::uint8_t* previous, std::size_t count) {
    // The caller passes `data` one block ahead of `previous`, so equal indexes pair a block with
    // its predecessor.
    for (std::size_t i = 0; i < count; ++i)
        platform::store64(data + 8 * i, platform::load64(data + 8 * i) ^ platform::load64(previous + 8 * i));
}

// As many whole passes of `engine` as `count` holds; returns the blocks done.
// CBC decryption keeps each pass's cipher text to chain with.
std::size_t passes(const engines::BitsliceEngine& engine, Direction direction, std::uint8_t* data, std::size_t count) {
    const engines::EngineKeys& k = currentKeys();
    // Rounds down: with a batch of 64, 200 blocks give 3 passes and 192 blocks done, and 63 give
    // none.
    const std::size_t whole = count / engine.batch;
    if (!chainBlock.cbc) {
        engine.ecb(k, direction, data, whole);
        return whole * engine.batch;
    }
    // Holds the cipher text of one pass, so a batch may be at most 512 blocks.
    alignas(64) static std::uint8_t cipherText[8 * 512];
    for (std::size_t p = 0; p < whole; ++p) {
        std::uint8_t* pass = data + 8 * engine.batch * p;
        std::memcpy(cipherText, pass, 8 * engine.batch);
        // Only decryption may come here in CBC mode; encryptBlocks sends CBC encryption elsewhere.
        engine.ecb(k, direction, pass, 1);
        xorBlock(pass, chainBlock.value.data());
        xorShifted(pass + 8, cipherText, engine.batch - 1);
        // The last cipher block chains into the next pass, or into the next engine's first block.
        std::memcpy(chainBlock.value.data(), cipherText + 8 * (engine.batch - 1), 8);
    }
    return whole * engine.batch;
}

// Whole passes of the chosen bitsliced engine, then of the 64-block one for
// what is left, then the table engine for the last blocks.
void parallel(const engines::BitsliceEngine* engine, Direction direction, std::uint8_t* data, std::size_t count) {
    // With a batch of 512, 1000 blocks split into 512, then 7 passes of 64 (448), then 40 for the
    // table engine.
    std::size_t done = 0;
    if (engine != nullptr) done += passes(*engine, direction, data, count);
    if (engine != nullptr && engine != &engines::bitslice64)
        done += passes(engines::bitslice64, direction, data + 8 * done, count - done);
    if (done == count) return;
    if (!chainBlock.cbc)
        engines::tableEcb(currentKeys(), direction, data + 8 * done, count - done);
    else
        engines::tableCbcDecrypt(currentKeys(), data + 8 * done, count - done, chainBlock.value.data());
}

}  // namespace

bool bulkEngineAvailable(BulkEngine engine) {
    const engines::BitsliceEngine* b = bitsliced(engine);
    // Reference and table have no processor check, so null counts as available.
    return b == nullptr || b->available();
}

BulkEngine fastestBulkEngine() {
    if (bulkEngineAvailable(BulkEngine::avx512)) return BulkEngine::avx512;
    if (bulkEngineAvailable(BulkEngine::avx2)) return BulkEngine::avx2;
    return BulkEngine::bitslice64;
}

const char* bulkEngineName(BulkEngine engine) {
    switch (engine) {
        // These two are named here because the default case dereferences what bitsliced returns.
        case BulkEngine::reference: return "reference";
        case BulkEngine::table: return "table";
        default: return bitsliced(engine)->name;
    }
}

void encryptBlocks(std::uint8_t* data, std::size_t count) {
    // Tested before the mode, since the reference form does its own chaining and needs no derived
    // keys.
    if (bulkEngine == BulkEngine::reference) return referenceEncrypt(data, count);
    // CBC encryption is serial: every block waits for the one before.
    if (chainBlock.cbc) return engines::tableCbcEncrypt(currentKeys(), data, count, chainBlock.value.data());
    parallel(bitsliced(bulkEngine), Direction::encryption, data, count);
}

void decryptBlocks(std::uint8_t* data, std::size_t count) {
    if (bulkEngine == BulkEngine::reference) return referenceDecrypt(data, count);
    // CBC can run in parallel here because each chain value is cipher text already at hand.
    parallel(bitsliced(bulkEngine), Direction::decryption, data, count);
}

}  // namespace kavex
