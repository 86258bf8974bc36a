#pragma once
// CPU time of a reference program (GStreamer, say) measured from outside: the figure a benchmark
// sets beside its own per-packet cost in the same run.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace bemlo_bench {

// CPU time (user + system) of a shell command run to its end, in ns.
inline double child_cpu_ns(const std::string& command) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto ns = [](const timeval& t) { return t.tv_sec * 1e9 + t.tv_usec * 1e3; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

}  // namespace bemlo_bench
