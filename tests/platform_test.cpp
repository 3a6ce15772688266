// Reads through the platform layer: where a file ends, on each kind of file.
#include "platform.hpp"

#include "log_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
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
#include <sys/wait.h>
#include <time.h>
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

// The reader thread is given up when the system keeps the threads waiting
// to run: that wait must be counted where two busy threads share one
// processor, and not where one runs alone, for the calling thread and for
// another one asked after by its id.
TEST(Processors, WaitToRunIsCountedWhereThreadsShareAProcessor) {
  const std::int64_t me = this_thread_id();
  if (thread_wait_to_run_ns(me) < 0) GTEST_SKIP() << "SKIPPED: this system does not tell";
#if defined(__linux__) && defined(CPU_COUNT)
  using testing_support::Spinner;
  // A thread that spins all along has waited to run whatever time it did
  // not run: the time passed less its processor time, whatever else runs
  // on the machine. Measured spinning alone, then beside a busy thread on
  // the same processor (where it waits half the time or more).
  const auto cpu_ns = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  struct Spell {
    std::int64_t waited;
    std::int64_t not_run;  // time passed less processor time
  };
  Spell spun[2] = {};
  std::int64_t asleep = 0;
  std::int64_t its_wait = 0;
  {
    const testing_support::OneProcessor pinned;
    ASSERT_TRUE(pinned.ok());
    for (const bool shared : {false, true}) {
      std::optional<Spinner> other;
      if (shared) other.emplace(this_thread_id);
      const auto start = std::chrono::steady_clock::now();
      const std::int64_t cpu = cpu_ns();
      const std::int64_t before = thread_wait_to_run_ns(me);
      testing_support::spin_for(std::chrono::milliseconds(200));
      const std::int64_t waited = thread_wait_to_run_ns(me) - before;
      const std::int64_t ran = cpu_ns() - cpu;
      const auto passed = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - start);
      spun[shared] = {waited, passed.count() - ran};
    }
    // 200 ms asleep (no wait to run) while two other threads spin: one of
    // them, asked after by its id, waits half the time or more.
    const Spinner first(this_thread_id);
    const Spinner second(this_thread_id);
    EXPECT_NE(first.id(), me);
    const std::int64_t before = thread_wait_to_run_ns(me);
    const std::int64_t its_before = thread_wait_to_run_ns(first.id());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    asleep = thread_wait_to_run_ns(me) - before;
    its_wait = thread_wait_to_run_ns(first.id()) - its_before;
  }
  // Some kernels (delay accounting switched off) write zeros there.
  if (spun[0].waited == 0 && spun[1].waited == 0) GTEST_SKIP() << "SKIPPED: this kernel counts no waits";
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "beside a busy thread" : "alone");
    EXPECT_NEAR(static_cast<double>(spun[shared].waited), static_cast<double>(spun[shared].not_run),
                30e6)
        << "ns waited to run against ns not run in 200 ms of spinning";
  }
  EXPECT_GT(spun[1].waited, 60'000'000) << "ns waited to run in 200 ms beside a busy thread";
  EXPECT_GT(its_wait, 60'000'000) << "ns another thread waited to run in 200 ms beside a busy one";
  EXPECT_LT(asleep, its_wait) << "ns waited to run: " << asleep << " by this thread asleep, "
                              << its_wait << " by the other";
#endif
}

}  // namespace
#ifdef __linux__
// Lays out a /proc/self of our own and the cgroup folders it names; "@" in
// a text stands for the scratch folder.
struct QuotaTree {
  std::string mountinfo;
  std::string cgroup;
  std::vector<std::pair<std::string, std::string>> files;  // path under the scratch folder, text
};

std::string with_root(std::string text, const std::string& root) {
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + root.size())) {
    text.replace(at, 1, root);
  }
  return text;
}

// A container given one processor's time shows every processor: the
// quota, not the affinity, says one thread at a time will run.
TEST(Processors, CpuQuotaOfTheCgroupsAndTheirParents) {
  const std::string v2 = "30 22 0:26 / @/v2 rw - cgroup2 cgroup2 rw\n";
  const std::string v1 = "31 22 0:29 / @/cpu,cpuacct rw,relatime shared:7 - cgroup cgroup rw,cpu,cpuacct\n";
  struct Case {
    const char* what;
    QuotaTree tree;
    unsigned processors;
  };
  // what                                     tree                                                  processors
  const Case cases[] = {
      {"v2, half a processor", {v2, "0::/box\n", {{"v2/box/cpu.max", "50000 100000\n"}}}, 1},
      {"v2, one and a half", {v2, "0::/box\n", {{"v2/box/cpu.max", "150000 100000\n"}}}, 1},
      {"v2, two and a half", {v2, "0::/box\n", {{"v2/box/cpu.max", "250000 100000\n"}}}, 2},
      {"v2, no quota", {v2, "0::/box\n", {{"v2/box/cpu.max", "max 100000\n"}}}, 0},
      {"v2, the parent's is less",
       {v2, "0::/a/b\n", {{"v2/a/b/cpu.max", "400000 100000\n"}, {"v2/a/cpu.max", "100000 100000\n"}}},
       1},
      {"v2, the root of a container's own namespace",
       {v2, "0::/\n", {{"v2/cpu.max", "100000 100000\n"}}},
       1},
      {"v2, a mount of a cgroup's own folder",
       {"30 22 0:26 /docker/abc @/v2 rw - cgroup2 cgroup2 rw\n", "0::/docker/abc\n",
        {{"v2/cpu.max", "50000 100000\n"}}},
       1},
      {"v1, joint cpu,cpuacct",
       {v1, "4:cpu,cpuacct:/box\n",
        {{"cpu,cpuacct/box/cpu.cfs_quota_us", "50000\n"}, {"cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}}},
       1},
      {"v1, no quota (-1)",
       {v1, "4:cpu,cpuacct:/box\n",
        {{"cpu,cpuacct/box/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}}},
       0},
      {"v1, a cpuacct-only line is not the cpu's",
       {v1, "5:cpuacct:/box\n4:cpu,cpuacct:/\n",
        {{"cpu,cpuacct/box/cpu.cfs_quota_us", "50000\n"}, {"cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}}},
       0},
      {"v1 and v2 both: the least",
       {v2 + v1, "4:cpu,cpuacct:/box\n0::/box\n",
        {{"cpu,cpuacct/box/cpu.cfs_quota_us", "300000\n"},
         {"cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"},
         {"v2/box/cpu.max", "200000 100000\n"}}},
       2},
      {"no cgroup file systems", {"", "0::/\n", {}}, 0},
      {"unreadable numbers", {v2, "0::/box\n", {{"v2/box/cpu.max", "lots 0\n"}}}, 0},
      {"a zero period", {v2, "0::/box\n", {{"v2/box/cpu.max", "50000 0\n"}}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = testing_support::temp_path("quota");
    std::filesystem::remove_all(root);
    const std::filesystem::path proc = std::filesystem::path(root) / "proc-self";
    std::filesystem::create_directories(proc);
    std::ofstream(proc / "mountinfo") << with_root(c.tree.mountinfo, root);
    std::ofstream(proc / "cgroup") << c.tree.cgroup;
    for (const auto& [path, text] : c.tree.files) {
      const std::filesystem::path file = std::filesystem::path(root) / path;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << text;
    }
    EXPECT_EQ(processors_in_cpu_quota(proc.string()), c.processors);
    std::filesystem::remove_all(root);
  }
}

// The same through the kernel: a child moved into a cgroup of its own with
// half a processor's quota counts one processor. Needs root and a cgroup
// file system with the cpu controller that may be written.
TEST(Processors, CountFollowsTheKernelsCpuQuota) {
  if (geteuid() != 0) GTEST_SKIP() << "SKIPPED: making a cgroup needs root";
  if (usable_processors() < 2) GTEST_SKIP() << "SKIPPED: only one processor to begin with";
  namespace fs = std::filesystem;
  struct Kind {
    fs::path parent;
    const char* quota_file;
    const char* quota;
  };
  std::vector<Kind> kinds;
  std::error_code error;
  if (fs::exists("/sys/fs/cgroup/cgroup.controllers", error)) {
    std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
    std::string word;
    while (controllers >> word) {
      if (word == "cpu") kinds.push_back({"/sys/fs/cgroup", "cpu.max", "50000 100000"});
    }
  }
  if (fs::exists("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", error)) {
    kinds.push_back({"/sys/fs/cgroup/cpu", "cpu.cfs_quota_us", "50000"});
  }
  if (kinds.empty()) GTEST_SKIP() << "SKIPPED: no cgroup file system with the cpu controller";
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.parent.string());
    const fs::path group = kind.parent / ("keldro-test-" + std::to_string(getpid()));
    if (!fs::create_directory(group, error)) {
      GTEST_SKIP() << "SKIPPED: cannot make a cgroup in " << kind.parent << ": " << error.message();
    }
    {
      std::ofstream quota(group / kind.quota_file);
      quota << kind.quota << std::flush;
      ASSERT_TRUE(quota.good());
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::ofstream procs(group / "cgroup.procs");
      procs << getpid() << std::flush;
      if (!procs.good()) _exit(3);
      _exit(usable_processors() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    fs::remove(group, error);  // empty again once the child is gone
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 3) << "could not move the child into " << group;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child counted more than one processor";
  }
}
#endif

}  // namespace keldro::platform
