// Seeded randomness for tests: the seed is printed, and KAVEX_TEST_SEED
// replays it, so a failure report carries its own reproduction.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace kavex::testing {

inline std::uint64_t testSeed() {
    static const std::uint64_t seed = [] {
        if (const char* fixed = std::getenv("KAVEX_TEST_SEED")) return static_cast<std::uint64_t>(std::strtoull(fixed, nullptr, 0));
        return (static_cast<std::uint64_t>(std::random_device{}()) << 32) | static_cast<std::uint64_t>(std::random_device{}());
    }();
    return seed;
}

// A generator for one test; the seed is mixed with the test's own salt so
// tests do not share streams.
inline std::mt19937_64 seededGenerator(std::uint64_t salt) {
    std::printf("random seed: KAVEX_TEST_SEED=%llu\n", static_cast<unsigned long long>(testSeed()));
    return std::mt19937_64(testSeed() ^ (salt * 0x9E3779B97F4A7C15ull));
}

}  // namespace kavex::testing
