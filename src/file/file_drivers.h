// The two file drivers: a plain file into a container and back, in chunks of
// the work buffer, with the progress line. A failure throws the runtime
// stop; the ordinary ends come back as the result.
#pragma once

#include <string>
#include <string_view>

#include "cipher/context.h"
#include "file/seams.h"

namespace kavex {

// A name bound to a file; the drivers open it, the caller closes it.
struct BoundFile {
    std::string name;
    std::string_view role;  // "source" or "destination", for stop messages
    int fd = -1;
    BoundFile(std::string n, std::string_view r) : name(std::move(n)), role(r) {}
    ~BoundFile();
    BoundFile(const BoundFile&) = delete;
    BoundFile& operator=(const BoundFile&) = delete;
};

enum class FileEnding {
    completed,
    notAContainer,  // the message is written, the destination not created
};

// The chain starts as `chain` gives it (mode and start value).
FileEnding encryptFile(const CipherContext& cipher, ChainBlock chain, BoundFile& source, BoundFile& destination,
                       const RunSeams& seams = {});
FileEnding decryptFile(const CipherContext& cipher, ChainBlock chain, BoundFile& source, BoundFile& destination,
                       const RunSeams& seams = {});
// A checked close: a failure is a runtime stop.
void closeBoundFile(BoundFile& file);

}  // namespace kavex
