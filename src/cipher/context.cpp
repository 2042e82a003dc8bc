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

// Whole passes of `engine`, then of its tail engines for what is left;
// `passes(e, data, n)` runs n whole passes of engine e at data.
template <class Passes>
void inPasses(const Engine* engine, std::uint8_t* data, std::size_t count, Passes passes) {
    for (; engine != nullptr && count > 0; engine = engine->tail) {
        const std::size_t whole = count / engine->blocksPerPass;
        passes(*engine, data, whole);
        data += 8 * whole * engine->blocksPerPass;
        count -= whole * engine->blocksPerPass;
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
    if (!chain.cbc)
        return inPasses(engine_, data, count, [&](const Engine& e, std::uint8_t* at, std::size_t n) {
            e.ecb(keys_, Direction::encryption, at, n);
        });
    // CBC encryption is serial: every block waits for the one before.
    const Engine* serial = engine_;
    while (serial->cbcEncrypt == nullptr) serial = serial->tail;
    serial->cbcEncrypt(keys_, data, count, chain.value.data());
}

void CipherContext::decrypt(std::uint8_t* data, std::size_t count, ChainBlock& chain) const {
    inPasses(engine_, data, count, [&](const Engine& e, std::uint8_t* at, std::size_t n) {
        if (chain.cbc)
            e.cbcDecrypt(keys_, at, n, chain.value.data());
        else
            e.ecb(keys_, Direction::decryption, at, n);
    });
}

}  // namespace kavex
