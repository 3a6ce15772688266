// The mapped view's protection against a file cut short by another program.
#include "platform.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace keldro::platform {
namespace {

TEST(FileView, NewViewMovedOverAnOldOneStaysProtected) {
#ifdef KELDRO_SIGBUS_UNTESTABLE
  GTEST_SKIP() << KELDRO_SIGBUS_UNTESTABLE;
#endif
  const std::string path = testing::TempDir() + "platform_test_view.bin";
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
// A SIGBUS that another process sends (kill -BUS, sigqueue) is not a page
// of the view vanishing: it must end the process as it would without our
// handler, not be swallowed while a view is mapped.
TEST(FileViewDeathTest, SigbusSentByAnotherProcessIsNotSwallowed) {
  const std::string path = testing::TempDir() + "platform_test_sent.bin";
  const std::vector<char> bytes(1 << 20, 'x');
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  struct Case {
    const char* how;
    bool queued;
  };
  // how        queued
  const Case cases[] = {{"kill", false}, {"sigqueue", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    EXPECT_EXIT(
        {
          auto file = InputFile::open(path);
          FileView view = FileView::map(*file, 0, 1 << 20);
          if (view.data() == nullptr) std::exit(3);
          if (c.queued) {
            ::sigqueue(::getpid(), SIGBUS, sigval{});
          } else {
            ::kill(::getpid(), SIGBUS);
          }
          std::exit(view.cut_short() ? 2 : 0);
        },
        testing::KilledBySignal(SIGBUS), "");
  }
  std::remove(path.c_str());
}
#endif

}  // namespace
}  // namespace keldro::platform
