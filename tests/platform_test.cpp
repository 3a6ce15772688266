// The mapped view's protection against a file cut short by another program.
#include "platform.hpp"

#include "log_fixture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace keldro::platform {
namespace {

TEST(FileView, NewViewMovedOverAnOldOneStaysProtected) {
#ifdef KELDRO_SIGBUS_UNTESTABLE
  GTEST_SKIP() << KELDRO_SIGBUS_UNTESTABLE;
#endif
  const std::string path = testing_support::temp_path("platform_test_view.bin");
  const std::vector<char> bytes(2 << 20, 'x');
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  {
    auto file = InputFile::open(path);
    ASSERT_TRUE(file.has_value());
    FileView view = FileView::map(*file, 0, 1 << 20);
    if (view.data() == nullptr) GTEST_SKIP() << "no mapping on this platform";
    // The second view is mapped before the first is released by the move.
    view = FileView::map(*file, 1 << 20, 1 << 20);
    ASSERT_NE(view.data(), nullptr);
    EXPECT_FALSE(view.cut_short());
    std::filesystem::resize_file(path, 0);
    volatile unsigned char byte = view.data()[4096];  // SIGBUS, handled
    EXPECT_EQ(byte, 0);
    EXPECT_TRUE(view.cut_short());
  }
  std::remove(path.c_str());
}

#ifndef _WIN32
// Only a page of the current view vanishing is the handler's to mend. A
// SIGBUS that another process sends (kill -BUS, sigqueue), even one that
// names an address inside the view, and a fault in some other mapping must
// end the process as they would without the handler, not be swallowed.
TEST(FileViewDeathTest, OtherSigbusIsNotSwallowed) {
#ifdef KELDRO_SIGBUS_UNTESTABLE
  GTEST_SKIP() << KELDRO_SIGBUS_UNTESTABLE;
#endif
  const std::string path = testing_support::temp_path("platform_test_sent.bin");
  const std::string other = testing_support::temp_path("platform_test_other.bin");
  const std::vector<char> bytes(1 << 20, 'x');
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  enum class How { kill, sigqueue, queued_naming_the_view, fault_elsewhere };
  // how
  const How cases[] = {How::kill, How::sigqueue, How::queued_naming_the_view,
                       How::fault_elsewhere};
  for (const How how : cases) {
    SCOPED_TRACE(static_cast<int>(how));
    EXPECT_EXIT(
        {
          auto file = InputFile::open(path);
          FileView view = FileView::map(*file, 0, 1 << 20);
          if (view.data() == nullptr) std::exit(3);
          switch (how) {
            case How::kill:
              ::kill(::getpid(), SIGBUS);
              break;
            case How::sigqueue:
              ::sigqueue(::getpid(), SIGBUS, sigval{});
              break;
            case How::queued_naming_the_view: {
#ifdef __linux__
              siginfo_t info{};
              info.si_signo = SIGBUS;
              info.si_code = SI_QUEUE;
              info.si_addr = const_cast<unsigned char*>(view.data()) + 4096;
              ::syscall(SYS_rt_sigqueueinfo, ::getpid(), SIGBUS, &info);
#else
              ::kill(::getpid(), SIGBUS);
#endif
              break;
            }
            case How::fault_elsewhere: {
              // A file mapped after the view (so usually below it), then cut.
              std::ofstream(other, std::ios::binary)
                  .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
              const int fd = ::open(other.c_str(), O_RDONLY);
              void* mapped = ::mmap(nullptr, 1 << 20, PROT_READ, MAP_SHARED, fd, 0);
              if (mapped == MAP_FAILED) std::exit(4);
              std::filesystem::resize_file(other, 0);
              volatile unsigned char byte = static_cast<unsigned char*>(mapped)[8192];
              (void)byte;
              break;
            }
          }
          std::exit(view.cut_short() ? 2 : 0);
        },
        testing::KilledBySignal(SIGBUS), "");
  }
  std::remove(path.c_str());
  std::remove(other.c_str());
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

}  // namespace
}  // namespace keldro::platform
