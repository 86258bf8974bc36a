/*
 * Keeps a process-wide list of activities in progress. begin_activity checks the reason and adds a
 * shared token, end_activity removes that exact token, and active_activities copies what remains.
 */
#include "bemlo_platform/process_info.h"

#include <algorithm>
#include <mutex>

namespace bemlo_platform::process_info {

class ProcessInfo {
public:
    ActivityToken begin(ActivityOptions options, std::string_view reason) {
        auto token = std::make_shared<const Activity>(Activity{options, std::string(reason)});
        std::lock_guard lock(mutex_);
        active_.push_back(token);
        return token;
    }

    void end(const ActivityToken& token) {
        std::lock_guard lock(mutex_);
        // Matches by pointer, so only this token is removed. A token not in the list is ignored.
        std::erase(active_, token);
    }

    std::vector<Activity> active() {
        std::lock_guard lock(mutex_);
        std::vector<Activity> out;
        // Copies each activity so callers can read them after the lock is released.
        for (const auto& token : active_) out.push_back(*token);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<ActivityToken> active_;  // guarded by mutex_
};

namespace {

// Checks lead-byte patterns and that each continuation byte is 10xxxxxx. For example, 0xC3 0xA9
// gives 0xC3 >> 5 == 6, so a length of 2, and 0xA9 & 0xC0 == 0x80. A truncated sequence is
// rejected.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80            ? 1
                                   : (lead >> 5) == 0x06  ? 2
                                   : (lead >> 4) == 0x0E  ? 3
                                   : (lead >> 3) == 0x1E  ? 4
                                                          : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

}  // namespace

ProcessInfo* process_info() noexcept {
    // A function-local static, built once even with several threads calling.
    static ProcessInfo info;
    return &info;
}

ActivityToken begin_activity(ProcessInfo* info, ActivityOptions options, std::string_view reason) {
    // Returns a null token for a null registry, or for an empty or malformed reason.
    if (info == nullptr || reason.empty() || !is_utf8(reason)) return nullptr;
    return info->begin(options, reason);
}

void end_activity(ProcessInfo* info, const ActivityToken& token) {
    if (info != nullptr && token != nullptr) info->end(token);
}

std::vector<Activity> active_activities() { return process_info()->active(); }

}  // namespace bemlo_platform::process_info
