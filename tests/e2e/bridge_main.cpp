// Runs the static bridge from the environment (BEMLO_AES67_*, BEMLO_DANTE_*, BEMLO_BRIDGE_AUTO,
// BEMLO_LOG) until SIGTERM or SIGINT. Prints "ready" once started, then the summary line ("summary
// Static bridge worker: ...") whenever it changes, at most every 100 ms, and once more when stopped.
// Exits 0 after an orderly stop, 1 when the bridge could not start (or has no endpoint) and 2 for a
// configuration error. Test tooling, not a product.
#include "bridge_worker/worker.hpp"

#include "bemlo_lib/log.hpp"
#include "bemlo_platform/thread_policy.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

using namespace bemlo_menubar::bridge_worker;

int main() {
    bemlo_lib::log::install_from_env();
    // The bridge's threads get what the time-constraint policy gives them on the real platform.
    bemlo_platform::thread_policy::enable_sched_fifo(true);
    const auto config = BridgeWorkerConfig::from_env();
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().c_str());
        return 2;
    }
    // Blocked before any thread starts, so only sigtimedwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto worker = BridgeWorker::start(*config);
    if (!worker || !worker->has_value()) {
        std::fprintf(stderr, "%s\n", worker ? "nothing to run" : worker.error().c_str());
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    std::string last;
    const timespec tick{0, 100'000'000};
    for (bool stopping = false; !stopping;) {
        stopping = sigtimedwait(&stop_signals, nullptr, &tick) >= 0;
        auto line = (*worker)->summary();
        if (line == last) continue;
        std::printf("summary %s\n", line.c_str());
        std::fflush(stdout);
        last = std::move(line);
    }
    return 0;
}
