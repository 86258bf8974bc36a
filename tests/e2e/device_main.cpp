// Runs the whole Dante device worker from the environment (BEMLO_DANTE_*, BEMLO_AES67_*, BEMLO_LOG)
// until SIGTERM or SIGINT. Prints "ready cmc=... arc=... flows_control=... settings=... mdns=..." once
// the sockets are bound, then the status summary line ("summary Dante services: ...") whenever it
// changes, at most once a second, and once more when stopped. Exits 0 after an orderly stop, 1 when the
// worker could not start and 2 for a configuration error. Test tooling, not a product.
#include "dante_service/worker.hpp"
#include "program.hpp"

#include "bemlo_lib/network.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace bemlo_menubar::dante_service;
using bemlo_lib::network::endpoint_text;

}  // namespace

int main() {
    const bemlo_e2e::Program program(/*realtime=*/true);
    const auto config = DanteServiceConfig::from_env();
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().c_str());
        return 2;
    }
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
    program.print_summaries_until_stopped(std::chrono::seconds(1), [&w] {
        auto line = w.summary();
        const auto status = w.subscription_route_status();
        if (status.failed_routes) line += " failed=" + *status.failed_routes;
        return line;
    });
    worker->reset();  // stops routes, discovery and the service in order
    return 0;
}
