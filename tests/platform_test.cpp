// The mapped view's protection against a file cut short by another program.
#include "platform.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace keldro::platform
