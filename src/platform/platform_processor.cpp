#include "platform/machine.h"

namespace kavex::platform {

#if defined(__x86_64__)

// The pushes below go 128 bytes under the stack pointer first, so that they
// never touch the red zone in which the compiler may keep this frame's data.

bool stackPushKeepsOldPointer() {
    std::uint64_t before = 0;
    std::uint64_t pushed = 0;
    asm volatile(
        "sub $128, %%rsp\n\t"
        "mov %%rsp, %0\n\t"
        "push %%rsp\n\t"
        "pop %1\n\t"
        "add $128, %%rsp"
        : "=&r"(before), "=&r"(pushed)
        :
        : "memory", "cc");
    return pushed == before;
}

bool shiftCountIsMasked() {
    // A 32-bit shift masks its count to five bits, as the 80186 first did.
    std::uint32_t value = 1;
    asm volatile("shll %%cl, %0" : "+r"(value) : "c"(32) : "cc");
    return value != 0;
}

bool alignmentFlagToggles() {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    asm volatile(
        "sub $128, %%rsp\n\t"
        "pushfq\n\t"
        "pop %0\n\t"
        "mov %0, %1\n\t"
        "xor $0x40000, %1\n\t"
        "push %1\n\t"
        "popfq\n\t"
        "pushfq\n\t"
        "pop %1\n\t"
        "push %0\n\t"
        "popfq\n\t"
        "add $128, %%rsp"
        : "=&r"(first), "=&r"(second)
        :
        : "memory", "cc");
    return ((first ^ second) & 0x40000) != 0;
}

bool hasAvx2() { return __builtin_cpu_supports("avx2"); }
bool hasAvx512() { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"); }

#else

// Elsewhere the instruction tests mean nothing; report the newest class.
bool stackPushKeepsOldPointer() { return true; }
bool shiftCountIsMasked() { return true; }
bool alignmentFlagToggles() { return true; }
bool hasAvx2() { return false; }
bool hasAvx512() { return false; }

#endif

}  // namespace kavex::platform
