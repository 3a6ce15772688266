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

// @return how many processors this process may run on now, at least 1: its
// affinity, as `taskset` or `start /affinity` set it, and on Linux no more
// than the CPU quota of its cgroups gives (`docker --cpus=1` shows every
// processor and gives one).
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
// before the log is read; a missing one is not created until the run ends.
// Where replacing it is safe (a plain file with one link that the caller
// owns and, on Windows, may delete), and where there is none yet, the new
// lines go to an unfinished file beside it (see unfinished_name), which
// takes the name only once everything is written, keeping what the old
// file had (owner, group, mode, ACL, user extended attributes): a failed run
// leaves an old file as it was. Where there was no file before, the
// unfinished file takes the name at the end of a failed run too, cut back
// to whole lines, unless it holds none or another file took the name
// meanwhile. A folder
// with no room for the unfinished file (no inode, quota, no directory
// entry) is a failure to open. Written in place (truncated first, as a
// regular file): a link, a device, a pipe, another user's file, and a file
// in a folder where no new file may be made at all (no write permission).
// Ctrl+C and a polite kill (SIGINT, SIGTERM, SIGHUP, SIGQUIT; on Windows
// the console's events) end the run as a failure before the process ends
// as the signal would have it. The browser page, which has no earlier CSV
// to keep, always writes in place. At most one OutputFile with an
// unfinished file exists at a time in the process. Move-only; a destructor
// does what abandon() does.
class OutputFile {
 public:
  // Opens `utf8_name` for writing, or prepares to create it. Refuses
  // (nullopt, nothing changed) when the name denotes `source` itself, as a
  // link to the log would. @return nullopt when it cannot be opened (a
  // directory, not permitted, unusable name, no room for a new file in its
  // folder), or truncated when written in place.
  static std::optional<OutputFile> create(std::string_view utf8_name,
                                          const InputFile& source);

  // Writes all `len` bytes. @return false when any could not be written;
  // a regular file is then cut back to the end of the last whole line
  // (LF) written, so that no cut line is left to read as a wrong point.
  bool write(const unsigned char* data, std::size_t len);

  // After a successful run: makes everything written the file's content.
  // With an unfinished file: flushed to the disk, given what the old file
  // had and renamed over it, and the folder flushed; where the new file
  // cannot be given all of it (another group, an ACL or attribute that will
  // not take; on Windows, a file held open that no rename may replace), the
  // lines are copied into the old file instead, so that it keeps
  // everything, once the room for the copy is surely taken. @return false
  // when a flush, close, rename or copy failed; the old file is then as it
  // was and the unfinished file gone, or the unfinished file kept when it
  // holds the only whole copy of the new lines (a copy cut short, a copy
  // not begun where no room could be reserved for certain, an old file
  // lost by a rename that failed).
  bool close();

  // After a failed run: removes the unfinished file, so that the old file
  // stays as it was; otherwise (written in place, or no file before) closes
  // the file, whose partial output (whole lines) stays under the name.
  // @return false when that partial output lacks some of what was written
  // (a close error).
  bool abandon();

  // @return whether what is written now stays in the file after a failed
  // run: true when it is written in place or there was no file before,
  // false when an unfinished file would replace an earlier one.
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
  // Counts `len` bytes that a write put in the file, `data` their start.
  void accepted(const unsigned char* data, std::size_t len);
  void cut_to_whole_lines();  // after a failed write (regular files only)

  FileHandle handle_;    // where the lines go: the file itself or the unfinished file
  // With an unfinished file and a file before it, on Windows: that file,
  // held open. POSIX opens it again at the end instead, and keeps the log's
  // identity (device, inode) to tell it from the log then.
  FileHandle existing_;
  std::uint64_t log_device_ = 0;
  std::uint64_t log_inode_ = 0;
  std::string name_;       // native name of the file
  std::string temp_name_;  // native name of the unfinished file, empty when none
  bool replacing_;
  // With an unfinished file: there was no file of the name before this run,
  // so the unfinished file becomes it in the end whatever happens (a failed
  // run keeps its partial output, as one written in place would).
  bool new_file_ = false;
  bool finished_ = false;  // close() or abandon() ran
  bool fail_close_ = false;
  std::uint64_t written_ = 0;      // bytes the file took
  std::uint64_t whole_lines_ = 0;  // of them, up to the last LF
};

// @return the name of an unfinished file for the CSV `utf8_name`, in its
// folder, drawn from `random`: "KL" and then capital letters and digits,
// 8 characters in all, or as many as the CSV's own name has where that is
// fewer (at least 4: ".CSV"). A plain DOS name of capitals, no extension:
// one directory entry on FAT, and it fits wherever the CSV's name fits.
std::string unfinished_name(std::string_view utf8_name, std::uint64_t random);

// @return a fresh random number for unfinished_name. Thread-safe.
std::uint64_t next_unfinished_random();

// For tests: next_unfinished_random() then gives a fixed sequence that
// starts from `seed`, so that a test can lay out the names a run will try.
void seed_unfinished_names_for_test(std::uint64_t seed);

// Holds Ctrl+C and the polite kills (SIGINT, SIGTERM, SIGHUP, SIGQUIT) back
// in the calling thread for its lifetime; they arrive when it ends. A thread
// started meanwhile starts with them held, for good: start every thread
// under one, so that only the main thread ever handles them. Nothing on
// Windows (console events come on a thread of their own) or in the browser.
class InterruptsHeld {
 public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  // The signal mask before (a sigset_t; unused where there are no signals).
  [[maybe_unused]] alignas(16) unsigned char saved_[128];
};

}  // namespace keldro::platform
