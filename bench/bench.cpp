// MB/s of every engine, direction and mode on one 64000-byte work buffer.
// bench/compare sets these beside openssl measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "cipher/bulk.h"
#include "cipher/cipher.h"
#include "run/work_buffer.h"

namespace kavex {
namespace {

void transformBuffer(benchmark::State& state, BulkEngine engine, RoundStep form, Direction direction, bool cbc) {
    if (!bulkEngineAvailable(engine)) {
        state.SkipWithError("engine not available on this processor");
        return;
    }
    std::uint8_t* buffer = takeWorkBuffer();
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i < workBufferSize; ++i) buffer[i] = static_cast<std::uint8_t>(rng());
    keyBlock = {0x10, 0x32, 0x54, 0x76, 0x98, 0x21, 0x43, 0x65};
    buildKeySchedule();
    bulkEngine = engine;
    roundStep = form;
    chainBlock = {};
    chainBlock.cbc = cbc;
    for (auto _ : state) {
        transformBlocks(direction, buffer, workBufferSize / 8);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(workBufferSize));
    releaseWorkBuffer(buffer);
    bulkEngine = BulkEngine::reference;
    roundStep = roundStep186;
}

void registerAll() {
    struct Form {
        const char* name;
        BulkEngine engine;
        RoundStep step;
    };
    const Form forms[] = {
        {"reference186", BulkEngine::reference, roundStep186}, {"reference386", BulkEngine::reference, roundStep386},
        {"reference486", BulkEngine::reference, roundStep486}, {"table", BulkEngine::table, roundStep186},
        {"bitslice64", BulkEngine::bitslice64, roundStep186},  {"avx2", BulkEngine::avx2, roundStep186},
        {"avx512", BulkEngine::avx512, roundStep186},
    };
    for (const Form& f : forms)
        for (const bool cbc : {false, true})
            for (const Direction d : {Direction::encryption, Direction::decryption}) {
                const std::string name = std::string(f.name) + (cbc ? "/cbc" : "/ecb") +
                                         (d == Direction::encryption ? "/encrypt" : "/decrypt");
                benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) {
                    transformBuffer(s, f.engine, f.step, d, cbc);
                });
            }
}

}  // namespace
}  // namespace kavex

int main(int argc, char** argv) {
    kavex::registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
