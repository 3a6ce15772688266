// The progress line on a POSIX terminal. The signal handler wipes it with
// one write of a buffer made ready beforehand, and puts back the terminal's
// own echo of Ctrl+C or Ctrl+\, which the wipe covered.
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/interrupts.hpp"
#include "platform/posix/terminal_wipe.hpp"
#include "platform/terminal.hpp"

namespace keldro::platform {

namespace {

// What the handler writes, made ready while the signals are held: the
// wipe of the line shown (`length` 0 when none is), and the same for a
// signal that a key sent, which also covers the terminal's echo of the key
// (ECHOCTL: ^C at the end of the line) and then puts that echo back where
// a run without the line would have it, at the start.
struct Wipe {
  std::atomic<std::size_t> length{0};
  char bytes[progress_line_max + 8];
  std::size_t interrupt_length = 0;
  char interrupt_bytes[progress_line_max + 8];  // for Ctrl+C
  std::size_t quit_length = 0;
  char quit_bytes[progress_line_max + 8];  // for Ctrl+backslash
};
Wipe wipe;

// Puts "\r", `columns` spaces, "\r" and `echo` at `out`. @return its length.
std::size_t make_wipe(char* out, std::size_t columns, std::string_view echo) {
  std::size_t at = 0;
  out[at++] = '\r';
  std::memset(out + at, ' ', columns);
  at += columns;
  out[at++] = '\r';
  std::memcpy(out + at, echo.data(), echo.size());
  return at + echo.size();
}

bool foreground() { return ::tcgetpgrp(STDERR_FILENO) == ::getpgrp(); }

void write_all(const char* bytes, std::size_t len) {
  while (len > 0) {
    const ssize_t put = ::write(STDERR_FILENO, bytes, len);
    if (put > 0) {
      bytes += put;
      len -= static_cast<std::size_t>(put);
    } else if (put == 0 || errno != EINTR) {
      return;
    }
  }
}

// How the terminal echoes control character `c` (ECHOCTL): ^ and the
// letter, ^? for DEL; nothing for a key that is not set.
std::string_view echo_of(cc_t c, char* out) {
  if (c == _POSIX_VDISABLE || (c >= 0x20 && c != 0x7f)) return {};
  out[0] = '^';
  out[1] = static_cast<char>(c ^ 0x40);
  return {out, 2};
}

}  // namespace

bool progress_terminal() {
  const char* term = std::getenv("TERM");
  return ::isatty(STDERR_FILENO) == 1 && !(term != nullptr && std::strcmp(term, "dumb") == 0) &&
         foreground();
}

std::size_t progress_columns() {
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

std::uint64_t monotonic_ms() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

void draw_progress(std::string_view line, std::size_t columns) {
  if (line.size() > progress_line_max || columns + 4 > progress_line_max) return;
  // Moved to the background meanwhile (Ctrl+Z, bg): nothing more is drawn.
  if (!foreground()) return;
  const InterruptsHeld held;
  // The echo a key's signal will add: Ctrl+C's and Ctrl+\'s, as this
  // terminal shows them (ECHO and ECHOCTL, the keys stty set), covered
  // too where the width leaves room (an echo past it wraps anyway).
  struct termios modes {};
  char interrupt_key[2];
  char quit_key[2];
  std::string_view interrupt_echo;
  std::string_view quit_echo;
  if (::tcgetattr(STDERR_FILENO, &modes) == 0 && (modes.c_lflag & ECHO) != 0 &&
      (modes.c_lflag & ECHOCTL) != 0) {
    interrupt_echo = echo_of(modes.c_cc[VINTR], interrupt_key);
    quit_echo = echo_of(modes.c_cc[VQUIT], quit_key);
  }
  const std::size_t width = progress_columns();
  const auto covered = [&](std::string_view echo) {
    return std::max(columns, std::min(columns + echo.size(), width));
  };
  wipe.length.store(0);
  wipe.interrupt_length =
      make_wipe(wipe.interrupt_bytes, covered(interrupt_echo), interrupt_echo);
  wipe.quit_length = make_wipe(wipe.quit_bytes, covered(quit_echo), quit_echo);
  wipe.length.store(make_wipe(wipe.bytes, columns, {}));
  write_all(line.data(), line.size());
}

void wipe_progress() {
  const InterruptsHeld held;
  const std::size_t length = wipe.length.exchange(0);
  if (length > 0 && foreground()) write_all(wipe.bytes, length);
}

void wipe_progress_on_signal(int signal_number, bool from_terminal) {
  const std::size_t length = wipe.length.exchange(0);
  if (length == 0) return;
  // One write of a buffer made ready beforehand: async-signal-safe.
  if (from_terminal && signal_number == SIGINT) {
    (void)::write(STDERR_FILENO, wipe.interrupt_bytes, wipe.interrupt_length);
  } else if (from_terminal && signal_number == SIGQUIT) {
    (void)::write(STDERR_FILENO, wipe.quit_bytes, wipe.quit_length);
  } else {
    (void)::write(STDERR_FILENO, wipe.bytes, length);
  }
}

}  // namespace keldro::platform
