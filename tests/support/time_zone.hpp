#pragma once
// A time zone for the length of a test: TZ set for the life of the value, the previous value (or its
// absence) put back after. The C library rereads TZ at once, so local times follow it immediately.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace bemlo_test {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone) {
        if (const char* old = ::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone.c_str(), 1);
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
    ~ScopedTimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

}  // namespace bemlo_test
