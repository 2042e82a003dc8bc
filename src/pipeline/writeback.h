// What a run has written, on its way to storage in steps of 8 MiB as the run
// goes, so that the flush at its end finds little left to write. File and
// drive runs alike write in order (up, or down for a drive), so what waits
// is one span.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

namespace kavex {

class WritebackSteps {
public:
    static constexpr std::uint64_t stepBytes = std::uint64_t{8} << 20;

    // `start(first, count)` starts the writeback of a span; `unitBytes` is
    // the size of what first and count count (1 for bytes, a sector's size).
    WritebackSteps(std::uint64_t unitBytes, std::function<void(std::uint64_t, std::uint64_t)> start)
        : step_(std::max<std::uint64_t>(1, stepBytes / unitBytes)), start_(std::move(start)) {}

    void written(std::uint64_t first, std::uint64_t count) {
        from_ = std::min(from_, first);
        to_ = std::max(to_, first + count);
        if (to_ - from_ < step_) return;
        start_(from_, to_ - from_);
        clear();
    }
    // What waits is left to a flush.
    void clear() {
        from_ = ~std::uint64_t{0};
        to_ = 0;
    }

private:
    std::uint64_t step_;
    std::function<void(std::uint64_t, std::uint64_t)> start_;
    std::uint64_t from_ = ~std::uint64_t{0};
    std::uint64_t to_ = 0;
};

}  // namespace kavex
