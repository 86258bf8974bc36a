#pragma once
// Test helper: reads what an audio scene printed of one recorded tone.

#include <regex>
#include <string>

namespace bemlo_test {

struct ToneLine {
    double hz = 0, dbfs = 0;
    int glitches = -1;  // -1: no such line
};

// The first "LABEL <hz> Hz <level> dBFS over <s> s, <n> glitches" in `out`; LABEL is a regex.
inline ToneLine tone_line(const std::string& out, const std::string& label) {
    std::smatch m;
    const std::regex line(label + R"( ([0-9.]+) Hz (-?[0-9.]+) dBFS over [0-9.]+ s, ([0-9]+) glitches)");
    if (!std::regex_search(out, m, line)) return {};
    return {std::stod(m[1]), std::stod(m[2]), std::stoi(m[3])};
}

}  // namespace bemlo_test
