// The operating-system layer: process arguments, the console, and the two
// files of a conversion. Everything that differs between Windows and POSIX
// lives behind this header, with one source per system under platform/;
// names cross it as UTF-8 (WTF-8 on Windows, see platform/wtf8.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keldro::platform {

// Prepares the process and returns its arguments as UTF-8 strings, program
// path first. On Windows the C runtime's wide-character split is used (quotes
// group, "" counts, no wildcard expansion); elsewhere argv is taken as it is.
// On POSIX a closed standard output and a file size limit then make writes
// fail instead of killing the process (SIGPIPE, SIGXFSZ ignored).
std::vector<std::string> start_process(int argc, char** argv);

// Writes text to standard output (text mode: on Windows each LF becomes CR LF)
// and flushes it. Failures are ignored: the messages are all we can report.
void write_console(std::string_view text);

// Waits for the user, as cmd's `pause` does. With a console as standard
// input: until a key is pressed (keys typed before the call do not count;
// a POSIX terminal passes on nothing before Enter).
// Otherwise (a pipe, a file, NUL, /dev/null): until one byte can be read
// from it, or it ends or fails, so a program run with its input redirected
// never waits for a key nobody can press.
void wait_for_key();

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

// A read-only mapping of part of an InputFile; at most one exists at a time
// in the process. If another program cuts the file short while it is mapped,
// the vanished pages read as zeros instead of killing the process (SIGBUS),
// and cut_short() turns true. Move-only; unmaps on destruction.
class FileView {
 public:
  FileView() = default;

  // Maps bytes [offset, offset + len) of `file`; the range must lie within
  // the file's size and `offset` be a multiple of the page size (4 KiB on
  // most systems, 64 KiB on some ARM ones).
  // @return the view, or an empty one (data() null) when the platform or the
  // file does not allow mapping; the caller then reads instead.
  static FileView map(const InputFile& file, std::uint64_t offset, std::size_t len);

  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

  // @return whether a page of this view vanished since it was mapped.
  bool cut_short() const;

  FileView(FileView&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  FileView& operator=(FileView&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;
  ~FileView() { release(); }

 private:
  void release();
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// A file created or truncated for writing, shared for reading and writing.
// Move-only; a destructor closes it without reporting, so call close().
class OutputFile {
 public:
  // Creates the file or truncates it to empty. Refuses (nullopt, nothing
  // truncated) when the name denotes `source` itself, as a link to the log
  // would, since truncating it would destroy the log. @return nullopt when it
  // cannot be opened (a directory, not permitted, unusable name).
  static std::optional<OutputFile> create(std::string_view utf8_name,
                                          const InputFile& source);

  // Writes all `len` bytes. @return false when any could not be written.
  bool write(const unsigned char* data, std::size_t len);

  // Closes the file. @return false when the close reported an error (data
  // that did not reach the file).
  bool close();

 private:
  explicit OutputFile(FileHandle::Native native) : handle_(native) {}
  FileHandle handle_;
};

}  // namespace keldro::platform
