#include "kvl_log.hpp"

#include <cstdint>
#include <utility>

namespace keldro {

namespace {

// Blocks hold whole records, so that no field straddles two of them.
static_assert(BlockReader::block_size % record_size == 0, "blocks hold whole records");

// What a fetch past the end of `block`, which is not full, gives.
ReadStatus status_past(const Block& block) {
  return block.end == BlockEnd::end_of_file ? ReadStatus::end_of_data : ReadStatus::read_error;
}

template <std::int64_t Offset>
FieldResult<std::int32_t> read_position(LogStream& log, std::int64_t n) {
  unsigned char b[4];
  const ReadStatus status = log.fetch<Offset, 4>(n, b);
  if (status != ReadStatus::ok) return {status, 0};
  return {ReadStatus::ok, signed32_le(b)};
}

}  // namespace

std::optional<LogStream> LogStream::open(std::string_view name, BlockReader::Mode reading) {
  auto file = platform::InputFile::open(name);
  if (!file) return std::nullopt;
  return LogStream(BlockReader(std::move(*file), reading));
}

ReadStatus LogStream::fetch_slow(std::uint64_t offset, std::size_t len,
                                 unsigned char* out) {
  const std::uint64_t start = offset - offset % BlockReader::block_size;
  if (block_.data == nullptr || start != block_.start) {
    const ReadStatus moved = move_to(start);
    if (moved != ReadStatus::ok) return moved;
  }
  const std::uint64_t at = offset - start;
  // The field reaches past what the block holds. Where the log ended, it
  // may have grown since: read on.
  if (block_.end == BlockEnd::end_of_file && at + len > block_.size) block_ = reader_.read_on();
  if (at + len <= block_.size) {
    std::memcpy(out, block_.data + at, len);
    return ReadStatus::ok;
  }
  return block_.end == BlockEnd::end_of_file ? ReadStatus::end_of_data : ReadStatus::read_error;
}

// Makes the block at `block_start` the current one.
// @return ok, or how the log ended before it.
ReadStatus LogStream::move_to(std::uint64_t block_start) {
  const bool first = block_.data == nullptr;
  const std::uint64_t following = first ? 0 : block_.start + BlockReader::block_size;
  if (reader_.file().positionable()) {
    if (block_start != following) reader_.restart_at(block_start);
    block_ = reader_.next();
    // Past the end of a log that ended, or after a failed read.
    if (block_.start != block_start) return status_past(block_);
    return ReadStatus::ok;
  }
  // A pipe cannot give back what it has already given.
  if (!first && block_start < block_.start) return ReadStatus::read_error;
  // Blocks never asked for are read and dropped.
  do {
    block_ = reader_.next();
  } while (block_.start < block_start && block_.end == BlockEnd::more);
  if (block_.start != block_start) return status_past(block_);
  return ReadStatus::ok;
}

FieldResult<std::uint16_t> read_depth_raw(LogStream& log, std::int64_t n) {
  unsigned char b[2];
  const ReadStatus status = log.fetch<depth_offset, 2>(n, b);
  if (status != ReadStatus::ok) return {status, 0};
  return {ReadStatus::ok, unsigned16_le(b)};
}

FieldResult<std::int32_t> read_latitude_raw(LogStream& log, std::int64_t n) {
  return read_position<latitude_offset>(log, n);
}

FieldResult<std::int32_t> read_longitude_raw(LogStream& log, std::int64_t n) {
  return read_position<longitude_offset>(log, n);
}

// raw / 10 rather than raw x 0.1: the same test results and text, and on an
// x87 unit (32-bit Windows), which keeps 80-bit intermediates, raw x 0.1
// comes out above 1000.0 for raw 10000 while raw / 10 is exact at both
// limits in any precision.
constexpr double depth_divisor = 1 / depth_scale;
static_assert(depth_divisor == 10.0, "0.1 depth unit per raw step");

double depth_of(std::uint16_t raw) { return static_cast<double>(raw) / depth_divisor; }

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
