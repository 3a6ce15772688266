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
#include <sys/mman.h>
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
  std::optional<LogStream> open(BlockReader::Mode reading = BlockReader::Mode::read_ahead) const {
    return LogStream::open(path(), reading);
  }
};

// Every reading test runs both ways: the results must not depend on whether
// a thread reads ahead.
constexpr BlockReader::Mode both_ways[] = {BlockReader::Mode::same_thread,
                                           BlockReader::Mode::read_ahead};

const char* way(BlockReader::Mode reading) {
  return reading == BlockReader::Mode::read_ahead ? "thread reading ahead" : "same thread";
}

constexpr std::int64_t records_per_block =
    static_cast<std::int64_t>(BlockReader::block_size) / record_size;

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
      const auto raw = static_cast<std::uint16_t>(c.raw);
      EXPECT_EQ(depth_valid(depth_of(raw)), c.depth_ok);
      EXPECT_EQ(depth_raw_valid(raw), c.depth_ok);
    }
    EXPECT_EQ(latitude_valid(static_cast<std::int32_t>(c.raw)), c.latitude_ok);
    EXPECT_EQ(longitude_valid(static_cast<std::int32_t>(c.raw)), c.longitude_ok);
  }
}

// The scan tests depths on the raw value; every raw value must get the
// answer the decoded depth gets.
TEST(RangeLimits, RawDepthTestAgreesWithTheDecodedOne) {
  for (std::uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
    const auto r = static_cast<std::uint16_t>(raw);
    ASSERT_EQ(depth_raw_valid(r), depth_valid(depth_of(r))) << "raw " << raw;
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
  for (const BlockReader::Mode reading : both_ways) {
    SCOPED_TRACE(way(reading));
    auto opened = file.open(reading);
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
    // Back to the start after a jump far past the end.
    EXPECT_EQ(read_depth_raw(log, 0).value, cases[0].depth);
  }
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
  // The reading met the end of the log before it grew: the new records are
  // read all the same, within the block that held the old end and past it.
  struct Case {
    std::int64_t records_at_open;
    std::int64_t records_added;
  };
  // at open               added
  const Case cases[] = {
      {0, 1},
      {1, 2},
      {records_per_block - 1, 3},  // the old end inside the first block, the new in the second
      {records_per_block, 1},      // the old end exactly at a block's end
      {1, 3 * records_per_block},  // several blocks more
  };
  for (const Case& c : cases) {
    for (const BlockReader::Mode reading : both_ways) {
      SCOPED_TRACE(c.records_at_open);
      SCOPED_TRACE(way(reading));
      const Bytes all = make_log(c.records_at_open + c.records_added);
      const auto old_size = static_cast<std::size_t>(c.records_at_open * record_size);
      const TempLog file(Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(old_size)));
      auto opened = file.open(reading);
      ASSERT_TRUE(opened.has_value());
      LogStream& log = *opened;
      // The end as it was: the reading has reached it.
      EXPECT_EQ(read_depth_raw(log, c.records_at_open).status, ReadStatus::end_of_data);
      std::ofstream(file.path(), std::ios::binary | std::ios::app)
          .write(reinterpret_cast<const char*>(all.data()) + old_size,
                 static_cast<std::streamsize>(all.size() - old_size));
      for (std::int64_t n = c.records_at_open; n < c.records_at_open + c.records_added; ++n) {
        const auto lat = read_latitude_raw(log, n);
        ASSERT_EQ(lat.status, ReadStatus::ok) << n;
        ASSERT_EQ(lat.value, n);
      }
      EXPECT_EQ(read_depth_raw(log, c.records_at_open + c.records_added).status,
                ReadStatus::end_of_data);
    }
  }
}

TEST(Readers, LogCutShortWhileReadIsAReadError) {
  // Another program cuts the log after the first record was read. Reading
  // on, record by record as the scan does, must end in a read error, never
  // in the end of the data, and every record read before it must be the
  // log's own. A thread reading ahead may have read up to two blocks more
  // before the cut landed, so it may stop later, at `latest_stop`.
  struct Case {
    std::int64_t cut_to_bytes;
    std::int64_t read_on_from;  // a record
    std::int64_t stop;          // the record where the read error comes
    std::int64_t latest_stop;   // the same with a thread reading ahead
  };
  constexpr std::int64_t block = records_per_block;
  constexpr std::int64_t records = 8 * block;  // 8 MiB
  // cut to                           read on from   stop           latest stop
  const Case cases[] = {
      {512 * 1024, 1, block, 3 * block},        // inside the block read first
      {512 * 1024, 2 * block + 5, 2 * block + 5, 3 * block},
      {512 * 1024, 5 * block, 5 * block, 5 * block},  // a jump: read after the cut
      {0, 1, block, 3 * block},
      {3 * 1024 * 1024 + 1000, 1, 3 * block + 2, 3 * block + 2},  // 1000 bytes of record 3 * block + 1 and 2
      {8 * 1024 * 1024 - 100, records - 1, records, records},  // only the last record is cut
  };
  for (const Case& c : cases) {
    for (const BlockReader::Mode reading : both_ways) {
      SCOPED_TRACE(c.cut_to_bytes);
      SCOPED_TRACE(c.read_on_from);
      SCOPED_TRACE(way(reading));
      const TempLog file(make_log(records));
      auto opened = file.open(reading);
      ASSERT_TRUE(opened.has_value());
      LogStream& log = *opened;
      ASSERT_EQ(read_depth_raw(log, 0).status, ReadStatus::ok);
      std::filesystem::resize_file(file.path(), static_cast<std::uintmax_t>(c.cut_to_bytes));
      std::int64_t n = c.read_on_from;
      FieldResult<std::int32_t> lat{ReadStatus::ok, 0};
      // A read that races the cut (the thread's) may be handed the zeros
      // the kernel writes past the new end of a page-cache page: those must
      // never pass for the log's records.
      for (; (lat = read_latitude_raw(log, n)).status == ReadStatus::ok; ++n) {
        ASSERT_EQ(lat.value, n);
      }
      EXPECT_EQ(lat.status, ReadStatus::read_error);
      if (reading == BlockReader::Mode::same_thread) {
        EXPECT_EQ(n, c.stop);
      } else {
        EXPECT_GE(n, c.stop);
        EXPECT_LE(n, c.latest_stop);
      }
    }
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
    for (const BlockReader::Mode reading : both_ways) {
      SCOPED_TRACE(c.records);
      SCOPED_TRACE(way(reading));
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
      // Joined however the block below is left; the log is closed first, so
      // a writer still writing then fails (EPIPE) and ends.
      struct Joiner {
        std::thread& thread;
        ~Joiner() { thread.join(); }
      } joiner{writer};
      {
        auto log = LogStream::open(path, reading);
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
        if (c.records > records_per_block) {
          // What the pipe gave is gone: going back to an earlier block fails
          // rather than passing for data.
          EXPECT_EQ(read_depth_raw(*log, 0).status, ReadStatus::read_error);
        }
      }
      std::remove(path.c_str());
    }
  }
}
#endif

#ifdef __linux__
TEST(Readers, FailedReadIsAReadErrorNotTheEnd) {
  // Reading our own memory at address 72 fails with EIO.
  for (const BlockReader::Mode reading : both_ways) {
    SCOPED_TRACE(way(reading));
    auto log = LogStream::open("/proc/self/mem", reading);
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(read_depth_raw(*log, 0).status, ReadStatus::read_error);
  }
}

// A log that fails part-way: this process's memory read through
// /proc/self/mem, where a stretch of records is followed by an unmapped
// hole (EIO). The scan must meet the read error at the first record that
// reaches into the hole, with or without a thread reading ahead, and not
// mistake it for the end of the data.
TEST(Readers, ReadErrorPartWayComesAtTheSameRecordEitherWay) {
  const std::size_t block = BlockReader::block_size;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    std::size_t readable;  // bytes before the hole, a multiple of the page size
  };
  // readable
  const Case cases[] = {
      {4 * block},             // the hole at a block's start
      {2 * block + 16 * page},  // inside a block
      {page},
  };
  for (const Case& c : cases) {
    // Room for a block-aligned start, the records and a hole of one block.
    const std::size_t room = c.readable + 3 * block;
    void* const mapped = ::mmap(nullptr, room, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto base = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t start = (base + block - 1) / block * block;
    auto* const records = reinterpret_cast<unsigned char*>(start);
    const auto record_count = static_cast<std::int64_t>(c.readable) / record_size;
    const Bytes bytes = make_log(record_count);
    std::copy(bytes.begin(), bytes.end(), records);
    ASSERT_EQ(::munmap(records + c.readable, block), 0);  // the hole
    const std::int64_t first = static_cast<std::int64_t>(start) / record_size;
    for (const BlockReader::Mode reading : both_ways) {
      SCOPED_TRACE(c.readable);
      SCOPED_TRACE(way(reading));
      auto log = LogStream::open("/proc/self/mem", reading);
      ASSERT_TRUE(log.has_value());
      // Under qemu-user for a 32-bit target the program's addresses are not
      // the host's, and /proc/self/mem shows the host's memory.
      if (read_latitude_raw(*log, first + 1).value != 1) {
        ::munmap(mapped, room);
        GTEST_SKIP() << "/proc/self/mem does not show this program's memory at its own "
                        "addresses here (an emulator)";
      }
      std::int64_t n = first;
      FieldResult<std::int32_t> lat{ReadStatus::ok, 0};
      for (; (lat = read_latitude_raw(*log, n)).status == ReadStatus::ok; ++n) {
        ASSERT_EQ(lat.value, n - first);
      }
      EXPECT_EQ(lat.status, ReadStatus::read_error);
      EXPECT_EQ(n - first, record_count);
    }
    ::munmap(mapped, room);
  }
}
#endif

}  // namespace
}  // namespace keldro
