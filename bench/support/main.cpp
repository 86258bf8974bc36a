// The main of every benchmark program that brings no reporter of its own.
#include "figures.hpp"

int main(int argc, char** argv) { return bemlo_bench::run_benchmarks(argc, argv); }
