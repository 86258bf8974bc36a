#pragma once
// Test doubles for the menu actions: a platform that records alerts and answers confirmations as told,
// and fake macOS tools (tests/fake_tools) first on PATH, each logging its arguments to a file.

#include "macos/menu_platform.hpp"

#include "files.hpp"

#include <stdlib.h>

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace bemlo_menubar::test {

class FakeMenuPlatform : public macos::MenuPlatform {
public:
    struct Alert {
        std::string message;
        std::string informative;
    };

    void show_alert(std::string_view message, std::string_view informative) override {
        alerts.push_back({std::string(message), std::string(informative)});
    }
    bool confirm(std::string_view message, std::string_view informative) override {
        questions.push_back(std::string(message) + "\n" + std::string(informative));
        return answer;
    }

    std::vector<Alert> alerts;
    std::vector<std::string> questions;
    bool answer = true;
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

// The fake tools first on PATH (or, with `installed` false, no macOS tool at all), logging to a file in
// a scratch folder of their own.
class FakeTools {
public:
    explicit FakeTools(bool installed = true)
        : dir_("fake-tools"),
          path_("PATH", (installed ? std::string(BEMLO_SOURCE_ROOT "/bemlo-menubar/tests/fake_tools:") : "") +
                            "/usr/sbin:/usr/bin:/sbin:/bin"),
          log_("FAKE_TOOLS_LOG", dir_ / "tools.log") {}

    // One entry a call: the tool's name, then its arguments.
    [[nodiscard]] std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        std::istringstream lines(bemlo_test::read_file(dir_ / "tools.log"));
        for (std::string line; std::getline(lines, line, '\036');) {
            std::vector<std::string> call;
            std::istringstream fields(line);
            for (std::string field; std::getline(fields, field, '\037');) call.push_back(field);
            out.push_back(call);
        }
        return out;
    }

private:
    bemlo_test::ScratchDir dir_;
    ScopedEnv path_;
    ScopedEnv log_;
};

}  // namespace bemlo_menubar::test
