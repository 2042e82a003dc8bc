#include "cipher/context.h"

#include <algorithm>
#include <cstring>

#include "cipher/engines.h"
#include "platform/platform.h"

namespace kavex {

namespace {
const Engine* const registry[] = {
    &engines::avx512, &engines::avx2,         &engines::bitslice64,   &engines::table,
    &engines::reference486, &engines::reference386, &engines::reference186,
};

// Whole passes of `engine`, then of its tail engines for what is left.
void runEcb(const Engine* engine, const CipherKeys& keys, Direction direction, std::uint8_t* data,
            std::size_t count) {
    for (; engine != nullptr && count > 0; engine = engine->tail) {
        const std::size_t passes = count / engine->blocksPerPass;
        engine->ecb(keys, direction, data, passes);
        data += 8 * passes * engine->blocksPerPass;
        count -= passes * engine->blocksPerPass;
    }
}

void runCbcDecrypt(const Engine* engine, const CipherKeys& keys, std::uint8_t* data, std::size_t count,
                   std::uint8_t* chain) {
    for (; engine != nullptr && count > 0; engine = engine->tail) {
        const std::size_t passes = count / engine->blocksPerPass;
        engine->cbcDecrypt(keys, data, passes, chain);
        data += 8 * passes * engine->blocksPerPass;
        count -= passes * engine->blocksPerPass;
    }
}
}  // namespace

std::span<const Engine* const> engineRegistry() { return registry; }

const Engine& fastestEngine() {
    for (const Engine* engine : registry)
        if (engine->available()) return *engine;
    return engines::reference186;
}

const Engine& referenceEngine(ProcessorClass processorClass) {
    const RoundStep step = selectRoundStep(processorClass);
    for (const Engine* engine : registry)
        if (engine->roundStep == step) return *engine;
    return engines::reference186;
}

const Engine* engineNamed(std::string_view name) {
    const auto found = std::find_if(std::begin(registry), std::end(registry),
                                    [&](const Engine* engine) { return name == engine->name; });
    return found == std::end(registry) ? nullptr : *found;
}

CipherContext::CipherContext(const KeyBlock& key, const Engine& engine) : engine_(&engine) {
    KeySchedule schedule;
    buildKeySchedule(key, schedule);
    keys_.subkeys = schedule.subkeys;
    platform::wipe(&schedule, sizeof schedule);
    engines::deriveKeys(keys_);
}

CipherContext::~CipherContext() { platform::wipe(&keys_, sizeof keys_); }

void CipherContext::encrypt(std::uint8_t* data, std::size_t count, ChainBlock& chain) const {
    if (!chain.cbc) return runEcb(engine_, keys_, Direction::encryption, data, count);
    // CBC encryption is serial: every block waits for the one before.
    const Engine* serial = engine_;
    while (serial->cbcEncrypt == nullptr) serial = serial->tail;
    serial->cbcEncrypt(keys_, data, count, chain.value.data());
}

void CipherContext::decrypt(std::uint8_t* data, std::size_t count, ChainBlock& chain) const {
    if (!chain.cbc) return runEcb(engine_, keys_, Direction::decryption, data, count);
    runCbcDecrypt(engine_, keys_, data, count, chain.value.data());
}

}  // namespace kavex
