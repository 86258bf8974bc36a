#pragma once
// Just enough WAV for the stand-in audio server: read 16/24/32-bit integer or 32-bit float PCM, write
// 32-bit float, always as interleaved stereo float frames.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace aspl_host::wav {

struct Audio {
    std::uint32_t rate_hz = 48000;
    std::vector<float> stereo;  // interleaved left, right
};

// Mono files play on both channels; channels past the second are dropped. Errors: "path: cause".
[[nodiscard]] std::expected<Audio, std::string> read(const std::string& path);
[[nodiscard]] std::expected<void, std::string> write(const std::string& path, const Audio& audio);

}  // namespace aspl_host::wav
