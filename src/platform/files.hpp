// The files the core reads: an owned handle, the log opened for reading,
// and the names as the system counts and finds them. Names cross this layer
// as UTF-8 (WTF-8 on Windows, see wtf8.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keldro::platform {

// @return the length of a file name in the platform's own units: bytes on
// POSIX, UTF-16 code units on Windows (a name that is not valid UTF-8 counts
// its bytes).
std::size_t name_units(std::string_view utf8_name);

// @return the name to open for the log `utf8_name`. On POSIX, where no
// file of that name exists, a file in the same folder whose name differs
// from it only in the letter case of its extension (trip.kvl for trip.KVL)
// is taken instead, when there is exactly one; otherwise, and always on
// Windows (whose file names ignore case), `utf8_name` is returned as it is.
std::string with_extension_case_found(std::string_view utf8_name);

// How a read ended: `bytes` were read; fewer than asked and !error means the
// file ends there; error means the read failed (not end of file).
struct ReadResult {
  std::size_t bytes;
  bool error;
};

// An owned native file handle (a file descriptor or a HANDLE, both -1 when
// closed). Move-only; closes on destruction without reporting.
class FileHandle {
 public:
  using Native = std::intptr_t;
  static constexpr Native closed = -1;

  explicit FileHandle(Native native = closed) : native_(native) {}
  FileHandle(FileHandle&& other) noexcept : native_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(closed); }

  Native get() const { return native_; }
  // @return whether a handle is held.
  bool is_open() const { return native_ != closed; }
  // Gives up ownership. @return the handle, now the caller's to close.
  Native release() {
    const Native native = native_;
    native_ = closed;
    return native;
  }

 private:
  void reset(Native native);  // closes the handle held, then holds `native`
  Native native_;
};

// An existing file opened for reading, shared for reading and writing by
// other processes. Move-only; closes on destruction.
class InputFile {
 public:
  // @return the open file, or nullopt when it is missing, a directory, not
  // permitted, or the name is unusable.
  static std::optional<InputFile> open(std::string_view utf8_name);

  // @return whether the file can be positioned: false for a pipe, a socket
  // or a terminal, which can only be read front to back with read_next.
  bool positionable() const { return positionable_; }

  // Reads up to `len` bytes at absolute byte `offset` (any 64-bit position,
  // past the end included) of a positionable file. Short only at end of
  // file or on error.
  ReadResult read_at(std::uint64_t offset, unsigned char* buffer,
                     std::size_t len) const;

  // Reads up to `len` bytes that come next, for a file that cannot be
  // positioned. Short only at end of file or on error (waits for a slow
  // writer rather than returning what has arrived so far).
  ReadResult read_next(unsigned char* buffer, std::size_t len);

  // @return the size the file reports now (0 for many special files, and
  // on failure).
  std::uint64_t size() const;

  // The native handle, for this layer's own use.
  FileHandle::Native native() const { return handle_.get(); }

 private:
  InputFile(FileHandle::Native native, bool positionable)
      : handle_(native), positionable_(positionable) {}
  FileHandle handle_;
  bool positionable_;
};

}  // namespace keldro::platform
