/*
 * Gives scene programs their shared start and stop. The constructor blocks SIGTERM and SIGINT, so
 * they stay pending until stopped_within takes one with sigtimedwait.
 * print_summaries_until_stopped waits one period, then prints the summary if it changed, with one
 * last pass after the signal.
 */
#include "program.hpp"

#include "bemlo_lib/log.hpp"
#include "bemlo_platform/thread_policy.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace bemlo_e2e {

Program::Program(bool realtime) {
    bemlo_lib::log::install_from_env();
    // The audio threads run ahead of ordinary work, as on the real platform, so a busy machine does not
    // make the scene's audio late.
    if (realtime) bemlo_platform::thread_policy::enable_sched_fifo(true);
    sigemptyset(&stop_signals_);
    sigaddset(&stop_signals_, SIGTERM);
    sigaddset(&stop_signals_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals_, nullptr);
}

bool Program::stopped_within(std::chrono::nanoseconds timeout) const {
    // A negative timeout becomes zero, so the wait only polls; 1.5 s splits into tv_sec 1 and
    // tv_nsec 500000000.
    const auto ns = std::max(timeout.count(), std::chrono::nanoseconds::rep{0});
    const timespec limit{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    return sigtimedwait(&stop_signals_, nullptr, &limit) >= 0;
}

void Program::print_summaries_until_stopped(std::chrono::nanoseconds period,
                                            const std::function<std::string()>& summary) const {
    std::string last;
    for (bool stopping = false; !stopping;) {
        stopping = stopped_within(period);
        auto line = summary();
        // The continue still reaches the loop test, so a stop ends the loop even when the final
        // line repeats the last one.
        if (line == last) continue;
        std::printf("summary %s\n", line.c_str());
        std::fflush(stdout);
        last = std::move(line);
    }
}

}  // namespace bemlo_e2e
