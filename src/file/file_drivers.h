// The two file drivers: a plain file into a container and back, in chunks of
// the work buffer, with the progress line.
#pragma once

#include <string>
#include <string_view>

namespace kavex {

// A name bound to a file; the drivers open it, run control closes it.
struct BoundFile {
    std::string name;
    std::string_view role;  // "source" or "destination", for stop messages
    int fd = -1;
};

void encryptFile(BoundFile& source, BoundFile& destination);
void decryptFile(BoundFile& source, BoundFile& destination);
void closeBoundFile(BoundFile& file);

}  // namespace kavex
