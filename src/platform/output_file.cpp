// What OutputFile is on every system, the browser included: what it holds,
// that one dropped unfinished counts as a failed run, its writes and where
// their whole lines end. How it is opened and put in place is in
// replacing.cpp (and the browser's in web/files.cpp).
#include "platform/output_file.hpp"

#include <optional>
#include <utility>

#include "platform/interrupt_watch.hpp"
#include "platform/writing.hpp"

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
      log_(other.log_),
      name_(std::move(other.name_)),
      temp_name_(std::move(other.temp_name_)),
      replacing_(other.replacing_),
      new_file_(other.new_file_),
      finished_(std::exchange(other.finished_, true)),
      fail_close_(other.fail_close_),
      written_(other.written_),
      whole_lines_(other.whole_lines_) {}

OutputFile::~OutputFile() {
  if (!finished_) abandon();
}

bool OutputFile::write(const unsigned char* data, std::size_t len) {
  // The unfinished file may take the CSV's name in the interrupt handler:
  // keep it off until a failed write is cut back to whole lines, so that
  // no cut line is ever named. A write to a local file does not wait on
  // anyone; the lines go on being written as before.
  std::optional<UnfinishedFileLock> held;
  if (!temp_name_.empty()) held.emplace();
  while (len > 0) {
    const Written put = write_some(handle_.get(), data, len);
    accepted(data, put.bytes);
    if (put.failed) {
      cut_to_whole_lines();
      return false;
    }
    data += put.bytes;
    len -= put.bytes;
  }
  return true;
}

void OutputFile::accepted(const unsigned char* data, std::size_t len) {
  written_ += len;
  for (std::size_t i = len; i > 0; --i) {
    if (data[i - 1] == '\n') {
      whole_lines_ = written_ - (len - i);
      return;
    }
  }
}

void OutputFile::cut_to_whole_lines() {
  // Pipes and devices cannot be cut; what they took is gone already.
  if (whole_lines_ != written_ && cut_file(handle_.get(), whole_lines_)) written_ = whole_lines_;
}

bool OutputFile::close_written() {
  const bool closed = close_file(handle_);
  return closed && !std::exchange(fail_close_, false);
}

}  // namespace keldro::platform
