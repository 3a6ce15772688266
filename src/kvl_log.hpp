// The sounder's KVL log: fixed 512-byte records with no header or trailer.
// Only three little-endian fields of a record are used; the rest is opaque.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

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

// An open log. The part that exists when it is opened is mapped into memory
// a view at a time, and anything past that (a log still growing, a special
// file that reports no size) is read in large blocks; a log that cannot be
// positioned at all (a named pipe) is read front to back, a block at a time.
// Either way moving between fields costs no system call, and memory stays a
// few MiB whatever the size of the log.
class LogStream {
 public:
  // @return the open log, or nullopt when the file is missing, a directory,
  // not permitted or the name is unusable.
  static std::optional<LogStream> open(std::string_view name);

  // Copies the `Len` bytes at `Offset` in record n into `out`. The field
  // lies within one record by construction, and views and blocks hold whole
  // records, so a fetch never straddles two of them.
  // @return ok, or end_of_data / read_error as soon as one of the bytes
  // cannot be had. A log cut short by another program while it is read is a
  // read_error: what was read of it can no longer be trusted. A log that
  // cannot be positioned must be fetched from in increasing record order
  // (fields of one record in any order); going back is a read_error.
  template <std::int64_t Offset, std::size_t Len>
  ReadStatus fetch(std::int64_t n, unsigned char* out) {
    static_assert(Offset >= 0 && Len > 0 &&
                      Offset + static_cast<std::int64_t>(Len) <= record_size,
                  "a field lies within one record");
    const std::uint64_t offset = static_cast<std::uint64_t>(n) *
                                     static_cast<std::uint64_t>(record_size) +
                                 static_cast<std::uint64_t>(Offset);
    const std::uint64_t at = offset - view_start_;  // wraps when below: slow path
    if (at < view_.size() && Len <= view_.size() - at) {
      std::memcpy(out, view_.data() + at, Len);
      if (!view_.cut_short()) return ReadStatus::ok;
    }
    return fetch_slow(offset, Len, out);
  }

  // A hint that bytes at `offset` will be fetched soon: starts bringing them
  // into the cache when they are in the current view. Never fails.
  void prefetch(std::uint64_t offset) const {
    const std::uint64_t at = offset - view_start_;
    if (at < view_.size()) __builtin_prefetch(view_.data() + at);
  }

  // After a read_error because another program cut the log short: whether
  // the new end falls inside the fields of record n. A mapped page shows
  // zeros past the new end without any fault, so such a record's later
  // fields may have been read as zeros rather than from the log (the
  // records after it read as all zeros, an invalid depth). False in every
  // other case.
  bool may_be_zeros_past_cut(std::int64_t n) const;

  const platform::InputFile& file() const { return file_; }

 private:
  explicit LogStream(platform::InputFile file);
  void note_cut();
  ReadStatus fetch_slow(std::uint64_t offset, std::size_t len, unsigned char* out);
  ReadStatus read_block(std::uint64_t offset, std::size_t len, unsigned char* out);
  platform::ReadResult fill_block();  // reads on into the current block

  platform::InputFile file_;
  std::uint64_t size_at_open_;  // bytes below this are mapped, the rest read
  bool mapping_ = true;         // false once mapping failed or the log was cut
  // Set once another program was seen to cut the log short while it was
  // read: its size then. Every later fetch is a read_error.
  std::optional<std::uint64_t> size_after_cut_;
  platform::FileView view_;
  std::uint64_t view_start_ = 0;

  std::unique_ptr<unsigned char[]> block_;  // allocated on first use
  std::uint64_t block_start_ = 0;
  std::size_t block_filled_ = 0;  // valid bytes from block_start_
  std::uint64_t stream_read_ = 0;  // bytes taken so far from a log read front to back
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
// @return whether the raw latitude lies within +-90 degrees (inclusive).
bool latitude_valid(std::int32_t raw);
// @return whether the raw longitude lies within +-180 degrees (inclusive).
bool longitude_valid(std::int32_t raw);

}  // namespace keldro
