// The progress line on a POSIX terminal. The signal handler wipes it with
// one write of a buffer made ready beforehand, and puts back the terminal's
// own echo of Ctrl+C or Ctrl+\, which the wipe covered.
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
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
  std::size_t interrupt_echo = 0;  // of them, the echo's, at the end
  char interrupt_bytes[progress_line_max + 8];  // for Ctrl+C
  std::size_t quit_length = 0;
  std::size_t quit_echo = 0;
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
  if (!echo.empty()) std::memcpy(out + at, echo.data(), echo.size());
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
  {
    // The wipes are made ready with the signals held, so that the handler
    // never finds one half made; the line is drawn after, with them let in:
    // a terminal whose output is stopped (Ctrl+S) may hold the write, and a
    // kill must still end the run then.
    const InterruptsHeld held;
    // The echo a key's signal adds after the line (Ctrl+C's, Ctrl+\'s, as
    // this terminal shows them: ECHO and ECHOCTL, the keys stty set) is
    // covered too: the line leaves room for it.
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
    wipe.length.store(0);
    wipe.interrupt_length = make_wipe(wipe.interrupt_bytes, columns + interrupt_echo.size(),
                                      interrupt_echo);
    wipe.quit_length = make_wipe(wipe.quit_bytes, columns + quit_echo.size(), quit_echo);
    wipe.interrupt_echo = interrupt_echo.size();
    wipe.quit_echo = quit_echo.size();
    wipe.length.store(make_wipe(wipe.bytes, columns, {}));
  }
  // A line cut short by a signal is wiped all the same: the wipe starts at
  // the line's start.
  write_all(line.data(), line.size());
}

void wipe_progress() {
  const std::size_t length = wipe.length.load();
  if (length > 0 && foreground()) {
    // As wide as the terminal is now, not as it was at the last drawing: a
    // wipe wider than a terminal made narrower meanwhile would wrap.
    const std::size_t spaces = std::min(length - 2, progress_columns() - 1);
    std::string now = "\r";
    now.append(spaces, ' ');
    now += '\r';
    write_all(now.data(), now.size());
  }
  // A signal in the middle of that write wipes again: no harm.
  wipe.length.store(0);
}

void wipe_progress_on_signal(int signal_number, bool from_terminal) {
  const std::size_t length = wipe.length.exchange(0);
  // A job put in the background meanwhile must not write over the prompt.
  if (length == 0 || ::tcgetpgrp(STDERR_FILENO) != ::getpgrp()) return;
  char* bytes = wipe.bytes;
  std::size_t total = length;
  std::size_t echo = 0;
  if (from_terminal && signal_number == SIGINT) {
    bytes = wipe.interrupt_bytes;
    total = wipe.interrupt_length;
    echo = wipe.interrupt_echo;
  } else if (from_terminal && signal_number == SIGQUIT) {
    bytes = wipe.quit_bytes;
    total = wipe.quit_length;
    echo = wipe.quit_echo;
  }
  // Laid out as CR, spaces, CR, the echo: a terminal made narrower since
  // the drawing gets fewer spaces, from a later CR, so that none wraps.
  const std::size_t spaces = total - echo - 2;
  struct winsize size {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
      spaces > size.ws_col - 1u) {
    const std::size_t skip = spaces - (size.ws_col - 1u);
    bytes += skip;
    total -= skip;
    bytes[0] = '\r';
  }
  // One write of the buffer made ready beforehand: async-signal-safe.
  (void)::write(STDERR_FILENO, bytes, total);
}

}  // namespace keldro::platform
