// The sounder's KVL log: fixed 512-byte records with no header or trailer.
// Only three little-endian fields of a record are used; the rest is opaque.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform.hpp"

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

// How a field read ended. end_of_data: a byte of the field lies past the end
// of the log. read_error: the log could not be read there.
enum class ReadStatus { ok, end_of_data, read_error };

template <class Raw>
struct FieldResult {
  ReadStatus status;
  Raw value;  // meaningful only when status is ok
};

// An open log. It reads the file in large aligned blocks and serves fields
// from the block it holds, so moving between fields costs no system call.
class LogStream {
 public:
  // @return the open log, or nullopt when the file is missing, a directory,
  // not permitted or the name is unusable.
  static std::optional<LogStream> open(std::string_view name);

  // Fetches bytes [offset, offset + len), which must lie within one record.
  // @return a pointer to them and ok, or end_of_data / read_error as soon as
  // one of them cannot be had (the pointer is then null).
  FieldResult<const unsigned char*> fetch(std::uint64_t offset, std::size_t len);

  const platform::InputFile& file() const { return file_; }

 private:
  explicit LogStream(platform::InputFile file);

  platform::InputFile file_;
  std::vector<unsigned char> block_;
  std::uint64_t block_start_ = 0;
  std::size_t block_filled_ = 0;  // valid bytes from block_start_
  bool block_loaded_ = false;
  ReadStatus after_block_ = ReadStatus::ok;  // why a short block is short
};

// Readers of record n (from 0). Each positions absolutely at its field; a
// field cut short by the end of the log gives end_of_data.
FieldResult<std::uint16_t> read_depth_raw(LogStream& log, std::int64_t n);
FieldResult<std::int32_t> read_latitude_raw(LogStream& log, std::int64_t n);
FieldResult<std::int32_t> read_longitude_raw(LogStream& log, std::int64_t n);

// @return the depth in the sounder's unit: raw x 0.1.
double depth_of(std::uint16_t raw);
// @return degrees: raw / 60000.
double degrees_of(std::int32_t raw);
// @return whether 1.0 <= depth <= 1000.0 (tested on the decoded double).
bool depth_valid(double depth);
// @return whether the raw latitude lies within +-90 degrees (inclusive).
bool latitude_valid(std::int32_t raw);
// @return whether the raw longitude lies within +-180 degrees (inclusive).
bool longitude_valid(std::int32_t raw);

}  // namespace keldro
