// The parts of OutputFile that are the same on every system: what it holds,
// and that one dropped unfinished counts as a failed run. The rest is in
// each system's source.
#include <utility>

#include "platform.hpp"

namespace keldro::platform {

OutputFile::OutputFile(FileHandle written, FileHandle existing, std::string name,
                       std::string temp_name)
    : handle_(std::move(written)),
      existing_(std::move(existing)),
      name_(std::move(name)),
      temp_name_(std::move(temp_name)),
      replacing_(!temp_name_.empty()) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : handle_(std::move(other.handle_)),
      existing_(std::move(other.existing_)),
      name_(std::move(other.name_)),
      temp_name_(std::move(other.temp_name_)),
      replacing_(other.replacing_),
      new_file_(other.new_file_),
      finished_(std::exchange(other.finished_, true)),
      fail_close_(other.fail_close_) {}

OutputFile::~OutputFile() {
  if (!finished_) abandon();
}

}  // namespace keldro::platform
