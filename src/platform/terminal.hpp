// The progress line on standard error: whether it may be drawn, how wide it
// may be, a clock to pace it, and its drawing and wiping, which the
// interrupt handler finishes when a run is cut short. For the front ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace keldro::platform {

// @return whether a progress line may be drawn on standard error now: it is
// a terminal (POSIX: and TERM is not "dumb", and this process is in the
// terminal's foreground, so that a background job never scribbles over the
// prompt) or a Windows console. False for a pipe, a file, NUL.
bool progress_terminal();

// @return how many columns a line may take on standard error without
// wrapping: the terminal's width (POSIX, TIOCGWINSZ; 0 counts as 80) or the
// console's less one column (Windows, whose console wraps on the last).
std::size_t progress_columns();

// @return milliseconds on a clock that never goes back.
std::uint64_t monotonic_ms();

// The longest line draw_progress takes, in bytes.
inline constexpr std::size_t progress_line_max = 640;

// Draws `line` (a carriage return, then the text, at most
// progress_line_max bytes) on standard error, and makes ready the wipe of
// its `columns` columns: a carriage return, spaces, a carriage return. An
// interrupt from then on wipes it before the process ends.
void draw_progress(std::string_view line, std::size_t columns);

// Wipes the line drawn last, if any is still shown.
void wipe_progress();

}  // namespace keldro::platform
