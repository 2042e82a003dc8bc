// What the machine gives this process: the processor's instruction set and
// vector units, the processors, address space and stack it may use, and
// whose rights it runs with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavex::platform {

// The instruction tests of processor detection. Each leaves the stack pointer
// and the flags as it found them.
bool stackPushKeepsOldPointer();  // push of the stack pointer stores its old value (80286 and later)
bool shiftCountIsMasked();        // a shift by 32 leaves the value as it was (80186 and later)
bool alignmentFlagToggles();      // flag bit 18 can be changed (80486 and later)

// Vector units for the bulk engine.
bool hasAvx2();
bool hasAvx512();

// The processors this process may use: its affinity mask, lowered by a
// cgroup CPU limit where there is one. At least 1.
unsigned usableProcessors();
// The address space this process may still take (its RLIMIT_AS less what
// it holds), or UINT64_MAX without a limit; and the stack a thread started
// with the defaults takes.
std::uint64_t addressSpaceLeft();
std::uint64_t threadStackBytes();
// The CPU limit of the cgroups a process is in, in whole processors (0: no
// limit): the least of its cgroup's and those above it, in cgroup v2 and in
// v1's cpu controller. `root` holds the hierarchies (/sys/fs/cgroup);
// `own` is the text of /proc/self/cgroup.
unsigned cgroupProcessorLimit(const std::string& root, const std::string& own);

// The size of a memory page.
std::size_t pageSize();
bool runsAsRoot();

}  // namespace kavex::platform
