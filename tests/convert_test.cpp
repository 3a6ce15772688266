// Name derivation and the CSV line text.
#include "convert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "log_fixture.hpp"
#include "platform_seams.hpp"

namespace keldro {
namespace {

TEST(DeriveName, ReplacesTheExtensionAsWindowsSplitsNames) {
  struct Case {
    const char* typed;
    const char* log;
    const char* csv;
  };
  // typed                   log                        csv
  const Case cases[] = {
      {"C:\\logs\\trip.kvl", "C:\\logs\\trip.KVL", "C:\\logs\\trip.CSV"},
      {"trip", "trip.KVL", "trip.CSV"},
      {"trip.", "trip.KVL", "trip.CSV"},
      {"trip.KVL", "trip.KVL", "trip.CSV"},
      {"trip.txt", "trip.KVL", "trip.CSV"},
      {"Trip.Kvl", "Trip.KVL", "Trip.CSV"},
      {"a.b.c", "a.b.KVL", "a.b.CSV"},
      {"dir.x\\trip", "dir.x\\trip.KVL", "dir.x\\trip.CSV"},
      {"dir/trip.dat", "dir/trip.KVL", "dir/trip.CSV"},
      {"C:trip", "C:trip.KVL", "C:trip.CSV"},
      {"\\\\server\\share\\trip", "\\\\server\\share\\trip.KVL", "\\\\server\\share\\trip.CSV"},
      {".x", ".KVL", ".CSV"},
      {"dir\\", "dir\\.KVL", "dir\\.CSV"},
      {"dir/", "dir/.KVL", "dir/.CSV"},
      {"..", "..\\.KVL", "..\\.CSV"},
      {"..x", ".\\.KVL", ".\\.CSV"},
      {"trip..", "trip..KVL", "trip..CSV"},
      {"", ".KVL", ".CSV"},
      {"*.kvl", "*.KVL", "*.CSV"},
      {"...", "..\\.KVL", "..\\.CSV"},
      {".", ".\\.KVL", ".\\.CSV"},
      {"a\\..", "a\\..\\.KVL", "a\\..\\.CSV"},
      {"a/.", "a/.\\.KVL", "a/.\\.CSV"},
      {"C:", "C:.KVL", "C:.CSV"},
      {"C:.", "C:.\\.KVL", "C:.\\.CSV"},
      {"C:\\", "C:\\.KVL", "C:\\.CSV"},
      {"::x", "::x.KVL", "::x.CSV"},     // any first character makes a drive
      {"ab:c.d", "ab:c.KVL", "ab:c.CSV"},  // a later colon is ordinary
      {"/abs/dir.d/f", "/abs/dir.d/f.KVL", "/abs/dir.d/f.CSV"},
      {"x\\.y", "x\\.KVL", "x\\.CSV"},
      {"x\\..y", "x\\.\\.KVL", "x\\.\\.CSV"},
      {"x\\...y", "x\\..\\.KVL", "x\\..\\.CSV"},
      {"x\\....y", "x\\....KVL", "x\\....CSV"},
      {"t r i p.kvl", "t r i p.KVL", "t r i p.CSV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(derive_name(c.typed, "KVL"), std::optional<std::string>(c.log));
    EXPECT_EQ(derive_name(c.typed, "CSV"), std::optional<std::string>(c.csv));
  }
}

TEST(DeriveName, LongNamesAreRefusedNeverCut) {
  const std::string a255(255, 'a');
  const std::string a256(256, 'a');
  struct Case {
    std::string typed;
    bool derived;
  };
  // typed                                          derived
  const Case cases[] = {
      {std::string(255, 'b'), true},                 // 255 + ".KVL" = 259
      {std::string(256, 'b'), false},                // base over 255
      {std::string(251, 'b') + ".kvl", true},
      {"d\\" + std::string(253, 'b'), true},         // result exactly 259
      {"d\\" + std::string(254, 'b'), false},        // result 260
      {std::string(259, 'x'), false},                // base over 255
      {"C:" + a255.substr(0, 250) + "\\b.k", true},
      {a256 + "\\b", false},                         // directory over 255
      {"b." + a256, true},                           // extension over 255: dropped
      {"d\\b." + std::string(255, 'e'), true},       // argument of 259
      {"d\\b." + a256, false},                      // argument of 260
      {"b." + a255.substr(0, 250), true},
      {std::string(200, 'd') + "\\" + std::string(58, 'e'), false},  // 259 typed, 263 out
      {std::string(260, '\\'), false},               // argument over 259
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.size());
    const auto log = derive_name(c.typed, "KVL");
    EXPECT_EQ(log.has_value(), c.derived);
    if (log) {
      EXPECT_LE(log->size(), max_name_units);
      // Only the extension is replaced: the name up to it is kept whole.
      const std::size_t dot = c.typed.find_last_of(".\\");
      if (dot != std::string::npos && c.typed[dot] == '.') {
        EXPECT_EQ(*log, c.typed.substr(0, dot) + ".KVL");
      }
    }
  }
}

TEST(FormatLine, PrintsExactDigits) {
  struct Case {
    std::int32_t lat, lon;
    std::uint16_t depth;
    const char* line;
  };
  // latitude     longitude     depth  line
  const Case cases[] = {
      {2'107'407, 8'372'593, 123, "35.12345,139.54322,12.3\r\n"},
      {-3, 0, 10, "-0.00005,0.00000,1.0\r\n"},
      {-1, 1, 10000, "-0.00002,0.00002,1000.0\r\n"},  // smallest magnitude, never -0
      {-2, 2, 99, "-0.00003,0.00003,9.9\r\n"},        // 3.33 rounds down
      {5'400'000, -10'800'000, 65535, "90.00000,-180.00000,6553.5\r\n"},
      {-5'400'000, 10'800'000, 0, "-90.00000,180.00000,0.0\r\n"},
      {599'999, -599'999, 101, "9.99998,-9.99998,10.1\r\n"},
      {59'999, 60'001, 5, "0.99998,1.00002,0.5\r\n"},
      {INT32_MIN, INT32_MAX, 1, "-35791.39413,35791.39412,0.1\r\n"},
      {INT32_MIN, INT32_MIN, 65535, "-35791.39413,-35791.39413,6553.5\r\n"},  // longest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    char out[max_line_size];
    const std::size_t size = format_line({c.lat, c.lon, c.depth}, out);
    ASSERT_LE(size, max_line_size);
    EXPECT_EQ(std::string(out, size), c.line);
  }
}

TEST(FormatLine, AgreesWithCorrectlyRoundedPrintf) {
  // Every correctly rounding formatter agrees, since no value is a tie.
  for (std::int64_t raw = -10'800'000; raw <= 10'800'000; raw += 7919) {
    SCOPED_TRACE(raw);
    const auto r = static_cast<std::int32_t>(raw);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.5f,%.5f,%.1f\r\n", degrees_of(r),
                  degrees_of(-r), depth_of(static_cast<std::uint16_t>(raw & 0xFFFF)));
    char out[max_line_size];
    const std::size_t size =
        format_line({r, -r, static_cast<std::uint16_t>(raw & 0xFFFF)}, out);
    EXPECT_EQ(std::string(out, size), expected);
  }
}

TEST(ReportText, SaysWhatHappened) {
  struct Case {
    RunReport report;
    const char* text;
  };
  // report                                              text
  const Case cases[] = {
      {{RunStatus::done, 0, 0}, "data number 0\nvalid data 0\n"},
      {{RunStatus::done, 5'000'000'000, 4'294'967'296},
       "data number 5000000000\nvalid data 4294967296\n"},
      {{RunStatus::cannot_open_log, 0, 0}, "Can't open .KVL file!\n"},
      {{RunStatus::cannot_open_csv, 0, 0}, "Can't open .CSV file!\n"},
      {{RunStatus::cannot_read_log, 3, 2}, "Can't read .KVL file!\n"},
      {{RunStatus::cannot_read_log, 3, 2, true},
       "Can't read .KVL file!\nCan't write .CSV file!\n"},
      {{RunStatus::cannot_write_csv, 3, 2}, "Can't write .CSV file!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(report_text(c.report), c.text);
  }
}

constexpr BlockReader::Mode both_ways[] = {BlockReader::Mode::same_thread,
                                           BlockReader::Mode::read_ahead};

const char* way(BlockReader::Mode reading) {
  return reading == BlockReader::Mode::read_ahead ? "thread reading ahead" : "same thread";
}

TEST(ConvertFiles, SameLinesWithOrWithoutAThreadReadingAhead) {
  // Nine blocks and a last record cut inside its latitude: every buffer of
  // the thread is used several times over. Records alternate valid, a
  // repeat and an invalid depth, so that lines and records differ.
  testing_support::Bytes bytes;
  const std::int64_t records = 9 * 2048 + 7;
  for (std::int64_t n = 0; n < records; ++n) {
    const auto fix = static_cast<std::int32_t>(n / 2);  // each fix twice
    const auto depth = static_cast<std::uint16_t>(n % 3 == 2 ? 5 : 100 + fix % 1000);
    const auto r = testing_support::make_record(depth, fix, -fix);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  bytes.resize(bytes.size() - 512 + 100);
  const testing_support::TempFile file(bytes);
  std::string texts[2];
  for (const BlockReader::Mode reading : both_ways) {
    SCOPED_TRACE(way(reading));
    const testing_support::TempFile csv_file({}, ".CSV");
    auto log = LogStream::open(file.path(), reading);
    ASSERT_TRUE(log.has_value());
    auto csv = platform::OutputFile::create(csv_file.path(), log->file());
    ASSERT_TRUE(csv.has_value());
    const RunReport report = convert_files(*log, std::move(*csv));
    EXPECT_EQ(report.status, RunStatus::done);
    EXPECT_EQ(report.records, records - 1);
    // Of each six records: two invalid, one a repeat of the one before.
    EXPECT_EQ(report.points, (records - 1) / 2);
    texts[reading == BlockReader::Mode::read_ahead] = testing_support::contents(csv_file.path());
  }
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_EQ(std::count(texts[0].begin(), texts[0].end(), '\n'), (records - 1) / 2);
}

// A final record cut short: only the fields within the bytes kept are read,
// in the order depth, latitude, longitude, and a field that does not fit
// ends the data. The cut at 108 shows the order: the longitude is there (and
// out of range) but the latitude, read first, is not.
TEST(RunConversion, ShortFinalRecordEndsTheDataAtTheFirstMissingField) {
  struct Case {
    std::size_t kept;
    std::uint16_t depth;
    std::int32_t lon;
    std::int64_t records;
    std::int64_t points;
  };
  // kept  depth  longitude     records  points
  const Case cases[] = {
      {108, 123, -10'800'001, 1, 1},
      {111, 123, 0, 1, 1},
      {112, 123, 0, 2, 2},            // exactly the fields read: a whole record
      {112, 123, -10'800'001, 2, 1},
      {104, 9, 0, 2, 1},              // depth out of range: skipped, counted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    testing_support::Bytes bytes = testing_support::make_log(1);
    const testing_support::Bytes last = testing_support::make_record(c.depth, 7, c.lon);
    bytes.insert(bytes.end(), last.begin(), last.begin() + static_cast<std::ptrdiff_t>(c.kept));
    const testing_support::TempFile log(bytes);
    const std::string csv = log.path().substr(0, log.path().size() - 4) + ".CSV";
    const RunReport report = run_conversion(log.path());
    EXPECT_EQ(report.status, RunStatus::done);
    EXPECT_EQ(report.records, c.records);
    EXPECT_EQ(report.points, c.points);
    const std::string text = testing_support::contents(csv);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.points);
    std::remove(csv.c_str());
  }
}

// A close that fails may have lost data: the run is a failure, and an
// earlier CSV is left as it was. No local file system fails a close on
// demand, so the platform layer's test seam makes it fail.
TEST(ConvertFiles, FailedCloseIsAWriteError) {
  struct Case {
    const char* before;  // null: no CSV before
    const char* after;
  };
  // before         after
  const Case cases[] = {
      {nullptr, "35.12345,139.54322,12.3\r\n"},  // written in place, then the close failed
      {"old\r\n", "old\r\n"},
  };
  const Sounding fix{2'107'407, 8'372'593, 123};
  const testing_support::TempFile log(
      testing_support::make_record(fix.depth, fix.latitude, fix.longitude));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before ? c.before : "none");
    const testing_support::TempFile csv_file({}, ".CSV");
    std::remove(csv_file.path().c_str());
    if (c.before) std::ofstream(csv_file.path(), std::ios::binary) << c.before;
    auto stream = LogStream::open(log.path());
    ASSERT_TRUE(stream.has_value());
    auto csv = platform::OutputFile::create(csv_file.path(), stream->file());
    ASSERT_TRUE(csv.has_value());
    platform::OutputFileSeams::fail_next_close(*csv);
    const RunReport report = convert_files(*stream, std::move(*csv));
    EXPECT_EQ(report.status, RunStatus::cannot_write_csv);
    EXPECT_EQ(report_text(report), "Can't write .CSV file!\n");
    EXPECT_EQ(testing_support::contents(csv_file.path()), c.after);
  }
}

#ifdef __linux__
TEST(ConvertFiles, ReadErrorSaysWhetherTheLinesBeforeItWereKept) {
  // The log is cut from 8192 records after it is opened, as another program
  // cutting it would: the scan writes the lines of the records that are
  // left whole, then meets a read error in the first record that is not.
  // The lines are still buffered; they reach a regular CSV, but /dev/full
  // refuses them, and the user must learn that too.
  struct Case {
    std::int64_t cut_to;
    std::int64_t records;  // scanned; all were lines
    const char* csv;
    bool lost;
    const char* text;
    const char* last_line;
  };
  const char* const line_2047 = "0.03412,-0.03412,14.7\r\n";  // latitude 2047, longitude -2047
  const char* const line_2048 = "0.03413,-0.03413,14.8\r\n";
  // cut to        records  csv          lost   text    last line
  const Case cases[] = {
      {2048 * 512, 2048, "", false, "Can't read .KVL file!\n", line_2047},
      {2048 * 512, 2048, "/dev/full", true, "Can't read .KVL file!\nCan't write .CSV file!\n",
       nullptr},
      {2048 * 512 + 73, 2048, "", false, "Can't read .KVL file!\n", line_2047},  // depth cut
      {2048 * 512 + 74, 2048, "", false, "Can't read .KVL file!\n", line_2047},  // depth kept
      {2048 * 512 + 111, 2048, "", false, "Can't read .KVL file!\n", line_2047},  // latitude cut
      {2048 * 512 + 112, 2049, "", false, "Can't read .KVL file!\n", line_2048},  // all fields kept
      {5000 * 512, 5000, "", false, "Can't read .KVL file!\n", nullptr},  // past the first block
  };
  for (const Case& c : cases) {
    for (const BlockReader::Mode reading : both_ways) {
      SCOPED_TRACE(c.cut_to);
      SCOPED_TRACE(c.csv);
      SCOPED_TRACE(way(reading));
      const testing_support::TempFile file(testing_support::make_log(8192));
      const testing_support::TempFile csv_file({}, ".CSV");
      std::remove(csv_file.path().c_str());  // no CSV before: the lines read stay in it
      const std::string csv_name = *c.csv ? c.csv : csv_file.path();
      auto log = LogStream::open(file.path(), reading);
      ASSERT_TRUE(log.has_value());
      std::filesystem::resize_file(file.path(), static_cast<std::uintmax_t>(c.cut_to));
      auto csv = platform::OutputFile::create(csv_name, log->file());
      ASSERT_TRUE(csv.has_value());
      const RunReport report = convert_files(*log, std::move(*csv));
      EXPECT_EQ(report.status, RunStatus::cannot_read_log);
      EXPECT_EQ(report.records, c.records);
      EXPECT_EQ(report.points, c.records);
      EXPECT_EQ(report.csv_lost_too, c.lost);
      EXPECT_EQ(report_text(report), c.text);
      if (!c.lost) {
        const std::string text = testing_support::contents(csv_name);
        EXPECT_EQ(text.substr(0, 22), "0.00000,0.00000,10.0\r\n");
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.records);
        if (c.last_line) {
          const std::string last(c.last_line);
          ASSERT_GE(text.size(), last.size());
          EXPECT_EQ(text.substr(text.size() - last.size()), last);
        }
      }
    }
  }
}
#endif

}  // namespace
}  // namespace keldro
