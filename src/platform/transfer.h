// The one loop behind every whole transfer: retry on EINTR, go on after a
// short transfer, until all bytes have moved. For the platform files only.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/signals.h"

namespace kavex::platform {

// `step(p, n, done)` moves up to n bytes at p, done bytes into the transfer,
// and returns what the system call returned. Returns 0, the errno of a
// failure, or `atEnd` when a step moves nothing. `interruptible`: a call
// that an interrupt broke off returns EINTR once an interrupt is requested,
// instead of being made again.
template <class Step>
int transferAll(std::uint8_t* p, std::size_t size, int atEnd, Step step, bool interruptible = false) {
    std::size_t done = 0;
    while (done < size) {
        const auto n = step(p + done, size - done, done);
        if (n < 0) {
            if (errno == EINTR && !(interruptible && interruptRequested())) continue;
            return errno;
        }
        if (n == 0) return atEnd;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace kavex::platform
