// MB/s of every engine, direction and mode on one buffer of 64000 bytes (the
// work buffer) and on one of 1 MiB (a pipeline unit), with the time-stamp
// counter's cycles per byte (the counter runs at the processor's nominal
// rate; a virtual machine here offers no core cycle counter), and the cost
// of each engine's check before first use. bench/compare sets these beside
// openssl measured in the same run.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cipher/context.h"

namespace kavex {
namespace {

void transformBuffer(benchmark::State& state, const Engine& engine, Direction direction, bool cbc,
                     std::size_t bytes) {
    if (!engine.available()) {
        state.SkipWithError("engine not available on this processor");
        return;
    }
    std::vector<std::uint8_t> buffer(bytes);
    std::mt19937_64 rng(1);
    for (auto& b : buffer) b = static_cast<std::uint8_t>(rng());
    const CipherContext cipher(KeyBlock{0x10, 0x32, 0x54, 0x76, 0x98, 0x21, 0x43, 0x65}, engine);
    ChainBlock chain;
    chain.cbc = cbc;
    const std::uint64_t begin = __rdtsc();
    for (auto _ : state) {
        cipher.transform(direction, buffer.data(), bytes / 8, chain);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    const auto total = static_cast<double>(state.iterations()) * static_cast<double>(bytes);
    state.counters["tsc_cycles_per_byte"] = static_cast<double>(__rdtsc() - begin) / total;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

// What an engine's check before first use costs.
void proveEngine(benchmark::State& state, const Engine& engine) {
    if (!engine.available()) {
        state.SkipWithError("engine not available on this processor");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(engineProvesItself(engine));
}

void registerAll() {
    for (const Engine* engine : engineRegistry())
        if (engine->roundStep == nullptr)
            benchmark::RegisterBenchmark((std::string("proof/") + engine->name).c_str(),
                                         [=](benchmark::State& s) { proveEngine(s, *engine); })
                ->Unit(benchmark::kMicrosecond);
    for (const Engine* engine : engineRegistry())
        for (const bool cbc : {false, true})
            for (const Direction d : {Direction::encryption, Direction::decryption})
                for (const std::size_t bytes : {std::size_t{64000}, std::size_t{1} << 20}) {
                    const std::string name = std::string(engine->name) + (cbc ? "/cbc" : "/ecb") +
                                             (d == Direction::encryption ? "/encrypt" : "/decrypt") + "/" +
                                             std::to_string(bytes);
                    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) {
                        transformBuffer(s, *engine, d, cbc, bytes);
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
