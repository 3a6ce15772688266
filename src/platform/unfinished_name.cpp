// The names of unfinished CSVs, and the random numbers they are drawn from.
#include "platform/unfinished_name.hpp"

#include <mutex>
#include <random>

#include "platform/files.hpp"

namespace keldro::platform {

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

// The tests' way to lay out the names a run will try (declared only in
// their own header): the draws then go on from `seed`.
void seed_unfinished_names(std::uint64_t seed) {
  Counter& counter = unfinished_counter();
  const std::lock_guard<std::mutex> held(counter.lock);
  counter.next = seed == 0 ? 1 : seed;
}

std::string unfinished_name(std::string_view utf8_name, std::uint64_t random) {
  const std::size_t folder_end = own_name_start(utf8_name);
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
