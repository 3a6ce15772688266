#include "progress_line.hpp"

#include <algorithm>

#include "platform/terminal.hpp"

namespace keldro {

std::string size_text(std::uint64_t bytes) {
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  // Tenths of the unit, cut: a share never shows more than was read.
  std::size_t unit = 0;
  std::uint64_t whole = bytes >> 10;
  std::uint64_t rest = bytes & 1023;
  while (whole >= 1024 && unit + 1 < std::size(units)) {
    rest = whole & 1023;
    whole >>= 10;
    ++unit;
  }
  if (whole >= 10) return std::to_string(whole) + " " + units[unit];
  return std::to_string(whole) + "." + std::to_string(rest * 10 / 1024) + " " + units[unit];
}

namespace {

// 1204118 -> "1,204,118"
std::string grouped(std::int64_t count) {
  const std::string digits = std::to_string(count < 0 ? 0 : count);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

}  // namespace

std::string progress_text(std::string_view log_name, std::uint64_t bytes, std::uint64_t size,
                          std::int64_t points) {
  std::string text(log_name);
  if (size > 0) {
    const double share = static_cast<double>(bytes) * 100.0 / static_cast<double>(size);
    const int percent = share >= 100.0 ? 100 : static_cast<int>(share);
    text += "  " + std::to_string(percent) + " %  " + size_text(bytes) + " of " + size_text(size);
  } else {
    text += "  " + size_text(bytes);
  }
  return text + "  " + grouped(points) + " points";
}

std::size_t columns_of(std::string_view text) {
  std::size_t columns = 0;
  for (const char c : text) columns += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return columns;
}

std::string_view fit_columns(std::string_view text, std::size_t columns) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A continuation byte belongs to the character before it.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (seen == columns) return text.substr(0, i);
    ++seen;
  }
  return text;
}

void ProgressLine::started(std::string_view log_name, std::uint64_t size) {
  on_ = platform::progress_terminal();
  if (!on_) return;
  // A name may hold control characters (a line feed, an escape): shown as
  // '?', they cannot move the cursor.
  name_ = std::string(log_name);
  for (char& c : name_) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  size_ = size;
  next_ms_ = platform::monotonic_ms() + first_after_ms;
}

void ProgressLine::advanced(std::uint64_t bytes, std::int64_t points) {
  // Once per block of the log: the clock is the only cost where nothing is
  // due.
  if (!on_) return;
  const std::uint64_t now = platform::monotonic_ms();
  if (now < next_ms_) return;
  next_ms_ = now + every_ms;
  const std::string text = progress_text(name_, bytes, size_, points);
  // At most 120 columns: UTF-8 and the spaces after it stay within what
  // draw_progress takes.
  const std::size_t room = std::min<std::size_t>(platform::progress_columns(), 120);
  const std::string_view fitted = fit_columns(text, room);
  const std::size_t columns = columns_of(fitted);
  // Spaces over what a longer line before left, within the width now.
  std::string line = "\r";
  line += fitted;
  columns_ = std::min(std::max(columns_, columns), room);
  if (columns_ > columns) line.append(columns_ - columns, ' ');
  platform::draw_progress(line, columns_);
  shown_ = true;
}

void ProgressLine::finish() {
  if (shown_) platform::wipe_progress();
  shown_ = false;
  on_ = false;
}

}  // namespace keldro
