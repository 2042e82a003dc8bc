// What tests may put into a file or drive run: a hook after each unit is
// written (with the units written so far), to raise a signal or fail at a
// chosen unit instead of counting on the run being slow.
#pragma once

#include <cstdint>
#include <functional>

namespace kavex {

struct RunSeams {
    std::function<void(std::uint64_t unitsWritten)> afterUnit;
};

}  // namespace kavex
