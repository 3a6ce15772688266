// Any bytes as a log: the conversion must give the same CSV bytes and
// counts as a second, deliberately plain implementation that reads the whole
// file and formats with printf.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "convert.hpp"

namespace {

struct Expected {
  std::string csv;
  std::int64_t records = 0;
  std::int64_t points = 0;
};

long le(const std::uint8_t* p, int bytes) {
  unsigned long v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  if (bytes == 4 && v >= 0x8000'0000ul) return static_cast<long>(v) - 0x1'0000'0000l;
  return static_cast<long>(v);
}

Expected plain_convert(const std::uint8_t* data, std::size_t size) {
  Expected e;
  bool have_last = false;
  long last[3] = {0, 0, 0};
  for (std::size_t at = 0;; at += 512, ++e.records) {
    // A record counts once it holds the fields read; a record whose depth
    // is out of range needs only its depth.
    if (at + 74 > size) break;
    const long depth = le(data + at + 72, 2);
    if (depth < 10 || depth > 10000) continue;
    if (at + 112 > size) break;
    const long lat = le(data + at + 108, 4);
    const long lon = le(data + at + 104, 4);
    if (lat < -5400000 || lat > 5400000 || lon < -10800000 || lon > 10800000) continue;
    if (have_last && last[0] == lat && last[1] == lon && last[2] == depth) continue;
    char line[64];
    std::snprintf(line, sizeof line, "%.5f,%.5f,%.1f\r\n", lat / 60000.0, lon / 60000.0,
                  depth / 10.0);
    e.csv += line;
    last[0] = lat;
    last[1] = lon;
    last[2] = depth;
    have_last = true;
    ++e.points;
  }
  return e;
}

// One scratch folder per fuzzing process, removed when it exits.
std::string made_folder;

void remove_folder() { std::filesystem::remove_all(made_folder); }

const std::string& folder() {
  if (made_folder.empty()) {
    char name[] = "/tmp/keldro-fuzz-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    made_folder = name;
    std::atexit(remove_folder);
  }
  return made_folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string base = folder() + "/log";
  {
    std::ofstream out(base + ".KVL", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const keldro::RunReport report = keldro::run_conversion(base);
  std::ifstream in(base + ".CSV", std::ios::binary);
  const std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  const Expected expected = plain_convert(data, size);
  if (report.status != keldro::RunStatus::done || report.records != expected.records ||
      report.points != expected.points || csv != expected.csv) {
    std::fprintf(stderr, "conversion differs: status %d, records %lld/%lld, points %lld/%lld\n",
                 static_cast<int>(report.status), static_cast<long long>(report.records),
                 static_cast<long long>(expected.records), static_cast<long long>(report.points),
                 static_cast<long long>(expected.points));
    std::abort();
  }
  return 0;
}
