/*
 * Emulates Darwin audio workgroups on Linux. AudioWorkIntervalCreate allocates a record that holds
 * one creator reference; a thread joins (one workgroup at a time, tracked thread-locally), starts
 * and finishes intervals while it is a member, and leaves with the token it got when it joined.
 * os_release drops the creator's reference. All record bookkeeping is done under registry_mutex,
 * and a record is deleted only when it has neither references nor members. The live set lets later
 * calls reject pointers that were freed or never created here. Misuse that has no error return (a
 * bad leave, a double release, a release while still joined, a leave with an interval still open)
 * is counted as a violation. Counters, created names and injected failures let tests observe these
 * paths.
 */
#include "bemlo_platform/work_interval.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

struct os_workgroup_s {
    std::string name;
    // Starts at 1 for the creator; os_release takes it to 0, after which joins are refused.
    int references = 1;  // guarded by registry_mutex
    // Threads currently joined; each keeps the record alive after its release.
    int members = 0;     // guarded by registry_mutex
    // Only member threads start and finish intervals, and the record outlives its members, so these
    // two need no lock.
    std::atomic<bool> interval_open{false};
    std::atomic<uint64_t> interval_start{0};
    std::atomic<uint64_t> interval_deadline{0};
};

namespace {

using bemlo_platform::work_interval::Op;

// Written into the first token word on join; leave checks it and then zeroes it, so reusing a
// token fails.
constexpr uint64_t token_magic = 0x776f726b67726f75;  // "workgrou"

std::mutex registry_mutex;
// Records not yet deleted. join, release and open_interval look a pointer up here before
// dereferencing it.
std::unordered_set<os_workgroup_s*> live;  // guarded by registry_mutex
// Every name ever passed to a successful create; it is never pruned, so it also counts destroyed
// records.
std::vector<std::string> created_names;    // guarded by registry_mutex
// Bumped on every join and stored in the token's last word, so that no two tokens are the same;
// leave does not check it.
uint64_t join_serial = 0;                  // guarded by registry_mutex

// The workgroup this thread has joined, or null.
thread_local os_workgroup_s* joined = nullptr;

// Pending injected failures, one counter per Op.
std::array<std::atomic<unsigned>, 4> injected{};

std::atomic<uint64_t> created{0}, destroyed{0}, joins{0}, leaves{0}, starts{0}, finishes{0}, violations{0};

uint64_t thread_id() noexcept {
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

// Consumes one injected failure of `op`, if any is pending. Lock-free: called on real-time paths.
bool take_injected(Op op) noexcept {
    auto& pending = injected[static_cast<std::size_t>(op)];
    unsigned n = pending.load(std::memory_order_relaxed);
    while (n > 0 && !pending.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {}
    return n > 0;
}

void count(std::atomic<uint64_t>& counter) noexcept {
    counter.fetch_add(1, std::memory_order_relaxed);
}

// Called with registry_mutex held.
void destroy_if_unused(os_workgroup_s* wg) {
    // The record is erased from live before delete, so a stale pointer later fails the live lookup
    // instead of reaching freed memory.
    if (wg->references > 0 || wg->members > 0) return;
    live.erase(wg);
    delete wg;
    count(destroyed);
}

}  // namespace

extern "C" os_workgroup_interval_t AudioWorkIntervalCreate(const char* name, os_clockid_t clock,
                                                           os_workgroup_attr_t attr) {
    // Only the Mach absolute clock and no attributes are accepted; anything else returns null.
    if (name == nullptr || clock != OS_CLOCK_MACH_ABSOLUTE_TIME || attr != nullptr) return nullptr;
    if (take_injected(Op::create)) return nullptr;
    auto* wg = new os_workgroup_s{};
    wg->name = name;
    std::lock_guard lock(registry_mutex);
    live.insert(wg);
    created_names.emplace_back(name);
    count(created);
    return wg;
}

extern "C" int os_workgroup_join(os_workgroup_t wg, os_workgroup_join_token_t token) {
    if (wg == nullptr || token == nullptr) return EINVAL;
    // A second join is refused even for the same workgroup, until the first is left.
    if (joined != nullptr) return EALREADY;
    if (take_injected(Op::join)) return EINVAL;
    std::lock_guard lock(registry_mutex);
    // A record that was already released stays live while members remain, but it takes no new
    // members.
    if (!live.contains(wg) || wg->references == 0) return EINVAL;
    ++wg->members;
    *token =
        os_workgroup_join_token_s{{token_magic, reinterpret_cast<uint64_t>(wg), thread_id(), ++join_serial}};
    joined = wg;
    count(joins);
    return 0;
}

extern "C" void os_workgroup_leave(os_workgroup_t wg, os_workgroup_join_token_t token) {
    // The leave counts only if the calling thread is joined to this wg and the token carries this
    // wg's magic, address and the caller's thread id. Otherwise only the violation count changes.
    const bool keeps_rules =
        wg != nullptr && token != nullptr && joined == wg && token->opaque[0] == token_magic &&
        token->opaque[1] == reinterpret_cast<uint64_t>(wg) && token->opaque[2] == thread_id();
    if (!keeps_rules) {
        count(violations);
        return;
    }
    // Leaving with an interval still open is a caller bug; close it so the record stays usable.
    if (wg->interval_open.exchange(false, std::memory_order_acq_rel)) count(violations);
    joined = nullptr;
    // Invalidates the token, so a second leave with it counts as a violation.
    token->opaque[0] = 0;
    std::lock_guard lock(registry_mutex);
    --wg->members;
    count(leaves);
    // If the creator already released the record and this was the last member, the record is
    // deleted here.
    destroy_if_unused(wg);
}

extern "C" int os_workgroup_interval_start(os_workgroup_interval_t wg, uint64_t start, uint64_t deadline,
                                           os_workgroup_interval_data_t) {
    // Membership is checked first: a member's record cannot be destroyed under it.
    if (wg == nullptr || joined != wg) return EPERM;
    // start equal to deadline is accepted.
    if (start > deadline) return EINVAL;
    if (take_injected(Op::interval_start)) return EINVAL;
    // exchange both opens the interval and detects one already open; in that case the stored times
    // are kept.
    if (wg->interval_open.exchange(true, std::memory_order_acq_rel)) return EALREADY;
    wg->interval_start.store(start, std::memory_order_relaxed);
    wg->interval_deadline.store(deadline, std::memory_order_relaxed);
    count(starts);
    return 0;
}

extern "C" int os_workgroup_interval_finish(os_workgroup_interval_t wg, os_workgroup_interval_data_t) {
    if (wg == nullptr || joined != wg) return EPERM;
    // A finish with no open interval returns before any injected failure is consumed.
    if (!wg->interval_open.load(std::memory_order_acquire)) return EINVAL;
    // A failed finish leaves the interval open, as the platform does.
    if (take_injected(Op::interval_finish)) return EINVAL;
    wg->interval_open.store(false, std::memory_order_release);
    count(finishes);
    return 0;
}

extern "C" void os_release(void* object) {
    auto* wg = static_cast<os_workgroup_s*>(object);
    if (wg == nullptr) return;
    std::lock_guard lock(registry_mutex);
    // The lookup comes before any decrement, so releasing twice cannot drive references below
    // zero.
    if (!live.contains(wg) || wg->references == 0) {
        count(violations);  // released twice, or never created here
        return;
    }
    --wg->references;
    // Still joined: the record lives on until the last member leaves.
    if (wg->members > 0) count(violations);
    destroy_if_unused(wg);
}

namespace bemlo_platform::work_interval {

void inject_failures(Op op, unsigned count) noexcept {
    // Replaces any pending count rather than adding to it.
    injected[static_cast<std::size_t>(op)].store(count, std::memory_order_relaxed);
}

void clear_injected_failures() noexcept {
    for (auto& pending : injected) pending.store(0, std::memory_order_relaxed);
}

Stats stats() noexcept {
    // Each counter is read on its own, so the snapshot is not consistent across counters while
    // other threads run.
    const auto load = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
    return Stats{load(created), load(destroyed), load(joins),     load(leaves),
                 load(starts),  load(finishes),  load(violations)};
}

// Counts exact name matches over every create, including records already destroyed.
std::size_t created_with_name(std::string_view name) {
    std::lock_guard lock(registry_mutex);
    return static_cast<std::size_t>(std::count(created_names.begin(), created_names.end(), name));
}

os_workgroup_t current_workgroup() noexcept {
    return joined;
}

std::optional<IntervalTimes> open_interval(os_workgroup_t wg) {
    std::lock_guard lock(registry_mutex);
    // Holding the mutex keeps wg from being deleted between the live check and the reads.
    if (!live.contains(wg) || !wg->interval_open.load(std::memory_order_acquire)) return std::nullopt;
    return IntervalTimes{wg->interval_start.load(std::memory_order_relaxed),
                         wg->interval_deadline.load(std::memory_order_relaxed)};
}

}  // namespace bemlo_platform::work_interval
