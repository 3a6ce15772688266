// The progress line in a Windows console. The console's control handler
// runs on a thread of its own: it wipes the line under the same lock as the
// line is drawn under. No escape sequences: a carriage return and spaces
// work on every console.
#include <mutex>
#include <string>

#include "platform/terminal.hpp"
#include "platform/windows/native.hpp"
#include "platform/windows/terminal_wipe.hpp"

namespace keldro::platform {

namespace {

struct Shown {
  std::mutex lock;
  std::size_t columns = 0;  // of the line shown; 0 when none is
  bool closed = false;      // the console handler wiped it for good
};
Shown& shown() {
  static Shown line;
  return line;
}

HANDLE console() {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (err == nullptr || err == INVALID_HANDLE_VALUE || !GetConsoleMode(err, &mode)) return nullptr;
  return err;
}

void write_wide(HANDLE err, const std::wstring& text) {
  DWORD put = 0;
  WriteConsoleW(err, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
}

// Called with the lock held.
void wipe_shown(Shown& line) {
  if (line.columns == 0) return;
  const HANDLE err = console();
  if (err != nullptr) write_wide(err, L"\r" + std::wstring(line.columns, L' ') + L"\r");
  line.columns = 0;
}

}  // namespace

bool progress_terminal() { return console() != nullptr; }

std::size_t progress_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  const HANDLE err = console();
  if (err == nullptr || !GetConsoleScreenBufferInfo(err, &info) || info.dwSize.X < 2) return 79;
  return static_cast<std::size_t>(info.dwSize.X - 1);
}

std::uint64_t monotonic_ms() { return GetTickCount64(); }

void draw_progress(std::string_view line, std::size_t columns) {
  if (line.size() > progress_line_max) return;
  const HANDLE err = console();
  if (err == nullptr) return;
  Shown& shown_line = shown();
  const std::lock_guard<std::mutex> held(shown_line.lock);
  if (shown_line.closed) return;  // the process is ending: never drawn again
  write_wide(err, to_wide(line));
  shown_line.columns = columns;
}

void wipe_progress() {
  Shown& line = shown();
  const std::lock_guard<std::mutex> held(line.lock);
  wipe_shown(line);
}

void wipe_progress_for_good() {
  Shown& line = shown();
  const std::lock_guard<std::mutex> held(line.lock);
  wipe_shown(line);
  line.closed = true;
}

}  // namespace keldro::platform
