#include "file/file_run_shape.h"

namespace kavex {

namespace {
// The fewest workers that write into windows. With fewer, the writer
// thread's write() is faster: measured on tmpfs, 256 MB on two processors
// took 127-135 ms with write() and 185-205 through windows; on four they
// were level, from five on the windows won.
constexpr unsigned fewestWindowWorkers = 5;
}  // namespace

// The pages a worker holds in a window come on top of its buffer. Past about
// eight threads filling pages of one file, more only wait for its page cache
// (measured on tmpfs, 256 MB ECB encryption, min/median ms: 106/120 with 6
// workers, 108/115 with 8, 105/120 with 11, 115/132 with 14); a bitsliced
// engine's eight are far faster than those pages come, the table
// engine's are not.
PipelineShape fileRunShape(const CipherContext& cipher, bool serial, bool windowed, const RunSeams& seams) {
    const unsigned pageFillers = windowed && cipher.engine().blocksPerPass > 1 ? 8 : 0;
    return pipelineShapeFor(serial, fileUnitMultiple, windowed ? std::size_t{6} << 20 : std::size_t{8} << 20,
                            pageFillers, seams.processors);
}

// Windows pay where many workers fill pages at once (fewestWindowWorkers).
// Fewer workers (CBC encryption's one, or a few processors) leave the
// writing to the writer thread, beside them or in turn.
bool windowsPay(bool serialTransform, const RunSeams& seams) {
    const PipelineShape shape =
        pipelineShapeFor(serialTransform, fileUnitMultiple, std::size_t{8} << 20, 0, seams.processors);
    const unsigned fewest = seams.windowWorkers != 0 ? seams.windowWorkers : fewestWindowWorkers;
    return shape.threads && shape.workers > 1 && shape.workers >= fewest;
}

}  // namespace kavex
