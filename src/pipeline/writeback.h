// What a run has written, on its way to storage in steps as the run goes,
// so that the flush at its end finds little left to write. File and drive
// runs alike write in order (up, or down for a drive), so what waits is one
// span.
//
// A step starts on a thread of its own: starting one hands the span's pages
// to the device, which in the writer's thread took a sixth of its time (a
// file run on ext4), and can wait for room in the device's queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace kavex {

class WritebackSteps {
public:
    // A file run's steps. A drive run's regions are made durable one by
    // one, and their last step waits in each flush: there, steps of 2 MiB
    // took 12-16% less time than steps of 8 MiB (a 1 GiB image on ext4),
    // and in a file run 8% more.
    static constexpr std::uint64_t fileStepBytes = std::uint64_t{8} << 20;
    static constexpr std::uint64_t regionStepBytes = std::uint64_t{2} << 20;

    // `start(first, count)` starts the writeback of a span; `unitBytes` is
    // the size of what first and count count (1 for bytes, a sector's size).
    // It runs on the steps' thread, which the first step starts.
    WritebackSteps(std::uint64_t unitBytes, std::uint64_t stepBytes,
                   std::function<void(std::uint64_t, std::uint64_t)> start);
    ~WritebackSteps() { finish(); }
    WritebackSteps(const WritebackSteps&) = delete;
    WritebackSteps& operator=(const WritebackSteps&) = delete;

    void written(std::uint64_t first, std::uint64_t count);
    // What waits is left to a flush.
    void clear();
    // Waits for the step in hand and ends the thread, before what `start`
    // uses goes; a step handed and not yet begun is left to the flush.
    void finish();

private:
    void hand(std::uint64_t first, std::uint64_t end);
    void startAll();
    bool startThread();  // whether the steps' thread could be started

    std::uint64_t step_;
    std::function<void(std::uint64_t, std::uint64_t)> start_;
    std::uint64_t from_ = ~std::uint64_t{0};
    std::uint64_t to_ = 0;
    // The steps handed to the thread and not yet begun, as one span.
    std::mutex mutex_;
    std::condition_variable handed_;
    std::uint64_t handedFrom_ = ~std::uint64_t{0};
    std::uint64_t handedTo_ = 0;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace kavex
