// The parts of OutputFile that are the same on every system: what it holds,
// that one dropped unfinished counts as a failed run, where its whole lines
// end, and the names of unfinished files. The rest is in each system's
// source.
#include <mutex>
#include <cstring>
#include <random>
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
      log_device_(other.log_device_),
      log_inode_(other.log_inode_),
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

void OutputFile::accepted(const unsigned char* data, std::size_t len) {
  written_ += len;
  for (std::size_t i = len; i > 0; --i) {
    if (data[i - 1] == '\n') {
      whole_lines_ = written_ - (len - i);
      return;
    }
  }
}

namespace {

// splitmix64: every seed gives a sequence of well-mixed numbers, so that
// consecutive draws differ in every character of a name.
std::uint64_t mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

// The next draw's input; 0 until the first draw seeds it. Under a mutex,
// not a 64-bit atomic: ARMv6 has none, and libatomic's stand-in would
// change what the 32-bit ARM program asks of its processor.
struct Counter {
  std::mutex lock;
  std::uint64_t next = 0;
};
Counter& unfinished_counter() {
  static Counter counter;
  return counter;
}

}  // namespace

std::uint64_t next_unfinished_random() {
  Counter& counter = unfinished_counter();
  const std::lock_guard<std::mutex> held(counter.lock);
  if (counter.next == 0) {
    // Process ids repeat (in a container, after a reboot); the system's own
    // randomness does not.
    std::random_device device;
    counter.next = (std::uint64_t{device()} << 32) ^ device() ^ 1u;
  }
  const std::uint64_t input = counter.next;
  counter.next += 0x9e3779b97f4a7c15u;
  if (counter.next == 0) counter.next = 1;  // 0 means "not seeded"
  return mix(input);
}

void seed_unfinished_names_for_test(std::uint64_t seed) {
  Counter& counter = unfinished_counter();
  const std::lock_guard<std::mutex> held(counter.lock);
  counter.next = seed == 0 ? 1 : seed;
}

std::string unfinished_name(std::string_view utf8_name, std::uint64_t random) {
  std::size_t folder_end = utf8_name.find_last_of("\\/") + 1;  // 0 without a folder
#ifdef _WIN32
  // "D:trip.CSV" is in drive D's current folder, not in this one.
  if (folder_end == 0 && utf8_name.size() >= 2 && utf8_name[1] == ':') folder_end = 2;
#endif
  const std::size_t own = name_units(utf8_name.substr(folder_end));
  const std::size_t length = own < 4 ? 4 : own > 8 ? 8 : own;
  static constexpr char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string name(utf8_name.substr(0, folder_end));
  name += "KL";
  for (std::size_t i = 2; i < length; ++i) {
    name += alphabet[random % 36];
    random /= 36;
  }
  return name;
}

}  // namespace keldro::platform
