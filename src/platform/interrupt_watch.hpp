// What Ctrl+C and the polite kills do to an unfinished CSV: the handler
// (a signal handler on POSIX, the console's control handler on Windows)
// knows the one unfinished file of the process and what a failed run leaves
// of it. Internal to src/platform/; the browser has none of it.
#pragma once

#include <string_view>

#include "platform/interrupts.hpp"

namespace keldro::platform {

// Installs the handler, once. From then on the interrupts end the run
// through it; one that the process was started with ignored (a background
// job's SIGINT, nohup's SIGHUP) stays ignored.
void watch_interrupts();

// @return whether the handler can keep `utf8_name` (its buffers are fixed,
// for the signal handler's sake): false for a name no file can have.
bool can_watch(std::string_view utf8_name);

// Shows the handler the unfinished file `temp` of the CSV `name`, where it
// shows none yet; `new_csv`: there was no file of the name before, and the
// unfinished file takes it when the run is interrupted. Call under an
// UnfinishedFileLock, made before the file.
void watch(std::string_view temp, std::string_view name, bool new_csv);

// From now on an interrupt gives the lines the CSV's name, as for a new CSV
// (the old one went while they were written).
void watch_as_new_csv();

// Stops the handler from touching `temp`, once it is renamed or removed.
// Call under an UnfinishedFileLock.
void unwatch(std::string_view temp);

// What a failed run leaves of the unfinished file `temp` of the CSV `name`:
// replacing an old CSV, nothing (the old one stays as it was); where there
// was none (`new_csv`), its whole lines under the name, unless it holds none
// or another file took the name meanwhile. Call under an UnfinishedFileLock.
void leave_after_failure(std::string_view temp, std::string_view name, bool new_csv);

// While one lives, the handler keeps off the unfinished file: on POSIX the
// signals are held back in this thread; on Windows the handler waits for
// the lock. Nothing in the browser.
class UnfinishedFileLock {
 public:
  UnfinishedFileLock();
  ~UnfinishedFileLock();

 private:
  const InterruptsHeld held_;  // the POSIX part; nothing elsewhere
};

}  // namespace keldro::platform
