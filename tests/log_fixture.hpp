// Logs for the unit tests: records with chosen fields, written to a
// temporary file that is removed again.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif
#ifdef __linux__
#include <sched.h>
#endif

#include "kvl_log.hpp"

namespace keldro::testing_support {

using Bytes = std::vector<unsigned char>;

// A record of filler bytes (never zero at a field's place) with the three
// fields set.
inline Bytes make_record(std::uint16_t depth, std::int32_t lat, std::int32_t lon) {
  Bytes r(static_cast<std::size_t>(record_size));
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<unsigned char>(i * 37 + 11);
  auto put = [&r](std::int64_t at, std::uint32_t v, int width) {
    for (int i = 0; i < width; ++i) {
      r[static_cast<std::size_t>(at + i)] = static_cast<unsigned char>(v >> (8 * i));
    }
  };
  put(depth_offset, depth, 2);
  put(latitude_offset, static_cast<std::uint32_t>(lat), 4);
  put(longitude_offset, static_cast<std::uint32_t>(lon), 4);
  return r;
}

// `records` valid records, each fix different from the one before:
// record n has latitude n, longitude -n.
inline Bytes make_log(std::int64_t records) {
  Bytes bytes;
  for (std::int64_t n = 0; n < records; ++n) {
    const Bytes r = make_record(static_cast<std::uint16_t>(100 + n % 1000),
                                static_cast<std::int32_t>(n), -static_cast<std::int32_t>(n));
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  return bytes;
}

// A folder of this test process's own inside the test temporary folder
// (TEST_TMPDIR or the system's), made on first use and removed with all it
// holds when the process ends. Two test runs at once (two presets, two
// checkouts) then never meet in one file name. Ends with a separator.
class ProcessTempDir {
 public:
  static const std::string& path() {
    static const ProcessTempDir dir;
    return dir.path_;
  }
  ProcessTempDir(const ProcessTempDir&) = delete;
  ProcessTempDir& operator=(const ProcessTempDir&) = delete;

 private:
  ProcessTempDir() : path_(make()) {}
  ~ProcessTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::u8path(path_), ignored);
  }

  static std::string make() {
    const std::string base = ::testing::TempDir();
#ifdef _WIN32
    // MinGW has no mkdtemp: the process id and a counter, created
    // exclusively (CreateDirectoryW underneath), the next name when taken.
    for (unsigned counter = 0; counter < 100000; ++counter) {
      const std::string name = base + "keldro-test-" + std::to_string(_getpid()) + "-" +
                               std::to_string(counter);
      std::error_code error;
      if (std::filesystem::create_directory(std::filesystem::u8path(name), error)) {
        return name + "\\";
      }
      if (error) break;  // a failure other than "exists"
    }
#else
    std::string pattern = base + "keldro-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) return pattern + "/";
#endif
    // Without a folder of its own no test can run safely: stop here, loudly.
    std::fprintf(stderr, "cannot make a temporary folder in %s\n", base.c_str());
    std::abort();
  }

  std::string path_;
};

// @return the path of `name` in this process's own temporary folder.
inline std::string temp_path(const std::string& name) { return ProcessTempDir::path() + name; }

// @return the whole of the file at `path` as bytes; empty where it cannot be read.
inline std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Makes or truncates the file at `path` to hold exactly `text`.
inline void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file in this process's temporary folder, named after the running test and
// `suffix`, holding `bytes`; removed when the object goes.
class TempFile {
 public:
  explicit TempFile(const Bytes& bytes, const std::string& suffix = ".KVL")
      : path_(temp_path(std::string("keldro_") +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                        suffix)) {
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

#if defined(__linux__) && defined(CPU_COUNT)
// Narrows the calling thread (and the threads it starts) to the first
// processor it may use, for as long as this lives. ok() says whether it
// could.
class OneProcessor {
 public:
  OneProcessor() {
    CPU_ZERO(&all_);
    if (sched_getaffinity(0, sizeof all_, &all_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (std::size_t cpu = 0; cpu < static_cast<std::size_t>(CPU_SETSIZE); ++cpu) {
      if (CPU_ISSET(cpu, &all_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ok_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneProcessor() {
    if (ok_) sched_setaffinity(0, sizeof all_, &all_);
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t all_;
  bool ok_ = false;
};

#endif

// Whether the last part of `path` is a name an unfinished CSV may have:
// "KL" and capitals or digits, 4 to 8 characters.
inline bool unfinished_name_like(std::string_view path) {
  const std::size_t slash = path.find_last_of("\\/");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.size() < 4 || name.size() > 8 || name.substr(0, 2) != "KL") return false;
  for (const char c : name.substr(2)) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// @return the paths of the unfinished CSVs beside `csv`.
inline std::vector<std::string> leftovers(const std::string& csv) {
  std::vector<std::string> found;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(csv).parent_path())) {
    if (unfinished_name_like(entry.path().filename().string())) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

}  // namespace keldro::testing_support
