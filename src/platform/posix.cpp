// The platform layer on Linux and other POSIX systems: plain file
// descriptors and positioned reads.
#include "platform.hpp"
#include "platform/fd_files.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace keldro::platform {

std::vector<std::string> start_process(int argc, char** argv) {
  // The exit status must stay 0 and the CSV must be reported on: a reader
  // of standard output that went away (SIGPIPE) or a file size limit
  // (SIGXFSZ) is a failed write, not a dead process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  return args;
}

void write_console(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
    } else if (put == 0 || errno != EINTR) {
      return;  // nobody to tell
    }
  }
}

// A terminal hands over what was typed only at Enter; that is the key here.
void wait_for_key() {
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
  }
}

unsigned usable_processors() {
#if defined(CPU_COUNT)
  // Linux: the affinity mask, which taskset and cgroup cpusets narrow.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1u;
  }
#endif
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

ReadResult InputFile::read_at(std::uint64_t offset, unsigned char* buffer,
                              std::size_t len) const {
  if (offset > static_cast<std::uint64_t>(INT64_MAX) - len) return {0, false};  // beyond any file
  return read_fully(len, [&](std::size_t done) {
    return ::pread(fd_of(handle_.get()), buffer + done, len - done,
                   static_cast<off_t>(offset + done));
  });
}

namespace {

// The temporary file of the OutputFile being written, for the SIGINT and
// SIGTERM handler, which can reach nothing else: the one piece of
// process-wide state here. `armed` is set only while the name in
// `path` is ours to remove.
struct PendingTemp {
  std::atomic<bool> armed{false};
  char path[4096];
  // Where there was no CSV before: the name the temporary file takes when
  // the run is interrupted (its partial output stays, named as the CSV).
  bool keep = false;
  char final_path[4096];
};
PendingTemp pending_temp;

// Ctrl+C or a polite kill ends the run as a failure: the temporary file goes
// (the old CSV is untouched), or becomes the CSV where there was none
// before, then the process ends as the signal would. unlink, rename,
// sigaction and raise are async-signal-safe.
void on_interrupt(int signal_number) {
  if (pending_temp.armed.exchange(false)) {
    if (pending_temp.keep) {
      ::rename(pending_temp.path, pending_temp.final_path);
    } else {
      ::unlink(pending_temp.path);
    }
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal_number, &fallback, nullptr);
  ::raise(signal_number);
}

// Installs on_interrupt for SIGINT and SIGTERM, once; a signal the process
// was started with ignored (a background job's SIGINT) stays ignored.
void handle_interrupts() {
  static const bool installed = [] {
    for (const int signal_number : {SIGINT, SIGTERM}) {
      struct sigaction old {};
      if (::sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = on_interrupt;
      sigemptyset(&action.sa_mask);
      ::sigaction(signal_number, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

// Holds SIGINT and SIGTERM back for its lifetime, so that a rename or
// removal and the disarming of the handler happen as one step.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &held, &saved_);
  }
  ~InterruptsHeld() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t saved_;
};

int open_retrying(const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Replacing is safe only for a plain file that this name reaches directly
// (not through a link), with no other name, owned by us: anything else is
// written in place, so that a link stays a link and nobody's file changes
// owner.
bool safe_to_replace(int fd, const std::string& name) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(name.c_str(), &named) == 0 &&
         S_ISREG(opened.st_mode) && opened.st_nlink == 1 &&
         opened.st_uid == ::geteuid() && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

// Creates a new temporary file beside `name`, with permission bits `mode`
// less the umask. Exclusive and not following links, so a file or link put
// there in advance is never written.
// @return its descriptor and name, or a closed handle when no file can be
// made there.
std::pair<FileHandle, std::string> create_temp(const std::string& name, mode_t mode) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string temp = unfinished_name(name, attempt);
    if (temp.size() >= sizeof pending_temp.path || name.size() >= sizeof pending_temp.final_path) {
      break;
    }
    const int fd = open_retrying(temp.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return {FileHandle(fd), std::move(temp)};
    if (errno != EEXIST) break;
  }
  return {FileHandle(), std::string()};
}

// Stops the handler from removing `temp`, once it is renamed or removed.
void disarm(const std::string& temp) {
  if (std::strcmp(pending_temp.path, temp.c_str()) == 0) pending_temp.armed.store(false);
}

std::string folder_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

// A rename reaches the disk only with the folder. Some file systems cannot
// flush a folder; the file is in place all the same.
void flush_folder(const std::string& name) {
  const int folder = open_retrying(folder_of(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
}

}  // namespace

std::optional<OutputFile> OutputFile::create(std::string_view utf8_name,
                                             const InputFile& source) {
  std::string name = native_name(utf8_name);
  // Opened without O_TRUNC: whether this is the log itself, and whether it
  // is safe to replace, is known only once it is open.
  bool created = true;
  int fd = open_retrying(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = open_retrying(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  }
  if (fd < 0) return std::nullopt;
  FileHandle owner(fd);
  struct stat out {};
  struct stat in {};
  const bool same_file = ::fstat(fd, &out) != 0 ||
                         ::fstat(fd_of(source.native()), &in) != 0 ||
                         (out.st_dev == in.st_dev && out.st_ino == in.st_ino);
  if (same_file) return std::nullopt;
  if (created || safe_to_replace(fd, name)) {
    // A new CSV gets 0666 less the umask from the start; one replacing an
    // earlier file is private until it takes that file's bits at the end.
    auto [temp, temp_name] = create_temp(name, created ? 0666 : 0600);
    if (temp.get() != FileHandle::closed) {
      handle_interrupts();
      if (!pending_temp.armed.load()) {
        std::memcpy(pending_temp.path, temp_name.c_str(), temp_name.size() + 1);
        std::memcpy(pending_temp.final_path, name.c_str(), name.size() + 1);
        pending_temp.keep = created;
        pending_temp.armed.store(true);
      }
      // The empty file made to find out that the name can be created goes:
      // until the run ends, only the unfinished file is there.
      if (created) ::unlink(name.c_str());
      OutputFile output(std::move(temp), std::move(owner), std::move(name),
                        std::move(temp_name));
      output.new_file_ = created;
      return output;
    }
  }
  // Written in place. Devices such as /dev/null cannot be truncated and
  // need not be.
  if (S_ISREG(out.st_mode) && ::ftruncate(fd, 0) != 0) return std::nullopt;
  return OutputFile(std::move(owner), FileHandle(), std::move(name), std::string());
}

bool OutputFile::write(const unsigned char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t put = ::write(fd_of(handle_.get()), data, len);
    if (put > 0) {
      data += put;
      len -= static_cast<std::size_t>(put);
    } else if (put == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool OutputFile::close_written() {
  const int fd = fd_of(handle_.release());
  // After a failed close the descriptor is gone on Linux; never retry it.
  const bool closed = ::close(fd) == 0 || errno == EINTR;
  return closed && !std::exchange(fail_close_, false);
}

bool OutputFile::close() {
  finished_ = true;
  if (!replacing_) return close_written();
  if (new_file_) {
    // No earlier file to keep: the lines take the name whatever happened,
    // and only a failed rename leaves them under the unfinished name.
    bool ok = ::fsync(fd_of(handle_.get())) == 0;
    ok = close_written() && ok;
    bool renamed;
    {
      const InterruptsHeld held;
      renamed = ::rename(temp_name_.c_str(), name_.c_str()) == 0;
      disarm(temp_name_);
    }
    existing_ = FileHandle();
    if (renamed) flush_folder(name_);
    return ok && renamed;
  }
  // The new file gets the old one's permission bits, and its group when we
  // may give it (the owner is us, as replacing requires).
  struct stat old {};
  const int fd = fd_of(handle_.get());
  // The group first: changing it clears the set-user-ID and set-group-ID
  // bits, which the mode then puts back.
  bool ok = ::fstat(fd_of(existing_.get()), &old) == 0;
  if (ok) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  ok = ok && ::fchmod(fd, old.st_mode & 07777) == 0;
  ok = ok && ::fsync(fd) == 0;
  ok = close_written() && ok;
  {
    const InterruptsHeld held;
    ok = ok && ::rename(temp_name_.c_str(), name_.c_str()) == 0;
    if (!ok) ::unlink(temp_name_.c_str());
    disarm(temp_name_);
  }
  existing_ = FileHandle();
  if (ok) flush_folder(name_);
  return ok;
}

bool OutputFile::abandon() {
  if (new_file_) return finished_ || close();  // the partial output takes the name
  finished_ = true;
  if (!replacing_) return handle_.get() == FileHandle::closed || close_written();
  {
    const InterruptsHeld held;
    ::unlink(temp_name_.c_str());
    disarm(temp_name_);
  }
  handle_ = FileHandle();
  existing_ = FileHandle();
  return true;
}

namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether `entry` is `wanted` with only the letters after its last '.'
// in another case.
bool same_but_extension_case(std::string_view entry, std::string_view wanted) {
  const std::size_t dot = wanted.rfind('.');
  if (dot == std::string_view::npos || entry.size() != wanted.size() ||
      entry.substr(0, dot + 1) != wanted.substr(0, dot + 1)) {
    return false;
  }
  for (std::size_t i = dot + 1; i < wanted.size(); ++i) {
    if (ascii_upper(entry[i]) != ascii_upper(wanted[i])) return false;
  }
  return true;
}

}  // namespace

std::string with_extension_case_found(std::string_view utf8_name) {
  const std::string name = native_name(utf8_name);
  struct stat st {};
  // Only a name that does not exist is looked for in other cases: a log
  // that exists but cannot be read is refused as it is.
  if (::lstat(name.c_str(), &st) == 0 || errno != ENOENT) return std::string(utf8_name);
  const std::size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  const std::string_view wanted = std::string_view(name).substr(slash + 1);

  struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return std::string(utf8_name);
  std::string found;
  int matches = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (same_but_extension_case(entry->d_name, wanted)) {
      found = entry->d_name;
      ++matches;
    }
  }
  // Two or more (trip.kvl and trip.Kvl): which one was meant is unknown.
  if (matches != 1) return std::string(utf8_name);
  return name.substr(0, slash + 1) + found;
}

}  // namespace keldro::platform
