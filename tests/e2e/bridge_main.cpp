// Runs the static bridge from the environment (BEMLO_AES67_*, BEMLO_DANTE_*, BEMLO_BRIDGE_AUTO,
// BEMLO_LOG) until SIGTERM or SIGINT. Prints "ready" once started, then the summary line ("summary
// Static bridge worker: ...") whenever it changes, at most every 100 ms, and once more when stopped.
// Exits 0 after an orderly stop, 1 when the bridge could not start (or has no endpoint) and 2 for a
// configuration error. Test tooling, not a product.
#include "bridge_worker/worker.hpp"
#include "program.hpp"

#include <cstdio>

using namespace bemlo_menubar::bridge_worker;

int main() {
    const bemlo_e2e::Program program(/*realtime=*/true);
    const auto config = BridgeWorkerConfig::from_env();
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().c_str());
        return 2;
    }
    auto worker = BridgeWorker::start(*config);
    if (!worker || !worker->has_value()) {
        std::fprintf(stderr, "%s\n", worker ? "nothing to run" : worker.error().c_str());
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    program.print_summaries_until_stopped(std::chrono::milliseconds(100),
                                          [&worker] { return (*worker)->summary(); });
    return 0;
}
