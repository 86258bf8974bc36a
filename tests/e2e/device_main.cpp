// Runs the whole Dante device worker from the environment (BEMLO_DANTE_*, BEMLO_AES67_*, BEMLO_LOG)
// until SIGTERM or SIGINT. Prints "ready cmc=... arc=... flows_control=... settings=... mdns=..." once
// the sockets are bound, then the status summary line ("summary Dante services: ...") whenever it
// changes, at most once a second. Exits 0 after an orderly stop, 1 when the worker could not start
// and 2 for a configuration error. Test tooling, not a product.
#include "dante_service/worker.hpp"

#include "bemlo_lib/log.hpp"
#include "bemlo_lib/network.hpp"
#include "bemlo_platform/thread_policy.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

namespace {

using namespace bemlo_menubar::dante_service;
using bemlo_lib::network::endpoint_text;

}  // namespace

int main() {
    bemlo_lib::log::install_from_env();
    // The audio threads get what the time-constraint policy gives them on the real platform: they run
    // ahead of ordinary work, so a busy machine does not make the device's audio late.
    bemlo_platform::thread_policy::enable_sched_fifo(true);
    const auto config = DanteServiceConfig::from_env();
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

    WorkerEnvironment environment;
    if (const char* socket = std::getenv("BEMLO_E2E_CONTROL_SOCKET")) environment.control_socket = socket;
    if (const char* arena = std::getenv("BEMLO_E2E_ARENA")) environment.arena = arena;
    auto worker = DanteServiceWorker::start(*config, std::move(environment));
    if (!worker) {
        std::fprintf(stderr, "%s\n", worker.error().c_str());
        return 1;
    }
    if (!worker->has_value()) {
        std::puts("disabled");
        return 0;
    }
    auto& w = **worker;
    const auto& s = w.status();
    std::printf("ready cmc=%s arc=%s flows_control=%s settings=%s mdns=%s\n", endpoint_text(s.cmc).c_str(),
                endpoint_text(s.arc).c_str(), endpoint_text(s.flows_control).c_str(),
                endpoint_text(s.settings).c_str(), s.mdns ? "on" : "off");
    std::fflush(stdout);
    std::string last;
    const timespec second{1, 0};
    while (sigtimedwait(&stop_signals, nullptr, &second) < 0) {
        auto line = w.summary();
        const auto status = w.subscription_route_status();
        if (status.failed_routes) line += " failed=" + *status.failed_routes;
        if (line == last) continue;
        std::printf("summary %s\n", line.c_str());
        std::fflush(stdout);
        last = std::move(line);
    }
    worker->reset();  // stops routes, discovery and the service in order
    return 0;
}
