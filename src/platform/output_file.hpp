// The CSV being written, and how an earlier CSV of the name is replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace keldro::platform {

// What tells one file from another on a system where a name can be made to
// reach another file meanwhile: device and inode (POSIX; unused on Windows,
// which holds the file open instead).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The CSV being written. An existing file of the name is opened first
// without truncating it, so that every reason it cannot be written shows
// before the log is read; a missing one is not created until the run ends.
// Where replacing it is safe (a plain file with one link that the caller
// owns and, on Windows, may delete), and where there is none yet, the new
// lines go to an unfinished file beside it (see unfinished_name.hpp), which
// takes the name only once everything is written, keeping what the old
// file had (owner, group, mode, ACL, user extended attributes): a failed run
// leaves an old file as it was. Where there was no file before, the
// unfinished file takes the name at the end of a failed run too, cut back
// to whole lines, unless it holds none or another file took the name
// meanwhile. A folder with no room for the unfinished file (no inode,
// quota, no directory entry) is a failure to open. Written in place
// (truncated first, as a regular file): a link, a device, a pipe, another
// user's file, and a file in a folder where no new file may be made at all
// (no write permission). Ctrl+C and a polite kill (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT; on Windows the console's events) end the run as a failure before
// the process ends as the signal would have it. The browser page, which has
// no earlier CSV to keep, always writes in place. At most one OutputFile
// with an unfinished file exists at a time in the process. Move-only; a
// destructor does what abandon() does.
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

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

 private:
  friend struct OutputFileSeams;  // the tests' way in (a failing close)

  OutputFile(FileHandle written, FileHandle existing, std::string name,
             std::string temp_name);
  bool close_written();  // closes handle_, honouring fail_close_
  bool close_new_file();  // close() where there was no file before
  // Counts `len` bytes that a write put in the file, `data` their start.
  void accepted(const unsigned char* data, std::size_t len);
  void cut_to_whole_lines();  // after a failed write (regular files only)

  FileHandle handle_;    // where the lines go: the file itself or the unfinished file
  // With an unfinished file and a file before it, on Windows: that file,
  // held open. POSIX opens it again at the end instead, and keeps the log's
  // identity to tell it from the log then.
  FileHandle existing_;
  FileIdentity log_;
  std::string name_;       // UTF-8 name of the file
  std::string temp_name_;  // UTF-8 name of the unfinished file, empty when none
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

}  // namespace keldro::platform
