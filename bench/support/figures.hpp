#pragma once
// A benchmark refuses a figure it cannot have measured (fewer packets than scheduled, a wait that ended
// before its deadline, a reference that failed): the run is reported as an error with the reason in
// place of its figures, and the program exits non-zero naming it, so scripts/bench shows it.

#include <benchmark/benchmark.h>

namespace bemlo_bench {

// `measured`, or else false after refusing the running benchmark's figures with `why` (the first reason
// given wins). Inside the timed loop, `break` right after a refusal: the loop does not end by itself.
inline bool require(benchmark::State& state, bool measured, const char* why) {
    if (!measured) [[unlikely]]
        state.SkipWithError(why);
    return measured;
}

// Runs the benchmarks the command line selects and reports them through `display` (null: the reporter
// --benchmark_format names). Besides what the benchmarks refused themselves, refuses every run that set
// items or bytes processed to none, and every run with a counter that is not a finite number (a ratio
// over a zero reference). Returns main's exit status: 0; `refused_status` when a run was refused, each one named on
// stderr with its reason; 2 for arguments it does not know.
// Its own status, so that a refusal is told apart from a program or namespace that failed with 1.
inline constexpr int refused_status = 3;

[[nodiscard]] int run_benchmarks(int argc, char** argv, benchmark::BenchmarkReporter* display = nullptr);

}  // namespace bemlo_bench
