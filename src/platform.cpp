// The one file that knows which operating system it runs on.
#include "platform.hpp"

#include <cstdio>

#ifdef _WIN32
#error "The Windows file layer is not written yet"
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace keldro::platform {

void write_console(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

#ifndef _WIN32

namespace {

constexpr InputFile::Handle closed_handle = -1;

int fd_of(InputFile::Handle handle) { return static_cast<int>(handle); }

// Windows names use backslashes; a name typed for the sounder's PC
// ("logs\trip") reaches the same file here. A drive prefix is left alone.
std::string native_name(std::string_view utf8_name) {
  std::string name(utf8_name);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

void close_fd(InputFile::Handle handle) {
  if (handle != closed_handle) ::close(fd_of(handle));
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  return args;
}

std::size_t name_units(std::string_view utf8_name) { return utf8_name.size(); }

std::optional<InputFile> InputFile::open(std::string_view utf8_name) {
  const std::string name = native_name(utf8_name);
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return InputFile(fd);
}

ReadResult InputFile::read_at(std::uint64_t offset, unsigned char* buffer,
                              std::size_t len) const {
  std::size_t done = 0;
  while (done < len) {
    const std::uint64_t at = offset + done;
    if (at > static_cast<std::uint64_t>(INT64_MAX)) break;  // beyond any file
    const ssize_t got = ::pread(fd_of(handle_), buffer + done, len - done,
                                static_cast<off_t>(at));
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      return {done, true};
    }
  }
  return {done, false};
}

InputFile::InputFile(InputFile&& other) noexcept : handle_(other.handle_) {
  other.handle_ = closed_handle;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    close_fd(handle_);
    handle_ = other.handle_;
    other.handle_ = closed_handle;
  }
  return *this;
}

InputFile::~InputFile() { close_fd(handle_); }

std::optional<OutputFile> OutputFile::create(std::string_view utf8_name,
                                             const InputFile& source) {
  const std::string name = native_name(utf8_name);
  // Opened without O_TRUNC: whether this is the log itself is known only
  // once it is open, and by then truncation would have destroyed it.
  int fd;
  do {
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat out {};
  struct stat in {};
  const bool same_file = ::fstat(fd, &out) != 0 ||
                         ::fstat(fd_of(source.handle_), &in) != 0 ||
                         (out.st_dev == in.st_dev && out.st_ino == in.st_ino);
  // Devices such as /dev/null cannot be truncated and need not be.
  if (same_file || (S_ISREG(out.st_mode) && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return std::nullopt;
  }
  return OutputFile(fd);
}

bool OutputFile::write(const unsigned char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t put = ::write(fd_of(handle_), data, len);
    if (put > 0) {
      data += put;
      len -= static_cast<std::size_t>(put);
    } else if (put == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool OutputFile::close() {
  const int fd = fd_of(handle_);
  handle_ = closed_handle;
  // After a failed close the descriptor is gone on Linux; never retry it.
  return ::close(fd) == 0 || errno == EINTR;
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(other.handle_) {
  other.handle_ = closed_handle;
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close_fd(handle_);
    handle_ = other.handle_;
    other.handle_ = closed_handle;
  }
  return *this;
}

OutputFile::~OutputFile() { close_fd(handle_); }

#endif  // !_WIN32

}  // namespace keldro::platform
