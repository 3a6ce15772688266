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

namespace {

// @return how many bytes the UTF-8 character at the start of `text` takes,
// or 0 when none starts there (a stray byte, a sequence cut short).
std::size_t utf8_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xc2 ? 0 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3
                             : lead < 0xf5 ? 4 : 0;
  if (length == 0 || length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::string display_name(std::string_view name) {
  std::string shown;
  while (!name.empty()) {
    const std::size_t length = utf8_length(name);
    const auto lead = static_cast<unsigned char>(name[0]);
    // C0 and C1 controls (a line feed, an escape, a CSI) would move the
    // cursor; a stray byte would show as a character of its own width.
    const bool control = (length == 1 && (lead < 0x20 || lead == 0x7f)) ||
                         (length == 2 && lead == 0xc2 &&
                          static_cast<unsigned char>(name[1]) < 0xa0);
    if (length == 0 || control) {
      shown += '?';
      name.remove_prefix(length == 0 ? 1 : length);
    } else {
      shown += name.substr(0, length);
      name.remove_prefix(length);
    }
  }
  return shown;
}

std::size_t columns_of(std::string_view text) {
  std::size_t columns = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      ++columns;
    } else if ((byte & 0xc0) != 0x80) {
      columns += 2;  // a wide character takes two; none takes more
    }
  }
  return columns;
}

std::string_view fit_columns(std::string_view text, std::size_t columns) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // A continuation byte belongs to the character before it.
    if ((byte & 0xc0) == 0x80) continue;
    const std::size_t width = byte < 0x80 ? 1 : 2;
    if (seen + width > columns) return text.substr(0, i);
    seen += width;
  }
  return text;
}

void ProgressLine::started(std::string_view log_name, std::uint64_t size) {
  on_ = platform::progress_terminal();
  if (!on_) return;
  name_ = display_name(log_name);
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
  // Three columns short of the width: the terminal's echo of Ctrl+C (^C)
  // lands after the line and must not wrap, or its wipe would miss the
  // line. At most 120: UTF-8 and the spaces after it stay within what
  // draw_progress takes.
  const std::size_t width = platform::progress_columns();
  const std::size_t room = std::min<std::size_t>(width > 4 ? width - 3 : 1, 120);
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
