#pragma once
// I/O errors as values: a kind that callers switch on, and the text a user reads. OS failures keep
// their errno so the text can say "No such file or directory (os error 2)".

#include <string>

namespace bemlo_lib::io {

enum class ErrorKind {
    not_found,
    permission_denied,
    connection_refused,
    already_exists,
    would_block,
    timed_out,
    interrupted,
    invalid_input,   // the caller passed something unusable (a name with a NUL, an index out of range)
    invalid_data,    // bytes from outside did not parse
    unexpected_eof,  // the peer or file ended before a complete message
    write_zero,      // a write accepted no bytes
    other,
};

struct Error {
    ErrorKind kind = ErrorKind::other;
    std::string message;  // empty for a bare OS error, whose text comes from os_code
    int os_code = 0;      // errno, or 0 when the error did not come from the OS

    // The error of a failed system call, kind derived from errno.
    [[nodiscard]] static Error from_errno(int code);
    [[nodiscard]] static Error make(ErrorKind kind, std::string message);

    // "message", or for an OS error "strerror text (os error N)".
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const Error&, const Error&) = default;
};

[[nodiscard]] const char* to_string(ErrorKind kind);

// An owned file descriptor (socket, shared-memory object, ...), closed when dropped. Move-only.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

}  // namespace bemlo_lib::io
