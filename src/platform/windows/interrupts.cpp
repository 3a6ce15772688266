// Console events on Windows: Ctrl+C, Ctrl+Break, a closed console window,
// logoff or shutdown end a run through a control handler that tidies the
// unfinished CSV up. The handler runs on a thread of its own, under a lock
// that the run's own steps on the unfinished file take too.
#include <mutex>
#include <string>

#include "platform/failed_run.hpp"
#include "platform/interrupt_watch.hpp"
#include "platform/interrupts.hpp"
#include "platform/windows/terminal_wipe.hpp"
#include "platform/windows/native.hpp"

namespace keldro::platform {

namespace {

// The unfinished file of the OutputFile being written, for the console
// control handler, which can reach nothing else: the one piece of
// process-wide state here. The lock makes the handler's work and the run's
// own creation, rename or removal of the file one or the other.
struct PendingTemp {
  std::mutex lock;
  std::wstring name;  // empty when there is nothing to remove
  // Where there was no CSV before: the name the unfinished file takes when
  // the run is interrupted (its partial output stays, named as the CSV).
  std::wstring final_name;
  bool keep = false;
};
PendingTemp& pending_temp() {
  static PendingTemp pending;
  return pending;
}

// The calls under what a failed run leaves.
struct Windows {
  static bool holds_lines(const wchar_t* file) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return GetFileAttributesExW(file, GetFileExInfoStandard, &data) &&
           (data.nFileSizeHigh != 0 || data.nFileSizeLow != 0);
  }

  static Renamed rename_no_replace(const wchar_t* from, const wchar_t* to) {
    if (MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH)) return Renamed::done;
    const DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Renamed::name_taken
                                                                        : Renamed::failed;
  }

  static void remove(const wchar_t* file) { DeleteFileW(file); }
};

// The progress line is wiped, and the run ends as a failure (see
// leave_unfinished). The run's own handle
// keeps the file until the process ends a moment later, since it was
// opened shared for deletion. FALSE: the next handler, the system's, then
// ends the process.
BOOL WINAPI on_console_event(DWORD) {
  wipe_progress_for_good();  // under its own lock, never taken with the one below
  PendingTemp& pending = pending_temp();
  const std::lock_guard<std::mutex> held(pending.lock);
  if (!pending.name.empty()) {
    leave_unfinished<Windows>(pending.name.c_str(), pending.final_name.c_str(), pending.keep);
    pending.name.clear();
  }
  return FALSE;
}

}  // namespace

void watch_interrupts() {
  static const bool installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  (void)installed;
}

bool can_watch(std::string_view) { return true; }

void watch(std::string_view temp, std::string_view name, bool new_csv) {
  PendingTemp& pending = pending_temp();
  if (!pending.name.empty()) return;
  pending.name = to_wide(temp);
  pending.final_name = to_wide(name);
  pending.keep = new_csv;
}

void watch_as_new_csv() { pending_temp().keep = true; }

void unwatch(std::string_view temp) {
  PendingTemp& pending = pending_temp();
  if (pending.name == to_wide(temp)) pending.name.clear();
}

void leave_after_failure(std::string_view temp, std::string_view name, bool new_csv) {
  leave_unfinished<Windows>(to_wide(temp).c_str(), to_wide(name).c_str(), new_csv);
}

// Console events come on a thread of their own, never on the caller's.
InterruptsHeld::InterruptsHeld() {}
InterruptsHeld::~InterruptsHeld() {}

UnfinishedFileLock::UnfinishedFileLock() { pending_temp().lock.lock(); }
UnfinishedFileLock::~UnfinishedFileLock() { pending_temp().lock.unlock(); }

}  // namespace keldro::platform
