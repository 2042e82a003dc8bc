/*
 * Passes the arguments to runKavex and returns its exit code.
 */
#include "run/run.h"

int main(int argc, char** argv) { return kavex::runKavex(argc, argv); }
