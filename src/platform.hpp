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
#include <vector>

namespace keldro::platform {

// Prepares the process and returns its arguments as UTF-8 strings, program
// path first. On Windows the C runtime's wide-character split is used (quotes
// group, "" counts, no wildcard expansion); elsewhere argv is taken as it is.
// On POSIX a reader of standard output that went away (SIGPIPE) and a file
// size limit (SIGXFSZ) then make writes fail instead of killing the process;
// a closed standard output already makes them fail (EBADF).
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

// @return how many processors this process may run on now (its affinity,
// as `taskset` or `start /affinity` set it), at least 1.
unsigned usable_processors();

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

// The CSV being written. An existing file of the name is opened first
// without truncating it, so that every reason it cannot be written shows
// before the log is read. Where replacing it is safe (a plain file with one
// link that the caller owns and, on Windows, may delete), the new lines go
// to a temporary file beside it, named unfinished_name(name, k), which takes
// its place only once everything is written: a failed run leaves the old
// file as it was. Where there is no file of the name yet, it is created
// (to find out that it can be) and removed again, and the lines go to a
// temporary file too, which takes the name at the end of the run, a failed
// one included: so whatever a killed run leaves is named as unfinished. Any
// file that is not safe to replace (a link, a device, a pipe, another user's
// file), and any in a folder where no temporary file can be made, is
// written in place (truncated first, as a regular file). Ctrl+C, SIGINT and
// SIGTERM end the run as a failure before the process ends: the temporary
// file is removed, or given the name when there was no file before (the
// browser page, which has no earlier CSV to keep, always writes in place).
// At most one OutputFile with a temporary file exists at a time in the
// process. Move-only; a destructor does what abandon() does.
class OutputFile {
 public:
  // Opens or creates `utf8_name` for writing. Refuses (nullopt, nothing
  // changed) when the name denotes `source` itself, as a link to the log
  // would. @return nullopt when it cannot be opened (a directory, not
  // permitted, unusable name), or truncated when written in place.
  static std::optional<OutputFile> create(std::string_view utf8_name,
                                          const InputFile& source);

  // Writes all `len` bytes. @return false when any could not be written.
  bool write(const unsigned char* data, std::size_t len);

  // After a successful run: makes everything written the file's content.
  // With a temporary file: flushed to the disk, given the old file's
  // permission bits, renamed over the old file (on Windows, copied into it
  // when no rename can replace it), and the folder flushed.
  // @return false when a flush, close or rename failed; the old file is
  // then as it was and the temporary file gone, or kept when it holds the
  // only copy of the new lines.
  bool close();

  // After a failed run: removes the temporary file, so that the old file
  // stays as it was; otherwise (written in place, or no file before) closes
  // the file, whose partial output stays under the name.
  // @return false when that partial output lacks some of what was written
  // (a close error).
  bool abandon();

  // @return whether what is written now stays in the file after a failed
  // run: true when it is written in place or there was no file before,
  // false when a temporary file would replace an earlier one.
  bool keeps_partial_output() const { return !replacing_ || new_file_; }

  // For tests: the next close of the written file reports an error, as a
  // file system that loses data at close would, after closing it.
  void fail_next_close_for_test() { fail_close_ = true; }

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

 private:
  OutputFile(FileHandle written, FileHandle existing, std::string name,
             std::string temp_name);
  bool close_written();  // closes handle_, honouring fail_close_

  FileHandle handle_;    // where the lines go: the file itself or the temporary file
  FileHandle existing_;  // with a temporary file: the file it replaces, held open
  std::string name_;       // native name of the file
  std::string temp_name_;  // native name of the temporary file, empty when none
  bool replacing_;
  // With a temporary file: there was no file of the name before this run,
  // so the temporary file becomes it in the end whatever happens (a failed
  // run keeps its partial output, as one written in place would).
  bool new_file_ = false;
  bool finished_ = false;  // close() or abandon() ran
  bool fail_close_ = false;
};

// @return the name of temporary file number `attempt` (from 0) for the
// file `utf8_name`, in the same folder: the name with
// ".keldro-unfinished-PID" added (and "-K" for attempt K > 0), PID being
// this process's id. A left-over file of this name (after kill -9 or a
// power cut) holds the lines of a run that did not finish.
std::string unfinished_name(std::string_view utf8_name, int attempt);

}  // namespace keldro::platform
