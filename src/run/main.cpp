#include "run/run.h"

int main(int argc, char** argv) { kavex::runKavex(argc, argv); }
