#include "kvl_log.hpp"

#include <algorithm>
#include <utility>

namespace keldro {

namespace {

// Both multiples of the record size, so that no field straddles two of
// them, and of 64 KiB, the coarsest mapping granularity. 4 MiB views keep the
// mapping cost per record low and the memory in use small; 1 MiB blocks make
// reading past the mapped part cost few system calls.
constexpr std::size_t view_size = 8192 * static_cast<std::size_t>(record_size);
constexpr std::size_t block_size = 2048 * static_cast<std::size_t>(record_size);

std::uint64_t field_position(std::int64_t n, std::int64_t offset) {
  return static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(record_size) +
         static_cast<std::uint64_t>(offset);
}

std::uint32_t le32(const unsigned char* b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// Two's complement without relying on implementation-defined conversion.
std::int32_t signed32(std::uint32_t u) {
  return u <= 0x7FFF'FFFFu ? static_cast<std::int32_t>(u)
                           : -static_cast<std::int32_t>(~u) - 1;
}

FieldResult<std::int32_t> read_position(LogStream& log, std::int64_t n,
                                        std::int64_t offset) {
  unsigned char b[4];
  const ReadStatus status = log.fetch(field_position(n, offset), 4, b);
  if (status != ReadStatus::ok) return {status, 0};
  return {ReadStatus::ok, signed32(le32(b))};
}

}  // namespace

std::optional<LogStream> LogStream::open(std::string_view name) {
  auto file = platform::InputFile::open(name);
  if (!file) return std::nullopt;
  return LogStream(std::move(*file));
}

LogStream::LogStream(platform::InputFile file)
    : file_(std::move(file)), size_at_open_(file_.size()) {}

ReadStatus LogStream::fetch_slow(std::uint64_t offset, std::size_t len,
                                 unsigned char* out) {
  if (view_.cut_short()) {
    view_ = platform::FileView();
    mapping_ = false;
    cut_ = true;
  }
  if (cut_) return ReadStatus::read_error;
  if (mapping_ && offset + len <= size_at_open_) {
    const std::uint64_t start = offset - offset % view_size;
    view_ = platform::FileView();  // one view at a time
    view_ = platform::FileView::map(
        file_, start, static_cast<std::size_t>(std::min<std::uint64_t>(view_size, size_at_open_ - start)));
    if (view_.data() != nullptr) {
      view_start_ = start;
      return fetch(offset, len, out);
    }
    mapping_ = false;
  }
  const ReadStatus status = read_block(offset, len, out);
  // The log is shorter now than when it was opened: it was cut while we read.
  if (status == ReadStatus::end_of_data && file_.size() < size_at_open_) {
    return ReadStatus::read_error;
  }
  return status;
}

ReadStatus LogStream::read_block(std::uint64_t offset, std::size_t len,
                                 unsigned char* out) {
  // A block cut short by the end of the file is read again when asked past
  // its end: the log may have grown since.
  if (offset < block_start_ || offset - block_start_ + len > block_filled_) {
    // Left uninitialised: zeroing a megabyte to read nothing at the end of
    // the log costs more than the rest of a small conversion.
    if (!block_) block_.reset(new unsigned char[block_size]);
    block_start_ = offset - offset % block_size;
    const auto got = file_.read_at(block_start_, block_.get(), block_size);
    block_filled_ = got.bytes;
    if (offset - block_start_ + len > block_filled_) {
      return got.error ? ReadStatus::read_error : ReadStatus::end_of_data;
    }
  }
  std::memcpy(out, block_.get() + (offset - block_start_), len);
  return ReadStatus::ok;
}

FieldResult<std::uint16_t> read_depth_raw(LogStream& log, std::int64_t n) {
  unsigned char b[2];
  const ReadStatus status = log.fetch(field_position(n, depth_offset), 2, b);
  if (status != ReadStatus::ok) return {status, 0};
  return {ReadStatus::ok, static_cast<std::uint16_t>(b[0] | b[1] << 8)};
}

FieldResult<std::int32_t> read_latitude_raw(LogStream& log, std::int64_t n) {
  return read_position(log, n, latitude_offset);
}

FieldResult<std::int32_t> read_longitude_raw(LogStream& log, std::int64_t n) {
  return read_position(log, n, longitude_offset);
}

double depth_of(std::uint16_t raw) { return static_cast<double>(raw) * depth_scale; }

double degrees_of(std::int32_t raw) {
  return static_cast<double>(raw) / position_units_per_degree;
}

bool depth_valid(double depth) { return depth >= depth_min && depth <= depth_max; }

bool latitude_valid(std::int32_t raw) {
  return raw >= -latitude_limit && raw <= latitude_limit;
}

bool longitude_valid(std::int32_t raw) {
  return raw >= -longitude_limit && raw <= longitude_limit;
}

}  // namespace keldro
