#include "kvl_log.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace keldro {

namespace {

// Both multiples of the record size, so that no field straddles two of
// them, and of any page size, as mapping needs. 4 MiB views keep the mapping
// cost per record low and the memory in use small; 1 MiB blocks make reading
// past the mapped part cost few system calls.
constexpr std::size_t view_size = 8192 * static_cast<std::size_t>(record_size);
constexpr std::size_t block_size = 2048 * static_cast<std::size_t>(record_size);

// On a 32-bit system only the first 4 GiB of a log are mapped and the rest
// is read in blocks: qemu-arm 7.2, which runs our 32-bit ARM tests, maps the
// wrong part of a file past 4 GiB (the offset wraps at 32 bits), and what we
// ship must be what we test. A 32-bit address space is tight anyway.
constexpr std::uint64_t mappable_size =
    sizeof(void*) >= 8 ? UINT64_MAX : std::uint64_t{1} << 32;

std::uint32_t le32(const unsigned char* b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// Two's complement without relying on implementation-defined conversion.
std::int32_t signed32(std::uint32_t u) {
  return u <= 0x7FFF'FFFFu ? static_cast<std::int32_t>(u)
                           : -static_cast<std::int32_t>(~u) - 1;
}

template <std::int64_t Offset>
FieldResult<std::int32_t> read_position(LogStream& log, std::int64_t n) {
  unsigned char b[4];
  const ReadStatus status = log.fetch<Offset, 4>(n, b);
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
  bool copied = false;
  const std::uint64_t map_limit = std::min(size_at_open_, mappable_size);
  if (mapping_ && !view_.cut_short() && offset + len <= map_limit) {
    const std::uint64_t start = offset - offset % view_size;
    view_ = platform::FileView();  // one view at a time
    view_ = platform::FileView::map(
        file_, start,
        static_cast<std::size_t>(std::min<std::uint64_t>(view_size, map_limit - start)));
    if (view_.data() != nullptr) {
      view_start_ = start;
      std::memcpy(out, view_.data() + (offset - start), len);
      copied = true;
    } else {
      mapping_ = false;
    }
  }
  if (view_.cut_short()) {
    view_ = platform::FileView();
    mapping_ = false;
    note_cut();
  }
  if (size_after_cut_) return ReadStatus::read_error;
  if (copied) return ReadStatus::ok;
  const ReadStatus status = read_block(offset, len, out);
  // The log is shorter now than when it was opened: it was cut while we read.
  if (status == ReadStatus::end_of_data && file_.size() < size_at_open_) {
    note_cut();
    return ReadStatus::read_error;
  }
  return status;
}

void LogStream::note_cut() {
  const std::uint64_t now = file_.size();
  if (!size_after_cut_ || now < *size_after_cut_) size_after_cut_ = now;
}

bool LogStream::may_be_zeros_past_cut(std::int64_t n) const {
  if (!size_after_cut_) return false;
  const std::uint64_t begin =
      static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(record_size);
  const std::uint64_t fields_end = begin + static_cast<std::uint64_t>(latitude_offset) + 4;
  return begin < *size_after_cut_ && *size_after_cut_ < fields_end;
}

ReadStatus LogStream::read_block(std::uint64_t offset, std::size_t len,
                                 unsigned char* out) {
  const std::uint64_t start = offset - offset % block_size;
  if (!block_ || start != block_start_ || offset - start + len > block_filled_) {
    // Left uninitialised: zeroing a megabyte to read nothing at the end of
    // the log costs more than the rest of a small conversion.
    if (!block_) block_.reset(new unsigned char[block_size]);
    if (start != block_start_) {
      // A pipe cannot give back what it has already given.
      if (start < block_start_ && !file_.positionable()) return ReadStatus::read_error;
      block_start_ = start;
      block_filled_ = 0;
    }
    // A block cut short by the end of the file is read on from where it
    // ended when asked past it: the log may have grown since.
    const platform::ReadResult got = fill_block();
    block_filled_ += got.bytes;
    if (offset - start + len > block_filled_) {
      return got.error ? ReadStatus::read_error : ReadStatus::end_of_data;
    }
  }
  std::memcpy(out, block_.get() + (offset - start), len);
  return ReadStatus::ok;
}

platform::ReadResult LogStream::fill_block() {
  unsigned char* const to = block_.get() + block_filled_;
  const std::size_t want = block_size - block_filled_;
  if (file_.positionable()) return file_.read_at(block_start_ + block_filled_, to, want);
  // A pipe: first drop the bytes between what was read and this block
  // (records past a stretch that was never asked for), then read on.
  while (stream_read_ < block_start_) {
    const auto skip =
        static_cast<std::size_t>(std::min<std::uint64_t>(block_size, block_start_ - stream_read_));
    const platform::ReadResult got = file_.read_next(block_.get(), skip);
    stream_read_ += got.bytes;
    if (got.bytes < skip) return {0, got.error};
  }
  const platform::ReadResult got = file_.read_next(to, want);
  stream_read_ += got.bytes;
  return got;
}

FieldResult<std::uint16_t> read_depth_raw(LogStream& log, std::int64_t n) {
  unsigned char b[2];
  const ReadStatus status = log.fetch<depth_offset, 2>(n, b);
  if (status != ReadStatus::ok) return {status, 0};
  return {ReadStatus::ok, static_cast<std::uint16_t>(b[0] | b[1] << 8)};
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
