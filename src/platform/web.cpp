// The platform layer in the browser (Emscripten): the page's worker lays the
// dropped log and the CSV out in Emscripten's in-memory file system, and the
// core reaches them through its POSIX calls, except for the reads of the log,
// which the page does (see InputFile::read_at). No signals, no process
// arguments.
#include "platform.hpp"
#include "platform/fd_files.hpp"

#include <emscripten.h>

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace keldro::platform {

std::vector<std::string> start_process(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  return args;
}

void write_console(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (put <= 0) return;  // nobody to tell
    done += static_cast<std::size_t>(put);
  }
}

// A page has no console input to wait on: nobody could answer.
void wait_for_key() {}

unsigned usable_processors() { return 1; }  // a page's module runs in one thread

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

bool OutputFile::write(const unsigned char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t put = ::write(fd_of(handle_.get()), data, len);
    if (put <= 0) {
      cut_to_whole_lines();
      return false;
    }
    accepted(data, static_cast<std::size_t>(put));
    data += put;
    len -= static_cast<std::size_t>(put);
  }
  return true;
}

// No signals in a page, and its module runs in one thread.
InterruptsHeld::InterruptsHeld() {}
InterruptsHeld::~InterruptsHeld() {}

bool OutputFile::close_written() {
  const bool closed = ::close(fd_of(handle_.release())) == 0;
  return closed && !std::exchange(fail_close_, false);
}

bool OutputFile::close() {
  finished_ = true;
  return close_written();
}

bool OutputFile::abandon() {
  if (std::exchange(finished_, true)) return true;
  return close_written();
}

}  // namespace keldro::platform
