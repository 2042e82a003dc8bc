// The program's single run, from the banner to the exit code. The only
// place that turns a stop into its message and an exit code.
#pragma once

#include <vector>

#include "cipher/context.h"

namespace kavex {

// Returns the exit code; main ends the process with it.
int runKavex(int argc, char** argv);

// One line on standard error for each engine that failed its check, naming
// the engine used instead.
void warnOfEngines(const std::vector<const Engine*>& failed, const Engine& used);

}  // namespace kavex
