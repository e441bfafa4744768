/*
 * Hands the command line to the simulator tool's library and returns its status.
 */
#include "sim/simtool.h"

int main(int argc, char** argv) { return tavmin::sim::simtool::Main(argc, argv); }
