#include "cipher/context.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cipher/engines.h"
#include "platform/secret_memory.h"

namespace kavex {

namespace {
const Engine* const registry[] = {
    &engines::avx512, &engines::avx2,         &engines::bitslice64,   &engines::table,
    &engines::reference486, &engines::reference386, &engines::reference186,
};

// Whole passes of `engine`, then of its tail engines for what is left;
// `passes(e, in, out, n)` runs n whole passes of engine e from in into out.
template <class Passes>
void inPasses(const Engine* engine, const std::uint8_t* in, std::uint8_t* out, std::size_t count, Passes passes) {
    for (; engine != nullptr && count > 0; engine = engine->tail) {
        const std::size_t whole = count / engine->blocksPerPass;
        passes(*engine, in, out, whole);
        in += 8 * whole * engine->blocksPerPass;
        out += 8 * whole * engine->blocksPerPass;
        count -= whole * engine->blocksPerPass;
    }
}
}  // namespace

std::span<const Engine* const> engineRegistry() { return registry; }

bool engineProvesItself(const Engine& engine) {
    if (&engine == &engines::reference186) return true;  // the reference itself
    const bool bulk = engine.roundStep == nullptr && &engine != &engines::table;
    // Two whole passes, then one block short of a third: each tail engine
    // (whose pass divides the one before) takes whole passes of its own
    // from that and leaves one short of its pass to the next, down to the
    // table engine's single blocks. A few blocks for the table engine and
    // the other reference forms.
    const std::size_t count = bulk ? 3 * engine.blocksPerPass - 1 : 17;
    // CBC encryption, block after block, over a few blocks (below).
    const std::size_t serial = 4;
    const KeyBlock key{0x4B, 0x41, 0x56, 0x45, 0x58, 0x54, 0x53, 0x54};
    const CipherContext tried(key, engine);
    std::vector<std::uint8_t> data(8 * std::max(count, serial));
    std::uint64_t x = 0x0123456789ABCDEFull;
    for (std::size_t i = 0; i < data.size(); i += 8) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        std::memcpy(data.data() + i, &x, 8);
    }
    const auto agrees = [&](const CipherContext& expected, std::size_t blocks, Direction direction, bool cbc) {
        std::vector<std::uint8_t> want(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(8 * blocks));
        std::vector<std::uint8_t> got = want;
        ChainBlock wantChain{Block{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, cbc};
        ChainBlock gotChain = wantChain;
        expected.transform(direction, want.data(), blocks, wantChain);
        tried.transform(direction, got.data(), blocks, gotChain);
        return want == got && wantChain.value == gotChain.value;
    };
    // The bulk engines are held to the table engine, and it and the other
    // reference forms to the 186 form.
    const CipherContext reference(key, bulk ? engines::table : engines::reference186);
    if (!agrees(reference, count, Direction::encryption, false) ||
        !agrees(reference, count, Direction::decryption, false) || !agrees(reference, count, Direction::decryption, true))
        return false;
    // CBC encryption goes block after block through the serial form at the
    // end of the tails, code of its own that the bulk modes do not reach:
    // held to the 186 form over a few blocks.
    const CipherContext slowest(key, engines::reference186);
    return agrees(slowest, serial, Direction::encryption, true);
}

const Engine& provenEngine(std::span<const Engine* const> candidates, std::vector<const Engine*>* failed) {
    for (const Engine* engine : candidates) {
        if (!engine->available()) continue;
        if (engineProvesItself(*engine)) return *engine;
        if (failed != nullptr) failed->push_back(engine);
    }
    return engines::reference186;
}

const Engine& fastestEngine(std::vector<const Engine*>* failed) { return provenEngine(registry, failed); }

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

CipherContext::CipherContext(const KeyBlock& key, const Engine& engine)
    : keys_(static_cast<CipherKeys*>(platform::allocateSecret(sizeof(CipherKeys)))), engine_(&engine) {
    if (keys_ == nullptr) throw std::bad_alloc();
    new (keys_) CipherKeys{};
    KeySchedule schedule;
    buildKeySchedule(key, schedule);
    keys_->subkeys = schedule.subkeys;
    platform::wipe(&schedule, sizeof schedule);
    engines::deriveKeys(*keys_);
}

CipherContext::~CipherContext() { platform::releaseSecret(keys_, sizeof(CipherKeys)); }

void CipherContext::encrypt(std::uint8_t* data, std::size_t count, ChainBlock& chain) const {
    if (!chain.cbc) return transform(Direction::encryption, data, data, count, chain);
    // CBC encryption is serial: every block waits for the one before.
    const Engine* serial = engine_;
    while (serial->cbcEncrypt == nullptr) serial = serial->tail;
    serial->cbcEncrypt(*keys_, data, count, chain.value.data());
}

void CipherContext::decrypt(std::uint8_t* data, std::size_t count, ChainBlock& chain) const {
    transform(Direction::decryption, data, data, count, chain);
}

void CipherContext::transform(Direction direction, const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                              ChainBlock& chain) const {
    if (direction == Direction::encryption && chain.cbc) {
        if (in != out) std::memcpy(out, in, 8 * count);
        return encrypt(out, count, chain);
    }
    inPasses(engine_, in, out, count, [&](const Engine& e, const std::uint8_t* from, std::uint8_t* to, std::size_t n) {
        if (chain.cbc)
            e.cbcDecrypt(*keys_, from, to, n, chain.value.data());
        else
            e.ecb(*keys_, direction, from, to, n);
    });
}

}  // namespace kavex
