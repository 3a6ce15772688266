// Reads through the platform layer: where a file ends, on each kind of file.
#include "platform/files.hpp"
#include "platform/processors.hpp"

#include "log_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sched.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>

namespace keldro::platform {
namespace {

TEST(InputFile, ReadsAtAnyOffsetEndAtTheEndOfTheFile) {
  struct Case {
    std::uint64_t offset;
    std::size_t len;
    std::size_t bytes;
  };
  // offset                len    bytes read
  const Case cases[] = {
      {0, 2000, 1000},
      {999, 10, 1},
      {1000, 10, 0},
      {(std::uint64_t{1} << 32) + 10, 10, 0},  // past 4 GiB: no wrap to offset 10
  };
  const testing_support::TempFile file(testing_support::Bytes(1000, 0x5A), ".bin");
  auto input = InputFile::open(file.path());
  ASSERT_TRUE(input.has_value());
  EXPECT_TRUE(input->positionable());
  EXPECT_EQ(input->size(), 1000u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<unsigned char> buffer(c.len);
    const ReadResult got = input->read_at(c.offset, buffer.data(), c.len);
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_FALSE(got.error);
  }
}

#ifdef _WIN32
// A read of 0 bytes from a pipe only means that the writer wrote 0 bytes:
// the data goes on until the writer closes its end. The pipe carries
// messages, so that the empty write reaches the reader as an empty read
// under Wine too (which drops 0-byte writes to a byte pipe).
TEST(InputFile, PipeReadsOnPastAZeroByteWrite) {
  const std::wstring name = L"\\\\.\\pipe\\keldro-test-" + std::to_wstring(GetCurrentProcessId());
  const HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND,
                                         PIPE_TYPE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  std::thread writer([server] {
    ConnectNamedPipe(server, nullptr);  // or the client was first: ERROR_PIPE_CONNECTED
    const std::vector<unsigned char> bytes(150, 0x41);
    DWORD put = 0;
    // Pauses, so that the reader is waiting when each write comes.
    WriteFile(server, bytes.data(), 100, &put, nullptr);
    Sleep(200);
    WriteFile(server, bytes.data(), 0, &put, nullptr);
    Sleep(200);
    WriteFile(server, bytes.data() + 100, 50, &put, nullptr);
    Sleep(200);
    CloseHandle(server);
  });
  std::string utf8_name;
  for (const wchar_t c : name) utf8_name += static_cast<char>(c);
  auto input = InputFile::open(utf8_name);
  ASSERT_TRUE(input.has_value());
  EXPECT_FALSE(input->positionable());
  std::vector<unsigned char> buffer(1000);
  const ReadResult got = input->read_next(buffer.data(), buffer.size());
  writer.join();
  EXPECT_EQ(got.bytes, 150u);
  EXPECT_FALSE(got.error);
}

// Devices that give 0 bytes on every read end there, at once.
TEST(InputFile, DeviceEndsAtTheFirstEmptyRead) {
  // device
  const char* const cases[] = {"NUL", "\\\\.\\NUL"};
  for (const char* name : cases) {
    SCOPED_TRACE(name);
    auto input = InputFile::open(name);
    ASSERT_TRUE(input.has_value());
    EXPECT_FALSE(input->positionable());
    std::vector<unsigned char> buffer(1000);
    const ReadResult got = input->read_next(buffer.data(), buffer.size());
    EXPECT_EQ(got.bytes, 0u);
    EXPECT_FALSE(got.error);
  }
}
#endif

#ifndef _WIN32
// A log copied from a card may arrive as trip.kvl; the program asks for
// trip.KVL. Only the extension's case may differ, and only one file may
// fit, or the name is left as it is (and the open then fails).
TEST(ExtensionCase, OtherCaseTakenOnlyWhenExactlyOneFits) {
  struct Row {
    const char* what;
    std::vector<std::string> files;  // in the folder, "sub/" holding them
    const char* asked;
    const char* expected;
  };
  //   what                      files                          asked             expected
  const Row rows[] = {
      {"lower-case extension",  {"trip.kvl"},                  "trip.KVL",       "trip.kvl"},
      {"mixed-case extension",  {"trip.kVl"},                  "trip.KVL",       "trip.kVl"},
      {"exact name wins",       {"trip.KVL", "trip.kvl"},      "trip.KVL",       "trip.KVL"},
      {"two fit: none taken",   {"trip.kvl", "trip.Kvl"},      "trip.KVL",       "trip.KVL"},
      {"base in another case",  {"TRIP.kvl", "Trip.KVL"},      "trip.KVL",       "trip.KVL"},
      {"longer or shorter",     {"trip.kvl2", "trip.kv"},      "trip.KVL",       "trip.KVL"},
      {"dots in the base",      {"my.trip.kvl", "my.TRIP.KVL"}, "my.trip.KVL",   "my.trip.kvl"},
      {"other extension",       {"trip.csv"},                  "trip.KVL",       "trip.KVL"},
      {"folder, backslash",     {"trip.kvl"},                  "sub\\trip.KVL",  "sub/trip.kvl"},
      {"nothing there",         {},                            "trip.KVL",       "trip.KVL"},
  };
  const std::filesystem::path root = testing_support::temp_path("platform_test_case");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "sub");
    const bool in_sub = std::string_view(row.asked).rfind("sub", 0) == 0;
    for (const std::string& file : row.files) {
      std::ofstream(root / (in_sub ? "sub" : "") / file) << "x";
    }
    const std::string prefix = root.string() + "/";
    EXPECT_EQ(with_extension_case_found(prefix + row.asked), prefix + row.expected);
  }
  std::filesystem::remove_all(root);
}
#endif

// The conversion reads ahead in a second thread only when the process may
// run on a second processor, so the count must follow the affinity that
// `taskset -c 0` or `start /affinity 1` sets, not the processors installed.
TEST(Processors, CountFollowsTheAffinity) {
  const unsigned before = usable_processors();
  ASSERT_GE(before, 1u);
#ifdef _WIN32
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), process & (~process + 1)));
  EXPECT_EQ(usable_processors(), 1u);
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), process));
#elif defined(__linux__) && defined(CPU_COUNT)
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(before, static_cast<unsigned>(CPU_COUNT(&all)));
  {
    const testing_support::OneProcessor pinned;
    ASSERT_TRUE(pinned.ok());
    EXPECT_EQ(usable_processors(), 1u);
  }
#else
  GTEST_SKIP() << "no affinity mask to narrow on this system";
#endif
  EXPECT_EQ(usable_processors(), before);
}

}  // namespace

}  // namespace keldro::platform
