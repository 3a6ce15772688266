// The progress line of a long conversion on a terminal: shown on standard
// error once a run has taken a second, updated a few times a second, and
// wiped before anything else is printed, so that what stays on the screen
// is what a run without it shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "convert.hpp"

namespace keldro {

// @return the progress text: the log's name, the share read (only when
// `size` is known, capped at 100 % for a log still growing), the bytes read
// (of `size`) and the points written, e.g.
// "trip.KVL  37 %  512 MiB of 1.4 GiB  1,204,118 points".
std::string progress_text(std::string_view log_name, std::uint64_t bytes, std::uint64_t size,
                          std::int64_t points);

// @return `bytes` as people read sizes: "512 B", "1.4 GiB", "37 MiB"
// (binary units, one decimal below 10, cut rather than rounded up).
std::string size_text(std::uint64_t bytes);

// @return the log's name `name` as the line shows it: ASCII and whole UTF-8
// characters as they are; controls (C0, DEL, C1) and bytes that start no
// UTF-8 character as '?', so that no name can move the cursor.
std::string display_name(std::string_view name);

// @return the columns `text` (UTF-8, as display_name makes it) takes at
// most: 1 for ASCII, 2 for any other character (a wide one takes 2).
std::size_t columns_of(std::string_view text);

// @return `text` cut to at most `columns` columns as columns_of counts
// them, never inside a character.
std::string_view fit_columns(std::string_view text, std::size_t columns);

// A ProgressObserver that draws the line where platform::progress_terminal
// says it may, and nothing anywhere else.
class ProgressLine final : public ProgressObserver {
 public:
  void started(std::string_view log_name, std::uint64_t size) override;
  void advanced(std::uint64_t bytes, std::int64_t points) override;
  // Wipes the line, if one is shown: call before printing the report.
  void finish();

 private:
  static constexpr std::uint64_t first_after_ms = 1000;  // a short run shows nothing
  static constexpr std::uint64_t every_ms = 250;

  bool on_ = false;
  bool shown_ = false;
  std::string name_;
  std::uint64_t size_ = 0;
  std::uint64_t next_ms_ = 0;   // when the line is drawn next
  std::size_t columns_ = 0;     // of the line drawn last
};

}  // namespace keldro
