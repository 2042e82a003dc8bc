// The program's single run, from the banner to the exit code.
#pragma once

namespace kavex {

[[noreturn]] void runKavex(int argc, char** argv);

// The usage text on standard output, then exit code 1.
[[noreturn]] void showUsage();

}  // namespace kavex
