// How a run ends before its time: a runtime stop, with its DOS error number
// and the location that names the operation and the file, or an interrupt.
// Any layer throws it; only the run catches it, writes the message and ends
// the process, so every lower layer works as a library.
#pragma once

#include <string>
#include <utility>

namespace kavex {

struct Stop {
    enum class Kind { runtimeError, interrupt };
    Kind kind = Kind::runtimeError;
    int number = 0;         // the runtime error number; 255 for an interrupt
    std::string location;   // what failed, for "Runtime error NNN at LOCATION."
    std::string note;       // a last line for the user (where a drive stands)

    static Stop error(int number, std::string location) {
        return {Kind::runtimeError, number, std::move(location), {}};
    }
    static Stop interrupt() { return {Kind::interrupt, 255, {}, {}}; }
};

}  // namespace kavex
