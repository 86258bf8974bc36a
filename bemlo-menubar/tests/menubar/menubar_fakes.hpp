#pragma once
// Test doubles for the status menu: a view that keeps what each refresh showed, the python stand-in for
// the driver's control socket, and a menu-bar state whose paths point into a scratch folder.

#include "menubar/state.hpp"
#include "menubar/status.hpp"

#include "bemlo_lib/audio/control.hpp"

#include "child_process.hpp"
#include "files.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace bemlo_menubar::test {

class RecordingView : public menubar::StatusView {
public:
    void show_status(const menubar::StatusTexts& texts) override { shown.push_back(texts); }
    std::vector<menubar::StatusTexts> shown;
};

// Serves one connection per reply ("json:TEXT", "silent", "close"), in order, on a socket of its own.
class ControlServer {
public:
    explicit ControlServer(std::vector<std::string> replies)
        : path_(dir_ / "control.sock"), peer_(command(path_, std::move(replies))) {
        ready_ = peer_.read_line(std::chrono::seconds(10)) == "ready";
    }
    ~ControlServer() { peer_.stop(std::chrono::milliseconds(0)); }

    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] const std::string& path() const { return path_; }

    // The reply instruction for one answer of the plug-in.
    static std::string reply(const bemlo_lib::audio::control::ControlResponse& response) {
        return "json:" + bemlo_lib::audio::control::serialize_response(response);
    }

private:
    static std::vector<std::string> command(const std::string& path, std::vector<std::string> replies) {
        std::vector<std::string> args{
            "/usr/bin/python3", BEMLO_SOURCE_ROOT "/bemlo-lib/tests/audio/fake_control_server.py", path};
        args.insert(args.end(), replies.begin(), replies.end());
        return args;
    }

    bemlo_test::ScratchDir dir_{"menubar-control"};
    std::string path_;
    bemlo_test::ChildProcess peer_;
    bool ready_ = false;
};

// The plug-in's answers the refresh asks for.
inline bemlo_lib::audio::control::ControlResponse version_reply() {
    return {true, std::nullopt, bemlo_lib::audio::control::Version{1, "test"}};
}
inline bemlo_lib::audio::control::ControlResponse device_list_reply() {
    return {true, std::nullopt,
            bemlo_lib::audio::control::DeviceList{
                {{0, "uid0", "Bemlo Stereo 0", true}, {1, "uid1", "Bemlo Stereo 1", false}}}};
}

}  // namespace bemlo_menubar::test
