// The log's positioned reads on POSIX.
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "platform/fd/fd.hpp"
#include "platform/files.hpp"

namespace keldro::platform {

// Reads len bytes at offset with pread, which leaves the descriptor's file position unchanged.
ReadResult InputFile::read_at(std::uint64_t offset, unsigned char* buffer,
                              std::size_t len) const {
  // Keeps offset + len within INT64_MAX, so the off_t passed to pread cannot overflow.
  if (offset > static_cast<std::uint64_t>(INT64_MAX) - len) return {0, false};  // beyond any file
  return read_fully(len, [&](std::size_t done) {
    // Each call picks up after the done bytes already read, at buffer + done and offset + done.
    return ::pread(fd_of(handle_.get()), buffer + done, len - done,
                   static_cast<off_t>(offset + done));
  });
}

}  // namespace keldro::platform
