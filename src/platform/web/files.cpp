// Files in the browser (Emscripten): the page's worker lays the dropped log
// and the CSV out in Emscripten's in-memory file system, and the core
// reaches them through its POSIX calls (fd/files.cpp), except for the reads
// of the log, which the page does. The CSV is always written in place: the
// page has no earlier CSV to keep, and no signals.
#include <emscripten.h>

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/fd/fd.hpp"
#include "platform/files.hpp"
#include "platform/interrupt_watch.hpp"
#include "platform/interrupts.hpp"
#include "platform/output_file.hpp"

namespace keldro::platform {

// The page lays the log out under exactly the name the conversion derives.
std::string with_extension_case_found(std::string_view utf8_name) {
  return std::string(utf8_name);
}

// A positioned read of the log is the page's to do: it awaits the bytes
// from the browser's File (a byte stream read into one buffer it keeps, so
// that the reads leave no buffers behind) and copies them to
// `buffer`. The module is built with Asyncify, so this call looks blocking
// here while the page's worker waits for the browser. `offset` and `len`
// travel as doubles, exact to 2^53 (pread() would pass on only the low 32
// bits of the offset). @return the bytes read; -1 - bytes read when
// reading failed (a File changed or removed since it was picked).
EM_ASYNC_JS(double, keldro_read_log, (int fd, double offset, unsigned char* buffer, double len), {
  // A promise that failed would leave the module waiting for good.
  try {
    return await Module["readLog"](fd, offset, len, (bytes, at) => HEAPU8.set(bytes, buffer + at));
  } catch (e) {
    return -1;
  }
});

ReadResult InputFile::read_at(std::uint64_t offset, unsigned char* buffer,
                              std::size_t len) const {
  if (offset > static_cast<std::uint64_t>(INT64_MAX) - len) return {0, false};  // beyond any file
  const double got = keldro_read_log(fd_of(handle_.get()), static_cast<double>(offset), buffer,
                                     static_cast<double>(len));
  if (got < 0) return {static_cast<std::size_t>(-1 - got), true};
  return {static_cast<std::size_t>(got), false};
}

// The page's CSV is written in place: it is a new file, or the device that
// hands each write to the page, never a file kept from an earlier run.
std::optional<OutputFile> OutputFile::create(std::string_view utf8_name,
                                             const InputFile& source) {
  std::string name = native_name(utf8_name);
  // Without O_TRUNC: whether this is the log itself is known only once open.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  FileHandle owner(fd);
  struct stat out {};
  struct stat in {};
  const bool same_file = ::fstat(fd, &out) != 0 ||
                         ::fstat(fd_of(source.native()), &in) != 0 ||
                         (out.st_dev == in.st_dev && out.st_ino == in.st_ino);
  // Only a regular file needs emptying.
  if (same_file || (S_ISREG(out.st_mode) && ::ftruncate(fd, 0) != 0)) return std::nullopt;
  return OutputFile(std::move(owner), FileHandle(), std::move(name), std::string());
}

bool OutputFile::close() {
  finished_ = true;
  return close_written();
}

bool OutputFile::abandon() {
  if (std::exchange(finished_, true)) return true;
  return close_written();
}

// No signals in a page, and its module runs in one thread.
InterruptsHeld::InterruptsHeld() {}
InterruptsHeld::~InterruptsHeld() {}
UnfinishedFileLock::UnfinishedFileLock() = default;
UnfinishedFileLock::~UnfinishedFileLock() = default;

}  // namespace keldro::platform
