// Keys tested per second by every key-search engine, on one processor and
// on all, beside the block engine of the same width in blocks per second
// (same run), and what that makes of spaces of 28, 35 and 42 bits (8, 10
// and 12 characters).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "cipher/context.h"
#include "platform/machine.h"
#include "search/key_search.h"

namespace kavex {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// One full known block, that almost every key fails at once.
const search::KnownBlock known[] = {{0x0123456789ABCDEFull, 0xFEDCBA9876543210ull, ~std::uint64_t{0}}};

double keysPerSecondOneCore(const search::SearchEngine& engine) {
    std::vector<search::KeyWord> keys(engine.keysPerPass);
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = 0x0123456789ABCDEFull * (i + 1);
    std::vector<std::uint64_t> alive(engine.keysPerPass / 64);
    std::size_t passes = 0;
    const auto start = Clock::now();
    do {
        for (int i = 0; i < 256; ++i, ++passes)
            engine.test(keys.data(), 0, std::span<const search::KnownBlock>(known, 1), alive.data());
    } while (seconds(start) < 1.0);
    return static_cast<double>(passes * engine.keysPerPass) / seconds(start);
}

// A whole search of a space that does not hold the key, long enough at
// `expected` keys a second that starting the threads and the last chunks
// do not count: three seconds at least.
double keysPerSecondAllCores(const search::SearchEngine& engine, unsigned threads, double expected) {
    // A container under a key of 16 characters, searched among the keys of
    // one length from 10 to 15, with its first 16 bytes known.
    std::vector<std::uint8_t> body(4096);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>('a' + i % 23);
    const std::vector<std::uint8_t> head(body.begin(), body.begin() + 16);
    KeyBlock key{0x21, 0x43, 0x65, 0x87, 0x19, 0x32, 0x54, 0x76};
    const CipherContext cipher(key, fastestEngine());
    ChainBlock chain;
    cipher.encrypt(body.data(), body.size() / 8, chain);
    const auto evidence = search::Evidence::make(body, body.size(), {}, search::KnownPlain::startingWith(head));
    unsigned length = 10;
    while (length < 15 && static_cast<double>(search::KeySpace::lengths(length, length).count()) < 3 * expected) ++length;
    const search::KeySpace space = search::KeySpace::lengths(length, length);
    search::SearchRun run;
    run.space = &space;
    run.evidence = &*evidence;
    run.engine = &engine;
    run.threads = threads;
    const auto start = Clock::now();
    const search::SearchOutcome outcome = search::searchKeys(run);
    return static_cast<double>(outcome.tested) / seconds(start);
}

double blocksPerSecondOneCore(const Engine& engine) {
    std::vector<std::uint8_t> buffer(64000);
    const CipherContext cipher(KeyBlock{0x10, 0x32, 0x54, 0x76, 0x98, 0x21, 0x43, 0x65}, engine);
    ChainBlock chain;
    std::size_t blocks = 0;
    const auto start = Clock::now();
    do {
        for (int i = 0; i < 64; ++i, blocks += buffer.size() / 8) cipher.decrypt(buffer.data(), buffer.size() / 8, chain);
    } while (seconds(start) < 1.0);
    return static_cast<double>(blocks) / seconds(start);
}

std::string duration(double s) {
    char text[48];
    if (s < 120) std::snprintf(text, sizeof text, "%.2f s", s);
    else if (s < 7200) std::snprintf(text, sizeof text, "%.1f min", s / 60);
    else if (s < 172800) std::snprintf(text, sizeof text, "%.1f h", s / 3600);
    else std::snprintf(text, sizeof text, "%.1f days", s / 86400);
    return text;
}

}  // namespace
}  // namespace kavex

int main() {
    using namespace kavex;
    const unsigned threads = platform::usableProcessors();
    std::printf("%-11s %16s %16s %22s %10s %10s %10s\n", "engine", "keys/s 1 core", "blocks/s 1 core",
                "keys/s all cores", "28 bits", "35 bits", "42 bits");
    for (const search::SearchEngine* engine : search::searchEngines()) {
        const Engine* blocks = engineNamed(engine->name);
        if (!engine->available() || blocks == nullptr) continue;
        const double one = keysPerSecondOneCore(*engine);
        const double block = blocksPerSecondOneCore(*blocks);
        const double all = keysPerSecondAllCores(*engine, threads, one * threads);
        char cores[32];
        std::snprintf(cores, sizeof cores, "%.3g (%u)", all, threads);
        std::printf("%-11s %16.3g %16.3g %22s %10s %10s %10s\n", engine->name, one, block, cores,
                    duration(std::ldexp(1.0, 28) / all).c_str(), duration(std::ldexp(1.0, 35) / all).c_str(),
                    duration(std::ldexp(1.0, 42) / all).c_str());
    }
}
