// A run of units (runs of whole blocks) through a reader, a pool of workers
// and an in-order writer, over a small bounded set of buffers, so that
// reading, transforming and writing overlap and the transform spreads over
// the processors. The file and drive runs are both built on it. A source
// read at positions can be fetched by several threads at once, ahead of the
// reader, which still takes the units in order.
//
// The writer is the calling thread. It writes unit after unit in order and,
// after each, honours an interrupt: the run then ends on a whole unit with
// every unit before it written. A stop in any stage ends the run too; no unit
// from the failed one on is written, and the stop comes out of runPipeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

#include "cipher/cipher.h"

namespace kavex {

struct Unit {
    std::uint8_t* data = nullptr;
    std::size_t capacity = 0;
    std::uint64_t index = 0;    // 0, 1, 2, ... in the order of the run
    unsigned worker = 0;        // the one transforming it, 0 .. workers - 1
    // Filled by the reader:
    std::size_t bytes = 0;      // a multiple of 8 (the reader pads)
    std::size_t given = 0;      // what the source gave, before the padding
    std::uint64_t first = 0;    // the reader's own: a byte offset or a first sector
    Block chainIn{};            // the cipher block before this unit
    bool last = false;          // nothing comes after this unit
    // An event descriptor given when the run is being stopped, or -1: a
    // read that waits for its source waits on it too (platform::readFull).
    int stopping = -1;
};

struct PipelineStages {
    // Fills the unit given (data, capacity and index set); false when there
    // is nothing more, and that unit is not used. Units come in order.
    std::function<bool(Unit&)> read;
    // Optional: the part of a read that may run for several units at once
    // and in any order (a source read at positions), ahead of `read`: it
    // fills the unit given (data, capacity and index set) and sets `bytes` to
    // what it got; `read` then takes each unit in order with that in it.
    std::function<void(Unit&)> fetch;
    std::function<void(Unit&)> transform;
    std::function<void(const Unit&)> write;
    // For tests: called where a worker files its transformed unit away for
    // the writer, whose memory may not be had.
    std::function<void(const Unit&)> filing;
    // For tests: starts the run's k-th thread on `body` (0: the reader, then
    // the fetchers, then the workers, as the shape has them), or throws
    // std::system_error where a process limit would refuse it; and a call
    // once the threads are settled, told whether the run goes on with them
    // or in the calling thread alone.
    std::function<std::thread(unsigned, std::function<void()>)> startThread;
    std::function<void(bool threaded)> threadsSettled;
};

struct PipelineShape {
    std::size_t unitBytes = 1 << 20;
    unsigned workers = 1;
    // Units must be transformed one after the other, in order (one chain).
    bool serialTransform = false;
    // false: read, transform and write in the calling thread, one unit at a
    // time (a single processor).
    bool threads = true;
    // Threads that fetch units at once, where the stages have a fetch; 0:
    // the reader fetches each unit itself.
    unsigned fetchers = 0;
};

// The shape for this machine: the workers follow the processors the process
// may use (or `processors`, where not 0), `maxWorkers` at most (0: no
// limit); buffers stay within `memoryBudget` bytes.
PipelineShape pipelineShapeFor(bool serialTransform, std::size_t unitMultiple,
                               std::size_t memoryBudget = std::size_t{8} << 20, unsigned maxWorkers = 0,
                               unsigned processors = 0);

// The shape for a run of about `bytes` (a source's size at open; it may
// still grow): no more workers than units, and a run of one unit in the
// calling thread with a buffer of its size, so that a small file starts no
// threads and takes no large buffers.
PipelineShape fittedShape(PipelineShape shape, std::uint64_t bytes, std::size_t unitMultiple);

void runPipeline(const PipelineShape& shape, const PipelineStages& stages);

}  // namespace kavex
