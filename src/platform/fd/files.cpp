// Files as file descriptors, the same on POSIX and in the browser build:
// opening and reading the log front to back, and the CSV's writes. Each
// system reads the log at an offset in its own way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/fd/fd.hpp"
#include "platform/files.hpp"
#include "platform/writing.hpp"

namespace keldro::platform {

void FileHandle::reset(Native handle) {
  if (native_ != closed) ::close(fd_of(native_));
  native_ = handle;
}

std::size_t name_units(std::string_view utf8_name) { return utf8_name.size(); }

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

Written write_some(FileHandle::Native file, const unsigned char* data, std::size_t len) {
  for (;;) {
    const ssize_t put = ::write(fd_of(file), data, len);
    if (put > 0) return {static_cast<std::size_t>(put), false};
    if (put == 0 || errno != EINTR) return {0, true};
  }
}

bool cut_file(FileHandle::Native file, std::uint64_t size) {
  // Pipes and devices (the page's CSV device among them) cannot be cut.
  const int fd = fd_of(file);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The offset too: a line written after this must not leave a hole.
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
         ::lseek(fd, static_cast<off_t>(size), SEEK_SET) >= 0;
}

bool close_file(FileHandle& file) {
  // After a failed close the descriptor is gone on Linux; never retry it.
  return ::close(fd_of(file.release())) == 0 || errno == EINTR;
}

}  // namespace keldro::platform
