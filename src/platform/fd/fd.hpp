// Helpers for the systems whose files are file descriptors: POSIX and the
// browser build (Emscripten's file system). Internal to src/platform/.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "platform/files.hpp"

// Logs of several GiB are common. A 32-bit build whose off_t stayed 32 bits
// would refuse them at open (EOVERFLOW) or wrap positions: build with
// _FILE_OFFSET_BITS=64 there.
static_assert(sizeof(off_t) >= 8, "file offsets must be 64-bit on every target");

namespace keldro::platform {

inline int fd_of(FileHandle::Native handle) { return static_cast<int>(handle); }

// Windows names use backslashes; a name typed for the sounder's PC
// ("logs\trip") reaches the same file here. A drive prefix is left alone.
inline std::string native_name(std::string_view utf8_name) {
  std::string name(utf8_name);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

// @return argv as strings, program path first: the names are UTF-8, or
// whatever bytes the user's locale made of them, passed on as they are.
std::vector<std::string> copy_arguments(int argc, char** argv);

// Calls read_some(done) (a read() or pread() of the rest after `done`
// bytes) until `len` bytes are in, the file ends, or it fails (EINTR is
// retried).
template <class ReadSome>
ReadResult read_fully(std::size_t len, ReadSome read_some) {
  std::size_t done = 0;
  while (done < len) {
    const auto got = read_some(done);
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

}  // namespace keldro::platform
