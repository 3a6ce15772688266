// Signals on POSIX: Ctrl+C, kill, a closed terminal and Ctrl+\ end a run
// through a handler that tidies the unfinished CSV up, then end the process
// as the signal would have. Everything the handler reaches is
// async-signal-safe: fixed buffers, an atomic, and plain system calls.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/failed_run.hpp"
#include "platform/fd/fd.hpp"
#include "platform/interrupt_watch.hpp"
#include "platform/interrupts.hpp"
#include "platform/posix/terminal_wipe.hpp"

namespace keldro::platform {

namespace {

// The signals that end a run politely: Ctrl+C, kill, a closed terminal,
// Ctrl+\.
constexpr int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The unfinished file of the OutputFile being written, for the signal
// handler, which can reach nothing else: the one piece of process-wide
// state here. `armed` is set only while the name in `path` is ours.
struct PendingTemp {
  std::atomic<bool> armed{false};
  char path[4096];
  // Where there was no CSV before: the name the unfinished file takes when
  // the run is interrupted (its partial output stays, named as the CSV).
  bool keep = false;
  char final_path[4096];
};
PendingTemp pending_temp;

// The calls under what a failed run leaves, all async-signal-safe.
struct Posix {
  static bool holds_lines(const char* file) {
    struct stat st {};
    return ::stat(file, &st) == 0 && st.st_size > 0;
  }

  // Renames `from` to `to` unless something is at `to` already (another
  // run's CSV, made meanwhile).
  static Renamed rename_no_replace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return Renamed::done;
    if (errno == EEXIST) return Renamed::name_taken;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return Renamed::failed;
#endif
    // A file system that cannot rename without replacing: look first.
    struct stat there {};
    if (::lstat(to, &there) == 0) return Renamed::name_taken;
    if (::rename(from, to) == 0) return Renamed::done;
    return errno == EEXIST ? Renamed::name_taken : Renamed::failed;
  }

  static void remove(const char* file) { ::unlink(file); }
};

// Ctrl+C or a polite kill wipes the progress line and ends the run as a
// failure (see leave_unfinished), then the process ends as the signal
// would. sigaction and raise are async-signal-safe too. A signal that the
// terminal sent for a key comes from the kernel (SI_KERNEL); kill(1)'s
// from a user (SI_USER).
void on_interrupt(int signal_number, siginfo_t* info, void*) {
  wipe_progress_on_signal(signal_number, info != nullptr && info->si_code == SI_KERNEL);
  if (pending_temp.armed.exchange(false)) {
    leave_unfinished<Posix>(pending_temp.path, pending_temp.final_path, pending_temp.keep);
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal_number, &fallback, nullptr);
  ::raise(signal_number);
}

}  // namespace

void watch_interrupts() {
  static const bool installed = [] {
    for (const int signal_number : interrupt_signals) {
      struct sigaction old {};
      if (::sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_sigaction = on_interrupt;
      action.sa_flags = SA_SIGINFO;
      sigemptyset(&action.sa_mask);
      for (const int other : interrupt_signals) sigaddset(&action.sa_mask, other);
      ::sigaction(signal_number, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

bool can_watch(std::string_view utf8_name) {
  // The CSV's name must fit the handler's buffer; its unfinished file's,
  // at most 3 bytes longer (for a CSV's own name under 4), is checked
  // again when it is watched.
  if (utf8_name.size() < sizeof pending_temp.final_path) return true;
  errno = ENAMETOOLONG;
  return false;
}

void watch(std::string_view temp, std::string_view name, bool new_csv) {
  const std::string path = native_name(temp);
  const std::string final_path = native_name(name);
  // A name past the buffers is one no file has (the open failed first).
  if (pending_temp.armed.load() || path.size() >= sizeof pending_temp.path ||
      final_path.size() >= sizeof pending_temp.final_path) {
    return;
  }
  std::memcpy(pending_temp.path, path.c_str(), path.size() + 1);
  std::memcpy(pending_temp.final_path, final_path.c_str(), final_path.size() + 1);
  pending_temp.keep = new_csv;
  pending_temp.armed.store(true);
}

void watch_as_new_csv() { pending_temp.keep = true; }

void unwatch(std::string_view temp) {
  if (native_name(temp) == pending_temp.path) pending_temp.armed.store(false);
}

void leave_after_failure(std::string_view temp, std::string_view name, bool new_csv) {
  leave_unfinished<Posix>(native_name(temp).c_str(), native_name(name).c_str(), new_csv);
}

static_assert(sizeof(sigset_t) <= 128, "InterruptsHeld keeps a sigset_t");

InterruptsHeld::InterruptsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for (const int signal_number : interrupt_signals) sigaddset(&held, signal_number);
  ::pthread_sigmask(SIG_BLOCK, &held, reinterpret_cast<sigset_t*>(saved_));
}

InterruptsHeld::~InterruptsHeld() {
  ::pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(saved_), nullptr);
}

// The signals held back are all it takes.
UnfinishedFileLock::UnfinishedFileLock() = default;
UnfinishedFileLock::~UnfinishedFileLock() = default;

}  // namespace keldro::platform
