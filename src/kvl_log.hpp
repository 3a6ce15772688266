// The sounder's KVL log: fixed 512-byte records with no header or trailer.
// Only three little-endian fields of a record are used; the rest is opaque.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "block_reader.hpp"
#include "platform/files.hpp"

namespace keldro {

inline constexpr std::int64_t record_size = 512;
inline constexpr std::int64_t depth_offset = 72;       // u16, 0.1 depth unit
inline constexpr std::int64_t longitude_offset = 104;  // s32, 1/60000 degree
inline constexpr std::int64_t latitude_offset = 108;   // s32, 1/60000 degree
inline constexpr double depth_scale = 0.1;
inline constexpr std::int32_t position_units_per_degree = 60000;
inline constexpr double depth_min = 1.0;
inline constexpr double depth_max = 1000.0;
inline constexpr std::int32_t latitude_limit = 5'400'000;    // 90 degrees
inline constexpr std::int32_t longitude_limit = 10'800'000;  // 180 degrees

// One decoded fix, kept in the log's own units: latitude and longitude in
// 1/60000 degree, depth in 0.1 depth unit. Decoding to doubles is strictly
// increasing, so two fixes are equal exactly when their decoded values are.
struct Sounding {
  std::int32_t latitude;
  std::int32_t longitude;
  std::uint16_t depth;

  friend bool operator==(const Sounding& a, const Sounding& b) {
    return a.latitude == b.latitude && a.longitude == b.longitude && a.depth == b.depth;
  }
};

// Little-endian field values from their bytes in memory, in explicit byte
// order (one load each where the machine is little-endian).
inline std::uint16_t unsigned16_le(const unsigned char* b) {
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

inline std::int32_t signed32_le(const unsigned char* b) {
  const std::uint32_t u = static_cast<std::uint32_t>(b[0]) |
                          static_cast<std::uint32_t>(b[1]) << 8 |
                          static_cast<std::uint32_t>(b[2]) << 16 |
                          static_cast<std::uint32_t>(b[3]) << 24;
  // Two's complement without relying on implementation-defined conversion.
  return u <= 0x7FFF'FFFFu ? static_cast<std::int32_t>(u) : -static_cast<std::int32_t>(~u) - 1;
}

// A record's fields, from its 512 bytes in memory.
inline std::uint16_t depth_raw_in(const unsigned char* record) {
  return unsigned16_le(record + depth_offset);
}
inline std::int32_t latitude_raw_in(const unsigned char* record) {
  return signed32_le(record + latitude_offset);
}
inline std::int32_t longitude_raw_in(const unsigned char* record) {
  return signed32_le(record + longitude_offset);
}

// Whole records lying one after another in memory.
struct RecordRun {
  const unsigned char* data;  // the first record's 512 bytes
  std::int64_t count;         // 0: none to be had this way
};

// How a field read ended. end_of_data: a byte of the field lies past the end
// of the log. read_error: the log could not be read there.
enum class ReadStatus { ok, end_of_data, read_error };

template <class Raw>
struct FieldResult {
  ReadStatus status;
  Raw value;  // meaningful only when status is ok
};

// An open log, read in large blocks into buffers the program owns, the same
// way for every kind of file: a log on disk, one still growing (read to
// wherever it ends when the scan gets there), a named pipe or a device. A
// thread reads the next blocks while the scan works on the current one,
// where a thread can be started; the results are the same without it.
// Moving between fields of the current block costs no system call, and
// memory stays a few MiB whatever the size of the log.
class LogStream {
 public:
  // @return the open log, or nullopt when the file is missing, a directory,
  // not permitted or the name is unusable. `reading` chooses whether a
  // thread reads ahead (read_ahead, where threads can be had) or not.
  static std::optional<LogStream> open(
      std::string_view name, BlockReader::Mode reading = BlockReader::Mode::read_ahead);

  // Copies the `Len` bytes at `Offset` in record n into `out`. The field
  // lies within one record by construction, and blocks hold whole records,
  // so a field never straddles two blocks.
  // @return ok, or end_of_data / read_error as soon as one of the bytes
  // cannot be had. A log cut short by another program while it is read
  // (a read that ends before the size the log had at open) is a read_error:
  // what was read of it can no longer be trusted. A log that cannot be
  // positioned must be fetched from in increasing record order (fields of
  // one record in any order); going back to an earlier block is a
  // read_error.
  template <std::int64_t Offset, std::size_t Len>
  ReadStatus fetch(std::int64_t n, unsigned char* out) {
    static_assert(Offset >= 0 && Len > 0 &&
                      Offset + static_cast<std::int64_t>(Len) <= record_size,
                  "a field lies within one record");
    const std::uint64_t offset = static_cast<std::uint64_t>(n) *
                                     static_cast<std::uint64_t>(record_size) +
                                 static_cast<std::uint64_t>(Offset);
    const std::uint64_t at = offset - block_.start;  // wraps when below: slow path
    if (at < block_.size && Len <= block_.size - at) {
      std::memcpy(out, block_.data + at, Len);
      return ReadStatus::ok;
    }
    return fetch_slow(offset, Len, out);
  }

  // For a scan that steps through the records: record n and the whole
  // records after it in the block held now, to be decoded in place with no
  // check per field. @return them, or a count of 0 when record n is not
  // whole in that block; the field readers then fetch it (moving on to its
  // block, reading on into a log still growing, or meeting the end or a
  // read error), after which the rest of its block is to be had here.
  RecordRun records_from(std::int64_t n) const {
    const std::uint64_t offset = static_cast<std::uint64_t>(n) *
                                 static_cast<std::uint64_t>(record_size);
    const std::uint64_t at = offset - block_.start;  // wraps when below: none
    if (at >= block_.size) return {nullptr, 0};
    const auto whole = static_cast<std::int64_t>((block_.size - at) /
                                                 static_cast<std::uint64_t>(record_size));
    return {block_.data + at, whole};
  }

  // @return whether a thread reads the log ahead of the scan now.
  bool reading_ahead() const { return reader_.reading_ahead(); }

  const platform::InputFile& file() const { return reader_.file(); }

 private:
  explicit LogStream(BlockReader reader) : reader_(std::move(reader)) {}
  ReadStatus fetch_slow(std::uint64_t offset, std::size_t len, unsigned char* out);
  ReadStatus move_to(std::uint64_t block_start);

  BlockReader reader_;
  Block block_;  // the block fields are served from; none before the first fetch
};

// Readers of record n (from 0). Each positions absolutely at its field; a
// field cut short by the end of the log gives end_of_data.
FieldResult<std::uint16_t> read_depth_raw(LogStream& log, std::int64_t n);
FieldResult<std::int32_t> read_latitude_raw(LogStream& log, std::int64_t n);
FieldResult<std::int32_t> read_longitude_raw(LogStream& log, std::int64_t n);

// @return the depth in the sounder's unit: raw / 10 (raw x 0.1).
double depth_of(std::uint16_t raw);
// @return degrees: raw / 60000.
double degrees_of(std::int32_t raw);
// @return whether 1.0 <= depth <= 1000.0 (tested on the decoded double).
bool depth_valid(double depth);
// The same test on the raw value, for the scan: raw / 10 is exact at both
// limits, so the decoded depth is in range exactly when raw is in 10..10000.
inline constexpr std::uint16_t depth_raw_min = 10;
inline constexpr std::uint16_t depth_raw_max = 10000;
static_assert(depth_raw_min / 10.0 == depth_min && depth_raw_max / 10.0 == depth_max,
              "the raw limits decode to the depth limits");
// @return whether depth_valid(depth_of(raw)), without the division.
inline bool depth_raw_valid(std::uint16_t raw) {
  return raw >= depth_raw_min && raw <= depth_raw_max;
}
// @return whether the raw latitude lies within +-90 degrees (inclusive).
bool latitude_valid(std::int32_t raw);
// @return whether the raw longitude lies within +-180 degrees (inclusive).
bool longitude_valid(std::int32_t raw);

}  // namespace keldro
