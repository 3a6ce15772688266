// The parts of the platform layer that are the same wherever files are file
// descriptors: on POSIX and in the browser build. Positioned reads and most
// of the CSV differ, and stay in each system's source.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform.hpp"
#include "platform/fd_files.hpp"

namespace keldro::platform {

void FileHandle::reset(Native handle) {
  if (native_ != closed) ::close(fd_of(native_));
  native_ = handle;
}

std::size_t name_units(std::string_view utf8_name) { return utf8_name.size(); }

void OutputFile::cut_to_whole_lines() {
  // Pipes and devices (the page's CSV device among them) cannot be cut;
  // what they took is gone already.
  const int fd = fd_of(handle_.get());
  struct stat st {};
  if (whole_lines_ == written_ || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  // The offset too: a line written after this must not leave a hole.
  if (::ftruncate(fd, static_cast<off_t>(whole_lines_)) == 0 &&
      ::lseek(fd, static_cast<off_t>(whole_lines_), SEEK_SET) >= 0) {
    written_ = whole_lines_;
  }
}

std::optional<InputFile> InputFile::open(std::string_view utf8_name) {
  const std::string name = native_name(utf8_name);
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  FileHandle owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  // A pipe, socket or terminal refuses to seek: it is read front to back.
  const bool positionable = ::lseek(fd, 0, SEEK_CUR) != -1;
  return InputFile(owner.release(), positionable);
}

ReadResult InputFile::read_next(unsigned char* buffer, std::size_t len) {
  return read_fully(len, [&](std::size_t done) {
    return ::read(fd_of(handle_.get()), buffer + done, len - done);
  });
}

std::uint64_t InputFile::size() const {
  struct stat st {};
  if (::fstat(fd_of(handle_.get()), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace keldro::platform
