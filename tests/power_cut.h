// Storage that tells what was written from what was made durable, and a
// power cut that keeps only the durable part. A process that ends with
// _exit keeps the page cache, so a flush left out is invisible to it; a run
// on these storage calls and sector services is not.
//
// Armed on a folder, it takes the folder's tree and every file in it as
// durable. From then on a flush of a file makes its contents durable, a
// flush of a folder the names in it; a cut puts the tree back to what was
// made durable and ends the process with exit code 99. Pages written since
// their last flush may land in part: 512-byte pieces of each 4096-byte page
// are taken new or old as `Landed` says. Names never land unflushed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/drive_target.h"
#include "platform/storage.h"

namespace kavex::testing {

enum class Landed {
    nothing,     // only what was flushed
    oddPieces,   // of each unflushed page, pieces 1, 3, 5, 7 are new
    evenPieces,  // pieces 0, 2, 4, 6 are new
};

namespace powerCut {

// Takes `root` as durable; `cutAt`: the operation (counted from 1: a write,
// flush, rename or link through the seam) before which the power goes; 0,
// only when cut() is called.
void arm(const std::string& root, Landed landed, std::uint64_t cutAt = 0);
bool armed();
// The operations counted since arm.
std::uint64_t operations();
// Puts the tree back to what a power cut leaves, and ends the process with
// `code`.
[[noreturn]] void cut(int code = 99);

// Calls through the seam: the files' and the drive's.
extern const platform::StorageOps storage;
extern const platform::SectorServices sectors;

}  // namespace powerCut
}  // namespace kavex::testing
