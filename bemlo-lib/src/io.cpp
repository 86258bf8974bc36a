/*
 * Maps POSIX errno values onto a small set of error kinds and turns an Error into readable text.
 * An Error built by from_errno keeps the raw code with an empty message, so to_string falls back
 * to the system's description followed by the code. One built by make carries its own message and
 * a zero code. Fd owns one descriptor and closes the old one whenever reset gives it another.
 */
#include "bemlo_lib/io.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace bemlo_lib::io {

namespace {

// Any code not listed here becomes other, but from_errno still keeps the raw number in os_code, so
// to_string can name it.
ErrorKind kind_of_errno(int code) {
    switch (code) {
        case ENOENT: return ErrorKind::not_found;
        case EACCES:
        case EPERM: return ErrorKind::permission_denied;
        case ECONNREFUSED: return ErrorKind::connection_refused;
        case EEXIST: return ErrorKind::already_exists;
        case EAGAIN: return ErrorKind::would_block;
        case ETIMEDOUT: return ErrorKind::timed_out;
        case EINTR: return ErrorKind::interrupted;
        case EINVAL: return ErrorKind::invalid_input;
        default: return ErrorKind::other;
    }
}

}  // namespace

Error Error::from_errno(int code) { return Error{kind_of_errno(code), {}, code}; }

Error Error::make(ErrorKind kind, std::string message) { return Error{kind, std::move(message), 0}; }

std::string Error::to_string() const {
    // A message given to make wins. An error without an OS code has no system text, so its message
    // is returned as it is, even when empty.
    if (!message.empty() || os_code == 0) return message;
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(os_code, buffer, sizeof buffer);
    // Example: from_errno(ENOENT) gives the system text for ENOENT followed by " (os error 2)" on
    // platforms where ENOENT is 2.
    return std::string(text) + " (os error " + std::to_string(os_code) + ")";
}

// A negative value means no descriptor is held, so nothing is closed for it; any other held value
// is closed before being replaced.
void Fd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

const char* to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::not_found: return "not found";
        case ErrorKind::permission_denied: return "permission denied";
        case ErrorKind::connection_refused: return "connection refused";
        case ErrorKind::already_exists: return "already exists";
        case ErrorKind::would_block: return "would block";
        case ErrorKind::timed_out: return "timed out";
        case ErrorKind::interrupted: return "interrupted";
        case ErrorKind::invalid_input: return "invalid input";
        case ErrorKind::invalid_data: return "invalid data";
        case ErrorKind::unexpected_eof: return "unexpected end of file";
        case ErrorKind::write_zero: return "write zero";
        case ErrorKind::other: return "other";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer.
    return "other";
}

}  // namespace bemlo_lib::io
