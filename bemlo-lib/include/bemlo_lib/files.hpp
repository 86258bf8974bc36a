#pragma once
// Files the console writes whole (the preset, the exports): a save that fails or is cut short by a
// crash leaves the previous file or the whole new one under the name, never a truncated one.

#include "bemlo_lib/io.hpp"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

namespace bemlo_lib::files {

// Replaces `target` with `bytes`: written to a new file beside it (created with `mode` less the
// umask, before any byte is written), flushed to disk, then renamed over `target`, and the folder
// synced. A failure at any step leaves the previous file as it was and no temporary behind; a
// symbolic link at `target` is replaced, never followed, and a name planted beside it is never opened.
// Blocks on the disk.
[[nodiscard]] std::expected<void, io::Error> replace_file(const std::filesystem::path& target,
                                                          std::string_view bytes, mode_t mode = 0666);

}  // namespace bemlo_lib::files
