// What a failed or interrupted run leaves of its unfinished CSV, written
// once for every system over its own calls. Internal to src/platform/.
#pragma once

namespace keldro::platform {

// How a rename that must not replace anything ended.
enum class Renamed { done, name_taken, failed };

// Over `System`'s calls for names of its own characters (Char):
//   bool System::holds_lines(const Char* file): it exists and is not empty;
//   Renamed System::rename_no_replace(const Char* from, const Char* to);
//   void System::remove(const Char* file).
// Replacing an old CSV, the unfinished file `temp` goes: the old CSV stays
// as it was. Where there was none (`new_csv`), its lines take the CSV's
// `name`, unless it holds none (an empty CSV would read as a log without
// points) or another run's CSV took the name meanwhile: that one stays, and
// these lines go. Async-signal-safe where System's calls are: the POSIX
// signal handler runs it.
template <class System, class Char>
void leave_unfinished(const Char* temp, const Char* name, bool new_csv) {
  if (!new_csv || !System::holds_lines(temp) ||
      System::rename_no_replace(temp, name) == Renamed::name_taken) {
    System::remove(temp);
  }
}

}  // namespace keldro::platform
