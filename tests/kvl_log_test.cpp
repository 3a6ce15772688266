// Decoding, range limits and the readers' handling of the end of a log.
#include "kvl_log.hpp"

#include "log_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace keldro {
namespace {

using testing_support::Bytes;
using testing_support::make_log;
using testing_support::make_record;

// A temporary log, opened as the scan opens it. Callers ASSERT that it
// opened before they use it.
class TempLog : public testing_support::TempFile {
 public:
  using TempFile::TempFile;
  std::optional<LogStream> open() const { return LogStream::open(path()); }
};

TEST(RangeLimits, BoundariesAreInclusive) {
  struct Case {
    std::int64_t raw;
    bool depth_ok, latitude_ok, longitude_ok;
  };
  // raw          depth  lat    lon
  const Case cases[] = {
      {0, false, true, true},
      {9, false, true, true},
      {10, true, true, true},
      {10000, true, true, true},
      {10001, false, true, true},
      {65535, false, true, true},
      {-1, false, true, true},
      {5'400'000, false, true, true},
      {-5'400'000, false, true, true},
      {5'400'001, false, false, true},
      {-5'400'001, false, false, true},
      {10'800'000, false, false, true},
      {-10'800'000, false, false, true},
      {10'800'001, false, false, false},
      {-10'800'001, false, false, false},
      {INT32_MIN, false, false, false},
      {INT32_MAX, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    if (c.raw >= 0 && c.raw <= 65535) {
      EXPECT_EQ(depth_valid(depth_of(static_cast<std::uint16_t>(c.raw))), c.depth_ok);
    }
    EXPECT_EQ(latitude_valid(static_cast<std::int32_t>(c.raw)), c.latitude_ok);
    EXPECT_EQ(longitude_valid(static_cast<std::int32_t>(c.raw)), c.longitude_ok);
  }
}

TEST(Decoding, ScalesToUnits) {
  EXPECT_EQ(depth_of(10), 1.0);
  EXPECT_EQ(depth_of(10000), 1000.0);
  EXPECT_EQ(depth_of(65535), 6553.5);
  EXPECT_EQ(degrees_of(5'400'000), 90.0);
  EXPECT_EQ(degrees_of(-10'800'000), -180.0);
  EXPECT_EQ(degrees_of(-1), -1.0 / 60000);
  // Strictly increasing near the limits, so raw equality is value equality.
  EXPECT_LT(depth_of(9999), depth_of(10000));
  EXPECT_LT(degrees_of(10'799'999), degrees_of(10'800'000));
}

TEST(Readers, DecodeLittleEndianFieldsOfEachRecord) {
  struct Case {
    std::uint16_t depth;
    std::int32_t lat, lon;
  };
  // depth   latitude      longitude
  const Case cases[] = {
      {123, 2'107'407, 8'372'593},
      {0xFFFF, -1, -1},                 // FF bytes are data, not an end mark
      {0x8001, INT32_MIN, INT32_MAX},   // sign bit in the top byte only
      {0x0100, 0x01020304, -0x01020304},
  };
  Bytes bytes;
  for (const Case& c : cases) {
    const Bytes r = make_record(c.depth, c.lat, c.lon);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  const TempLog file(bytes);
  auto opened = file.open();
  ASSERT_TRUE(opened.has_value());
  LogStream& log = *opened;
  // Read out of order: each reader positions absolutely.
  for (std::int64_t n = 3; n >= 0; --n) {
    const Case& c = cases[n];
    SCOPED_TRACE(n);
    const auto lon = read_longitude_raw(log, n);
    const auto depth = read_depth_raw(log, n);
    const auto lat = read_latitude_raw(log, n);
    ASSERT_EQ(depth.status, ReadStatus::ok);
    ASSERT_EQ(lat.status, ReadStatus::ok);
    ASSERT_EQ(lon.status, ReadStatus::ok);
    EXPECT_EQ(depth.value, c.depth);
    EXPECT_EQ(lat.value, c.lat);
    EXPECT_EQ(lon.value, c.lon);
  }
  EXPECT_EQ(read_depth_raw(log, 4).status, ReadStatus::end_of_data);
  EXPECT_EQ(read_depth_raw(log, 1'000'000'000).status, ReadStatus::end_of_data);
}

TEST(Readers, FieldCutShortByTheEndIsEndOfData) {
  struct Case {
    std::size_t bytes_in_last_record;
    ReadStatus depth, longitude, latitude;
  };
  const auto ok = ReadStatus::ok;
  const auto end = ReadStatus::end_of_data;
  // kept   depth  lon  lat
  const Case cases[] = {
      {0, end, end, end},  {1, end, end, end},    {73, end, end, end},
      {74, ok, end, end},  {107, ok, end, end},   {108, ok, ok, end},
      {111, ok, ok, end},  {112, ok, ok, ok},     {511, ok, ok, ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes_in_last_record);
    Bytes bytes = make_record(50, 1, 2);
    const Bytes last = make_record(60, 3, 4);
    bytes.insert(bytes.end(), last.begin(),
                 last.begin() + static_cast<std::ptrdiff_t>(c.bytes_in_last_record));
    const TempLog file(bytes);
    auto opened = file.open();
    ASSERT_TRUE(opened.has_value());
    LogStream& log = *opened;
    EXPECT_EQ(read_depth_raw(log, 0).status, ok);
    EXPECT_EQ(read_depth_raw(log, 1).status, c.depth);
    EXPECT_EQ(read_longitude_raw(log, 1).status, c.longitude);
    EXPECT_EQ(read_latitude_raw(log, 1).status, c.latitude);
  }
}

TEST(Readers, OpenRefusesMissingFilesAndDirectories) {
  EXPECT_FALSE(LogStream::open(testing_support::temp_path("no_such_log.KVL")).has_value());
  EXPECT_FALSE(LogStream::open(testing_support::ProcessTempDir::path()).has_value());
}

TEST(Readers, LogGrowingWhileReadIsReadToItsNewEnd) {
  const TempLog file(make_log(1));
  auto opened = file.open();
  ASSERT_TRUE(opened.has_value());
  LogStream& log = *opened;
  ASSERT_EQ(read_depth_raw(log, 0).status, ReadStatus::ok);
  const Bytes more = make_log(3);
  std::ofstream(file.path(), std::ios::binary | std::ios::app)
      .write(reinterpret_cast<const char*>(more.data()) + record_size, 2 * record_size);
  for (std::int64_t n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    const auto lat = read_latitude_raw(log, n);
    ASSERT_EQ(lat.status, ReadStatus::ok);
    EXPECT_EQ(lat.value, n);
  }
  EXPECT_EQ(read_depth_raw(log, 3).status, ReadStatus::end_of_data);
}

TEST(Readers, LogCutShortWhileReadIsAReadError) {
  // Cut at a page boundary, inside a page, and to nothing: wherever the read
  // lands afterwards it must not crash (a mapped page past the new end raises
  // SIGBUS) nor pass for the true end of the log.
#ifdef KELDRO_SIGBUS_UNTESTABLE
  GTEST_SKIP() << KELDRO_SIGBUS_UNTESTABLE;
#endif
  struct Case {
    std::int64_t cut_to_bytes;
    std::int64_t record_read_after;
  };
  // cut to        record read after the cut
  const Case cases[] = {
      {512 * 1024, 2000},
      {512 * 1024, 4095},
      {1000, 3000},
      {1000, 1},                  // zeros in the cut page, then a vanished page
      {2 * 1024 * 1024 - 100, 4095},  // only the last record is cut: no fault
      {0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut_to_bytes);
    const TempLog file(make_log(4096));  // 2 MiB
    auto opened = file.open();
    ASSERT_TRUE(opened.has_value());
    LogStream& log = *opened;
    ASSERT_EQ(read_depth_raw(log, 0).status, ReadStatus::ok);
    std::filesystem::resize_file(file.path(), static_cast<std::uintmax_t>(c.cut_to_bytes));
    ReadStatus status = ReadStatus::ok;
    // Reading on, record by record, as the scan would.
    for (std::int64_t n = c.record_read_after; status == ReadStatus::ok; ++n) {
      status = read_depth_raw(log, n).status;
    }
    EXPECT_EQ(status, ReadStatus::read_error);
  }
}

#ifndef _WIN32
// A named pipe cannot be positioned: it is read front to back, a block at a
// time, whatever pieces the writer sends, and gives the same fields as a
// regular file with the same bytes.
TEST(Readers, PipeIsReadFrontToBack) {
  struct Case {
    std::int64_t records;
    std::size_t extra_bytes;  // of a last record cut short
    std::size_t piece;        // bytes per write
    std::int64_t first_read;  // records before it are never asked for
  };
  // records  extra  piece   first read
  const Case cases[] = {
      {0, 0, 1, 0},
      {3, 111, 7, 0},         // the last record lacks its latitude
      {2048, 0, 512, 0},      // exactly one block
      {3000, 0, 700, 0},      // pieces straddle records and blocks
      {5000, 74, 65536, 4100},  // two blocks never asked for are skipped
  };
  std::signal(SIGPIPE, SIG_IGN);  // a reader that stops early must not kill us
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    Bytes bytes = make_log(c.records + 1);
    bytes.resize(static_cast<std::size_t>(c.records * record_size) + c.extra_bytes);
    const std::string path = testing_support::temp_path("keldro_pipe.KVL");
    std::remove(path.c_str());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::thread writer([&] {
      const int fd = ::open(path.c_str(), O_WRONLY);
      for (std::size_t at = 0; fd >= 0 && at < bytes.size(); at += c.piece) {
        if (::write(fd, bytes.data() + at, std::min(c.piece, bytes.size() - at)) < 0) break;
      }
      if (fd >= 0) ::close(fd);
    });
    // Joined however the block below is left; the log is closed first, so a
    // writer still writing then fails (EPIPE) and ends.
    struct Joiner {
      std::thread& thread;
      ~Joiner() { thread.join(); }
    } joiner{writer};
    {
      auto log = LogStream::open(path);
      ASSERT_TRUE(log.has_value());
      EXPECT_FALSE(log->file().positionable());
      for (std::int64_t n = c.first_read; n < c.records; ++n) {
        const auto depth = read_depth_raw(*log, n);
        const auto lat = read_latitude_raw(*log, n);
        const auto lon = read_longitude_raw(*log, n);
        ASSERT_EQ(depth.status, ReadStatus::ok) << n;
        ASSERT_EQ(lat.status, ReadStatus::ok) << n;
        ASSERT_EQ(lon.status, ReadStatus::ok) << n;
        ASSERT_EQ(lat.value, n);
        ASSERT_EQ(lon.value, -n);
      }
      const ReadStatus depth_status = read_depth_raw(*log, c.records).status;
      EXPECT_EQ(depth_status, c.extra_bytes >= 74 ? ReadStatus::ok : ReadStatus::end_of_data);
      EXPECT_EQ(read_latitude_raw(*log, c.records).status, ReadStatus::end_of_data);
      if (c.records > 2048) {
        // What the pipe gave is gone: going back to an earlier block fails
        // rather than passing for data.
        EXPECT_EQ(read_depth_raw(*log, 0).status, ReadStatus::read_error);
      }
    }
    std::remove(path.c_str());
  }
}
#endif

#ifdef __linux__
TEST(Readers, FailedReadIsAReadErrorNotTheEnd) {
  // Reading our own memory at address 72 fails with EIO.
  auto log = LogStream::open("/proc/self/mem");
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(read_depth_raw(*log, 0).status, ReadStatus::read_error);
}
#endif

}  // namespace
}  // namespace keldro
