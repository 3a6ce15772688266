// The system calls under OutputFile's writes, on every system, the browser
// included. Internal to src/platform/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.hpp"

namespace keldro::platform {

// What one write did: `bytes` went into the file; `failed` means no more
// will (an error, or a write that took nothing).
struct Written {
  std::size_t bytes;
  bool failed;
};

// Writes some of `len` bytes at the file's position (an interrupted call is
// made again). @return how many it took, or that it failed.
Written write_some(FileHandle::Native file, const unsigned char* data, std::size_t len);

// Cuts a regular file to `size` bytes and puts its position there, so that
// what is written next leaves no hole. @return false when the file is not
// one that can be cut (a pipe, a device) or the cut failed.
bool cut_file(FileHandle::Native file, std::uint64_t size);

// Closes `file`. @return false when the close reported that some of what
// was written is lost.
bool close_file(FileHandle& file);

}  // namespace keldro::platform
