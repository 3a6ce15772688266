// Decoding, range limits and the readers' handling of the end of a log.
#include "kvl_log.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace keldro {
namespace {

using Bytes = std::vector<unsigned char>;

// A record of filler bytes with the three fields set.
Bytes make_record(std::uint16_t depth, std::int32_t lat, std::int32_t lon) {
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

class TempLog {
 public:
  explicit TempLog(const Bytes& bytes)
      : path_(testing::TempDir() + "kvl_log_test_" +
              testing::UnitTest::GetInstance()->current_test_info()->name() + ".KVL") {
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  ~TempLog() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  LogStream open() const {
    auto log = LogStream::open(path_);
    EXPECT_TRUE(log.has_value());
    return std::move(*log);
  }

 private:
  std::string path_;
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
  LogStream log = file.open();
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
    LogStream log = file.open();
    EXPECT_EQ(read_depth_raw(log, 0).status, ok);
    EXPECT_EQ(read_depth_raw(log, 1).status, c.depth);
    EXPECT_EQ(read_longitude_raw(log, 1).status, c.longitude);
    EXPECT_EQ(read_latitude_raw(log, 1).status, c.latitude);
  }
}

TEST(Readers, OpenRefusesMissingFilesAndDirectories) {
  EXPECT_FALSE(LogStream::open(testing::TempDir() + "no_such_log.KVL").has_value());
  EXPECT_FALSE(LogStream::open(testing::TempDir()).has_value());
}

Bytes make_log(std::int64_t records) {
  Bytes bytes;
  for (std::int64_t n = 0; n < records; ++n) {
    const Bytes r = make_record(static_cast<std::uint16_t>(100 + n % 1000),
                                static_cast<std::int32_t>(n), -static_cast<std::int32_t>(n));
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  return bytes;
}

TEST(Readers, LogGrowingWhileReadIsReadToItsNewEnd) {
  const TempLog file(make_log(1));
  LogStream log = file.open();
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
    LogStream log = file.open();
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
