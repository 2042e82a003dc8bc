// What tests may put into a file or drive run: a hook after each unit is
// written (with the units written so far), to raise a signal or fail at a
// chosen unit instead of counting on the run being slow; a hook after each
// unit a file run reads (to change the source under the run); the way a
// file destination is written; and what tells a test the way a file run
// took, so that no test guesses it from the machine it runs on.
#pragma once

#include <cstdint>
#include <functional>

#include "pipeline/pipeline.h"

namespace kavex::platform {
struct StorageOps;
}

namespace kavex {

// The way a file run took, settled before its first unit.
struct RunPath {
    PipelineShape planned;  // before it was fitted to the source: a run of many units takes it
    PipelineShape shape;    // as the run takes it, fitted to its source
    bool windows = false;   // the workers write the destination's windows, not the writer thread
};

struct RunSeams {
    std::function<void(std::uint64_t unitsWritten)> afterUnit;
    std::function<void(std::uint64_t unitsRead)> afterRead;
    // Once a file destination stands under its name (a console that fails
    // from then on).
    std::function<void()> committed;
    // false: a file destination is written with write(), as where the file
    // system has no shared writable mappings.
    bool fileWindows = true;
    // Windows on any file system that takes them, not only where they pay
    // (a file system held in memory).
    bool windowsOnAnyFileSystem = false;
    // The fewest workers that write into windows, and the size of each
    // worker's windows (a multiple of the page size); 0: the file run's own.
    unsigned windowWorkers = 0;
    std::uint64_t windowBytes = 0;
    // Every window's pages refused, as a full or failing file system refuses
    // them, so each unit takes a positioned write; that write fails with this
    // errno (0: it is made).
    bool windowPagesRefused = false;
    int positionedWriteError = 0;
    // The way of a file system without unnamed files or modes (a FUSE FAT):
    // the temporary is named and everyone may write it.
    bool temporaryWithoutModes = false;
    // The most an encryption from a pipe to a stream holds in its temporary
    // before the input ends: an endless source stops there instead of
    // filling the temporary's file system.
    std::uint64_t streamHoldBytes = std::uint64_t{64} << 30;
    // The calls that make a file destination durable (nullptr: the system's).
    const platform::StorageOps* storage = nullptr;
    // The processors a file run's shape is made for (0: those the process
    // may use), so that a threaded run with windows is tested on one
    // processor too.
    unsigned processors = 0;
    // Told the way a file run took, before its first unit.
    std::function<void(const RunPath&)> tookPath;
};

}  // namespace kavex
