#include "kvl_log.hpp"

#include <utility>

namespace keldro {

namespace {

// 1 MiB: large enough that a whole log costs few reads, a multiple of the
// record size so that no field ever straddles two blocks.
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
  const auto field = log.fetch(field_position(n, offset), 4);
  if (field.status != ReadStatus::ok) return {field.status, 0};
  return {ReadStatus::ok, signed32(le32(field.value))};
}

}  // namespace

std::optional<LogStream> LogStream::open(std::string_view name) {
  auto file = platform::InputFile::open(name);
  if (!file) return std::nullopt;
  return LogStream(std::move(*file));
}

LogStream::LogStream(platform::InputFile file)
    : file_(std::move(file)), block_(block_size) {}

FieldResult<const unsigned char*> LogStream::fetch(std::uint64_t offset,
                                                   std::size_t len) {
  if (!block_loaded_ || offset < block_start_ ||
      offset - block_start_ >= block_size) {
    block_start_ = offset - offset % block_size;
    const auto got = file_.read_at(block_start_, block_.data(), block_size);
    block_filled_ = got.bytes;
    after_block_ = got.error ? ReadStatus::read_error : ReadStatus::end_of_data;
    block_loaded_ = true;
  }
  const std::uint64_t at = offset - block_start_;
  if (at + len > block_filled_) return {after_block_, nullptr};
  return {ReadStatus::ok, block_.data() + at};
}

FieldResult<std::uint16_t> read_depth_raw(LogStream& log, std::int64_t n) {
  const auto field = log.fetch(field_position(n, depth_offset), 2);
  if (field.status != ReadStatus::ok) return {field.status, 0};
  const unsigned char* b = field.value;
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
