// The program's single run, from the banner to the exit code. The only
// place that turns a stop into its message and an exit code.
#pragma once

namespace kavex {

// Returns the exit code; main ends the process with it.
int runKavex(int argc, char** argv);

}  // namespace kavex
