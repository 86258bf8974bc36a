#include "bemlo_lib/files.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

namespace bemlo_lib::files {

namespace {

struct TempFile {
    io::Fd fd;
    std::filesystem::path path;
};

// O_EXCL with O_NOFOLLOW makes every name we try either ours or refused, so a name planted by someone
// else, symbolic link included, is never opened.
std::expected<TempFile, io::Error> create_beside(const std::filesystem::path& target, mode_t mode) {
    static std::atomic<unsigned> serial{0};
    const auto folder = target.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = folder / fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(), serial++);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return TempFile{io::Fd(fd), std::move(path)};
        if (errno != EEXIST) return std::unexpected(io::Error::from_errno(errno));
    }
    return std::unexpected(io::Error::from_errno(EEXIST));
}

std::expected<void, io::Error> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return std::unexpected(io::Error::from_errno(errno));
        if (written == 0) return std::unexpected(io::Error::make(io::ErrorKind::write_zero, "write zero"));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// The rename is durable only once the folder's entry reaches the disk. The new file is in place by
// then whatever happens, so a folder that cannot be synced does not turn the save into a failure.
void sync_folder(const std::filesystem::path& target) {
    const auto folder = target.parent_path();
    io::Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) (void)::fsync(fd.get());
}

// Data first, on disk before the rename: a crash in between must leave the old file or the whole new
// one, never an empty or truncated file under the name.
std::expected<void, io::Error> fill_and_replace(TempFile& temp, std::string_view bytes,
                                                const std::filesystem::path& target) {
    if (auto written = write_all(temp.fd.get(), bytes); !written) return written;
    if (::fsync(temp.fd.get()) != 0) return std::unexpected(io::Error::from_errno(errno));
    if (::close(temp.fd.release()) != 0) return std::unexpected(io::Error::from_errno(errno));
    if (::rename(temp.path.c_str(), target.c_str()) != 0) return std::unexpected(io::Error::from_errno(errno));
    sync_folder(target);
    return {};
}

}  // namespace

std::expected<void, io::Error> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                            mode_t mode) {
    auto temp = create_beside(target, mode);
    if (!temp) return std::unexpected(temp.error());
    auto replaced = fill_and_replace(*temp, bytes, target);
    if (!replaced) ::unlink(temp->path.c_str());
    return replaced;
}

}  // namespace bemlo_lib::files
