#pragma once
// The start and stop every long-running scene program shares: its logging, its real-time policy, the
// signals that stop it and the summary lines it prints until then. Test tooling, not a product.

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>

namespace bemlo_e2e {

// Construct it first in main, before any thread starts: it installs the BEMLO_LOG filter, lets audio
// threads take the time-constraint policy when `realtime` asks for it, and blocks SIGTERM and SIGINT,
// so every thread started later inherits the mask and only this object's waits receive them.
class Program {
public:
    explicit Program(bool realtime);

    // Waits up to `timeout` for SIGTERM or SIGINT; true when one came.
    [[nodiscard]] bool stopped_within(std::chrono::nanoseconds timeout) const;

    // Until SIGTERM or SIGINT, and once more when it comes: every `period`, prints "summary {line}" and
    // flushes when `summary` gives another line than it last printed.
    void print_summaries_until_stopped(std::chrono::nanoseconds period,
                                       const std::function<std::string()>& summary) const;

private:
    sigset_t stop_signals_{};
};

}  // namespace bemlo_e2e
