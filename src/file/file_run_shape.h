// The shape of a file run: what its units are a multiple of, its pipeline
// before it is fitted to the source, and whether its workers write the
// destination through windows of their own, with the values measured for
// them. The seams of a test may set others (RunSeams).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/context.h"
#include "pipeline/pipeline.h"
#include "pipeline/seams.h"

namespace kavex {

// What every unit of a file run is a multiple of, in bytes (8192 blocks):
// the shape that tells whether windows pay, the shape a run takes and its
// fit to the source must agree on it.
constexpr std::size_t fileUnitMultiple = 65536;

// The size of each worker's windows (a multiple of the page size); small
// ones put units across their boundaries. Each map and unmap stalls the
// other workers' page faults: on tmpfs, 256 MB took 3-4 ms less with
// 128 MiB than with 64 MiB.
constexpr std::uint64_t windowBytesEach = std::uint64_t{128} << 20;

// The pipeline of a file run with this cipher before it is fitted to the
// source's size: one chain for a CBC encryption (`serial`); `windowed`, the
// workers write into the destination's pages.
PipelineShape fileRunShape(const CipherContext& cipher, bool serial, bool windowed, const RunSeams& seams);

// Whether the workers of a run write into the destination's windows.
bool windowsPay(bool serialTransform, const RunSeams& seams);

}  // namespace kavex
