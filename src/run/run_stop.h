// The one way the program ends: every failed file, console or device
// operation goes through runtimeStop, every other end through endRun.
#pragma once

#include <string_view>

namespace kavex {

// Writes "Runtime error NNN at LOCATION." and a line end to standard output and
// exits with `number` as the exit code. Nothing written before is rolled back.
[[noreturn]] void runtimeStop(int number, std::string_view location);

// Hands out pending standard output and ends the program with `exitCode`.
[[noreturn]] void endRun(int exitCode);

}  // namespace kavex
