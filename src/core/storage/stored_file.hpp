#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.hpp"

// A file at a stored path (a registered video) opened so that what is read is the regular file
// at that path itself. Upload users can write where registered files lie; if a file could be
// replaced by a symbolic link (to /etc/shadow, to a directory) and the link were followed, the
// public media routes would serve whatever it names. So no symbolic link is followed anywhere on
// the path, the last component must be a regular file, and a child process (ffmpeg, ffprobe) is
// handed the opened descriptor rather than the path, so no swap after the check can redirect it.
namespace quorvane::core::storage {

// Why a stored file could not be opened. `not_found()` when there is nothing that may be served
// at the path: no entry, a symbolic link on the way (at any component), a component that is no
// directory, or a last component that is no regular file (a directory, a FIFO, a device, a
// socket). Otherwise the file is there but could not be opened (permissions, descriptors, I/O).
// The message is "Cannot open {path}: {reason}".
class StoredFileError : public TypedError<StoredFileError> {
public:
    StoredFileError(bool not_found, std::string message);
    bool not_found() const noexcept { return not_found_; }

private:
    bool not_found_;
};

// An open, read-only descriptor of a regular file (close-on-exec, never 0, 1 or 2), closed on
// destruction. Move-only. Not safe to share between threads while it is moved or destroyed;
// reading through fd() from several threads with positional reads is.
class StoredFile {
public:
    // Opens `path` read-only without following any symbolic link on it (openat2 with
    // RESOLVE_NO_SYMLINKS where the kernel has it, else a walk of the components, each opened
    // with O_NOFOLLOW below the one before) and without waiting (a FIFO is refused, not waited
    // for). A relative path is taken from the working directory. Throws StoredFileError.
    static StoredFile open(const std::filesystem::path& path);

    StoredFile(StoredFile&& other) noexcept;
    StoredFile& operator=(StoredFile&& other) noexcept;
    StoredFile(const StoredFile&) = delete;
    StoredFile& operator=(const StoredFile&) = delete;
    ~StoredFile();

    int fd() const noexcept { return fd_; }
    // The length the file had when it was opened.
    std::uint64_t size() const noexcept { return size_; }

    // Hands the descriptor over to the caller, who closes it; this object then holds none.
    int release() noexcept;

    // The name under which a child that inherits fd() (process::Command::inherit_fds) opens this
    // very file: "/dev/fd/{fd}". It names the open file, not the stored path, so it reaches the
    // file that was checked whatever is at the stored path by then.
    std::string child_path() const;

private:
    StoredFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

namespace detail {
// The walk StoredFile::open falls back on where openat2 is missing, with open(2)'s result (a
// close-on-exec descriptor, or -1 with errno set); the last component is not checked for
// being a regular file. For tests, which check both ways alike.
int open_by_walk(const std::string& path);
}  // namespace detail

}  // namespace quorvane::core::storage
