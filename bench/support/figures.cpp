#include "figures.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace bemlo_bench {
namespace {

using Run = benchmark::BenchmarkReporter::Run;

// What no measurement can have produced, whichever benchmark reports it.
std::optional<std::string> impossible_figure(const Run& run) {
    for (const auto& [name, counter] : run.counters) {
        if (!std::isfinite(counter.value)) return name + " is not a finite number";
        // The library sets these only when the benchmark counted its work: a count of none means the
        // loop processed nothing, whatever its time says.
        if ((name == "items_per_second" || name == "bytes_per_second") && counter.value == 0)
            return "no " + name.substr(0, name.find('_')) + " processed";
    }
    return std::nullopt;
}

// Passes every run on to the display reporter, a refused one marked as an error with its reason (which
// the display prints in place of the figures), and keeps the refusals for the exit status. Aggregates
// of repetitions pass unchecked: a zero spread is a real figure.
class RefusingReporter final : public benchmark::BenchmarkReporter {
public:
    explicit RefusingReporter(benchmark::BenchmarkReporter& display) : display_(display) {}

    bool ReportContext(const Context& context) override { return display_.ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> checked = runs;
        for (auto& run : checked) {
            if (run.run_type != Run::RT_Iteration) continue;
            if (!run.error_occurred) {
                if (auto why = impossible_figure(run)) {
                    run.error_occurred = true;
                    run.error_message = std::move(*why);
                }
            }
            if (run.error_occurred) refused_.push_back(run.benchmark_name() + ": " + run.error_message);
        }
        display_.ReportRuns(checked);
    }
    void Finalize() override { display_.Finalize(); }

    [[nodiscard]] const std::vector<std::string>& refused() const { return refused_; }

private:
    benchmark::BenchmarkReporter& display_;
    std::vector<std::string> refused_;
};

}  // namespace

int run_benchmarks(int argc, char** argv, benchmark::BenchmarkReporter* display) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    // The library keeps the default display reporter for the program's life: not ours to delete.
    RefusingReporter reporter(display != nullptr ? *display : *benchmark::CreateDefaultDisplayReporter());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const auto& refusal : reporter.refused()) std::fprintf(stderr, "refused %s\n", refusal.c_str());
    return reporter.refused().empty() ? 0 : refused_status;
}

}  // namespace bemlo_bench
