// The two file drivers: a plain file into a container and back, through the
// pipeline, with the progress line. The destination appears only when it is
// complete; a failure throws the runtime stop and leaves nothing behind.
#pragma once

#include <string>
#include <string_view>

#include "cipher/context.h"
#include "pipeline/pipeline.h"
#include "pipeline/seams.h"

namespace kavex {

enum class FileEnding {
    completed,
    notAContainer,  // the message is written, the destination not created
    kept,           // the restored data looked wrong: the file it would replace stands, nothing was written
};

// The exit code of a run that kept the file its restored data would have
// replaced.
constexpr int keptFileExitCode = 250;

// The chain starts as `chain` gives it (mode and start value). A source of
// "-" is standard input; with `destinationStream` set, the destination is
// that descriptor (the program's standard output), written as the run goes,
// and `destination` only names it.
FileEnding encryptFile(const CipherContext& cipher, ChainBlock chain, const std::string& source,
                       const std::string& destination, const RunSeams& seams = {}, int destinationStream = -1);
// Restored data that looks wrong replaces a file only with `replaceAnyway`
// or where a terminal's answer says so.
FileEnding decryptFile(const CipherContext& cipher, ChainBlock chain, const std::string& source,
                       const std::string& destination, const RunSeams& seams = {}, int destinationStream = -1,
                       bool replaceAnyway = false);

}  // namespace kavex
