// The tests' ways into the platform layer, which the program itself never
// takes: only tests include this header.
#pragma once

#include <cstdint>

#include "platform/output_file.hpp"

namespace keldro::platform {

// The draws of unfinished names then go on from `seed`, so that a test can
// lay out the names a run will try (defined in the library).
void seed_unfinished_names(std::uint64_t seed);

struct OutputFileSeams {
  // The next close of the file written reports an error, as a file system
  // that loses data at close would, after closing it.
  static void fail_next_close(OutputFile& file) { file.fail_close_ = true; }
};

}  // namespace keldro::platform
