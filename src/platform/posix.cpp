// The platform layer on Linux and other POSIX systems: plain file
// descriptors and positioned reads.
#include "platform.hpp"
#include "platform/cpu_quota.hpp"
#include "platform/fd_files.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <memory>
#include <optional>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>
#include <pthread.h>
#include <cstdio>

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
  unsigned count = 0;
#if defined(CPU_COUNT)
  // Linux: the affinity mask, which taskset and cgroup cpusets narrow.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
#endif
  if (count == 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<unsigned>(online) : 1u;
  }
  // A container's quota is time on every processor shown, not fewer
  // processors: the affinity cannot tell.
  const unsigned quota = processors_in_cpu_quota();
  return quota != 0 && quota < count ? quota : count;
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

// Renames `from` to `to` unless something is at `to` already (another run's
// CSV, made meanwhile): then fails with EEXIST. Async-signal-safe.
int rename_no_replace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
#endif
  // A file system that cannot rename without replacing: look first.
  struct stat there {};
  if (::lstat(to, &there) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from, to);
}

// Where there was no CSV before, a failed run's lines take its name, unless
// another file took it meanwhile: that one stays, and these lines go. A run
// that wrote no line leaves no CSV: an empty one would read as a log
// without points. Async-signal-safe.
void keep_as_csv(const char* temp, const char* name) {
  struct stat st {};
  if (::stat(temp, &st) != 0 || st.st_size == 0 ||
      (rename_no_replace(temp, name) != 0 && errno == EEXIST)) {
    ::unlink(temp);
  }
}

// Ctrl+C or a polite kill ends the run as a failure: the unfinished file
// goes (the old CSV is untouched), or becomes the CSV where there was none
// before, then the process ends as the signal would. unlink, rename,
// renameat2, stat, lstat, sigaction and raise are async-signal-safe.
void on_interrupt(int signal_number) {
  if (pending_temp.armed.exchange(false)) {
    if (pending_temp.keep) {
      keep_as_csv(pending_temp.path, pending_temp.final_path);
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

// Installs on_interrupt, once; a signal the process was started with
// ignored (a background job's SIGINT, nohup's SIGHUP) stays ignored.
void handle_interrupts() {
  static const bool installed = [] {
    for (const int signal_number : interrupt_signals) {
      struct sigaction old {};
      if (::sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = on_interrupt;
      sigemptyset(&action.sa_mask);
      for (const int other : interrupt_signals) sigaddset(&action.sa_mask, other);
      ::sigaction(signal_number, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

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
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool safe_to_replace(int fd, const std::string& name) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(name.c_str(), &named) == 0 &&
         S_ISREG(opened.st_mode) && opened.st_nlink == 1 &&
         opened.st_uid == ::geteuid() && same_file(named, opened);
}

// Creates a new unfinished file beside `name`, with permission bits `mode`
// less the umask, and arms the signal handler with it before any signal
// can come in between. Exclusive and not following links, so a file or
// link put there in advance is never written.
// @return its descriptor and name, or a closed handle and errno when no
// file can be made there.
std::pair<FileHandle, std::string> create_temp(const std::string& name, mode_t mode,
                                               bool keep) {
  if (name.size() >= sizeof pending_temp.final_path) {
    errno = ENAMETOOLONG;
    return {FileHandle(), std::string()};
  }
  handle_interrupts();
  // Like mkstemp: many random names, so that leftovers of killed runs never
  // stand in the way.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = unfinished_name(name, next_unfinished_random());
    const InterruptsHeld held;
    const int fd = open_retrying(temp.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      if (!pending_temp.armed.load()) {
        std::memcpy(pending_temp.path, temp.c_str(), temp.size() + 1);
        std::memcpy(pending_temp.final_path, name.c_str(), name.size() + 1);
        pending_temp.keep = keep;
        pending_temp.armed.store(true);
      }
      return {FileHandle(fd), std::move(temp)};
    }
    if (errno != EEXIST) break;
  }
  return {FileHandle(), std::string()};
}

// Stops the handler from touching `temp`, once it is renamed or removed.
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

// A file system that keeps no permissions per file (FAT, exFAT, many FUSE
// ones) answers a change of them with one of these; the file has the bits
// the mount gives every file, as the old one had.
bool no_permissions_here(int error) {
  return error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP || error == EPERM;
}

// Gives `fd` the permission bits `mode`. @return false only when it has
// per-file permissions and would not take them.
bool set_mode(int fd, mode_t mode) {
  return ::fchmod(fd, mode) == 0 || no_permissions_here(errno);
}

constexpr const char* access_acl = "system.posix_acl_access";

// @return the value of extended attribute `attribute` of `fd` (an empty
// string also when it has none or the file system keeps none), and false
// when it cannot be read.
bool read_attribute(int fd, const char* attribute, std::string& value) {
  value.clear();
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, attribute, nullptr, 0);
    if (size < 0) return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::fgetxattr(fd, attribute, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // grew meanwhile: ask again
  }
}

// Gives the new file `to` what the old file `from` (described by `old`)
// has: its group, mode, access ACL and user.* extended attributes (security
// labels are the system's to set). The group goes first: changing it clears
// the set-user-ID and set-group-ID bits, which the mode then puts back; the
// ACL goes after the mode, whose group bits are its mask.
// @return false when any of them would not take: the new file is then not
// what the old one was, and must not replace it.
bool give_what_it_had(int to, int from, const struct stat& old) {
  struct stat now {};
  if (::fstat(to, &now) != 0) return false;
  if (now.st_gid != old.st_gid && ::fchown(to, static_cast<uid_t>(-1), old.st_gid) != 0) {
    return false;  // not a member of the old file's group
  }
  std::string value;
  if (!read_attribute(from, access_acl, value)) return false;
  const mode_t mode = old.st_mode & 07777;
  if (!set_mode(to, mode)) return false;
  if (!value.empty()) {
    if (::fsetxattr(to, access_acl, value.data(), value.size(), 0) != 0) return false;
  } else if (::fremovexattr(to, access_acl) == 0) {
    // The folder's default ACL gave the new file one that the old file
    // lacks: gone, and the mode set again over its mask.
    if (!set_mode(to, mode)) return false;
  } else if (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) {
    return false;
  }

  std::string names;
  for (;;) {
    const ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP || errno == EOPNOTSUPP) return true;
      return false;
    }
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::flistxattr(from, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return false;
  }
  for (std::size_t at = 0; at < names.size();) {
    const char* attribute = names.c_str() + at;
    at += std::strlen(attribute) + 1;
    if (std::strncmp(attribute, "user.", 5) != 0) continue;
    if (!read_attribute(from, attribute, value) ||
        ::fsetxattr(to, attribute, value.data(), value.size(), 0) != 0) {
      return false;
    }
  }
  return true;
}

bool write_all_at(int fd, const unsigned char* data, std::size_t len, off_t at) {
  while (len > 0) {
    const ssize_t put = ::pwrite(fd, data, len, at);
    if (put > 0) {
      data += put;
      len -= static_cast<std::size_t>(put);
      at += put;
    } else if (put == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

enum class Copy { done, no_room, cannot_reserve, failed };

// The file systems known to write a file's allocated blocks in place, so
// that blocks reserved before a copy are all the copy needs, with the
// fallocate(2) mode that reserves them (statfs f_type). Any other may need
// fresh room for an overwrite that no reservation takes: copy-on-write ones
// (btrfs, ZFS, bcachefs), an overlay over one, network shares (SMB says
// yes to a reservation it does not make, NFS keeps the server's rules), and
// FUSE drivers.
struct InPlace {
  unsigned long type;
  int mode;
};
constexpr InPlace in_place_file_systems[] = {
    // ext4; also ext2, ext3 and files made before a conversion from them,
    // which have no extents and refuse it.
    {0xef53, FALLOC_FL_KEEP_SIZE},
    {0x01021994, FALLOC_FL_KEEP_SIZE},  // tmpfs
    // A copy made by cp on XFS shares its blocks (reflink) until written:
    // those are given blocks of their own first.
    {0x58465342, FALLOC_FL_KEEP_SIZE | FALLOC_FL_UNSHARE_RANGE},  // XFS
};

// Reserves every block of bytes 0 to `len` of `fd`, holes and shared blocks
// included, without changing its size or bytes. Only fallocate(2) itself:
// glibc's posix_fallocate stands in for a file system that cannot reserve
// by writing a zero into every block, which grows the file, and fails
// part-way on a file opened write-only. @return 0, or the error:
// EOPNOTSUPP where the file system cannot reserve for certain.
int reserve(int fd, off_t len) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return errno;
  const auto type = static_cast<unsigned long>(fs.f_type) & 0xffffffffu;
  const InPlace* known =
      std::find_if(std::begin(in_place_file_systems), std::end(in_place_file_systems),
                   [type](const InPlace& in_place) { return in_place.type == type; });
  if (known == std::end(in_place_file_systems)) return EOPNOTSUPP;
  int result;
  do {
    result = ::fallocate(fd, known->mode, 0, len);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

// Copies all of file `from` into the open file `to`, cut to the copy's
// length, and flushes it: the old file keeps its inode, and so everything
// it had. Every block the copy will write is reserved first, so that a full
// disk stops it before the old file is touched; where that cannot be done
// for certain the copy is not begun.
// @return done; no_room or cannot_reserve with `to` unchanged (its bytes,
// size and times); failed with `to` spoilt.
Copy copy_into(int from, int to) {
  struct stat source {};
  struct stat target {};
  if (::fstat(from, &source) != 0 || ::fstat(to, &target) != 0) return Copy::no_room;
  // Cutting the file to nothing needs no room anywhere.
  const int error = source.st_size > 0 ? reserve(to, source.st_size) : 0;
  if (error != 0) {
    // ext4 keeps what a refused reservation took past the end of the file
    // until the file is cut to its size again. A refusal can touch the
    // file's times by itself (XFS, ext3): they are put back either way.
    struct stat now {};
    if (::fstat(to, &now) == 0 && now.st_blocks > target.st_blocks) {
      (void)::ftruncate(to, target.st_size);
    }
    const struct timespec times[2] = {target.st_atim, target.st_mtim};
    (void)::futimens(to, times);
    return error == ENOSPC || error == EDQUOT || error == EFBIG ? Copy::no_room
                                                                 : Copy::cannot_reserve;
  }
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[1 << 20]);
  off_t at = 0;
  for (;;) {
    const ssize_t got = ::pread(from, buffer.get(), 1 << 20, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Copy::failed;
    if (got == 0) break;
    if (!write_all_at(to, buffer.get(), static_cast<std::size_t>(got), at)) return Copy::failed;
    at += got;
  }
  return ::ftruncate(to, at) == 0 && ::fsync(to) == 0 ? Copy::done : Copy::failed;
}

// Opens the old CSV `name` again at the end of a run, for what it has and
// for a copy into it: not through a link, and never a pipe that would wait.
// @return it, or a closed handle when it is gone (errno ENOENT) or no
// longer one that may be replaced (EEXIST): another file, a link, with a
// second name, another user's, or the log (`log`, its device and inode);
// with `same`, also when it is not that very file.
FileHandle reopen_old(const std::string& name, const struct stat& log,
                      const struct stat* same = nullptr) {
  const int fd =
      open_retrying(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FileHandle();
  FileHandle old(fd);
  struct stat st {};
  if (!safe_to_replace(fd, name) || ::fstat(fd, &st) != 0 || same_file(st, log) ||
      (same != nullptr && !same_file(st, *same))) {
    errno = EEXIST;
    return FileHandle();
  }
  return old;
}

}  // namespace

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

std::optional<OutputFile> OutputFile::create(std::string_view utf8_name,
                                             const InputFile& source) {
  std::string name = native_name(utf8_name);
  // Nothing is made under the name itself before the run ends: whatever
  // stands there (a folder, a link, another run's CSV) is found by lstat,
  // and whether a file can be made in the folder, by making the unfinished
  // one.
  // From here on the four signals end the run through the handler: where
  // the CSV is written in place, the write under way then finishes, and
  // the file ends in a whole line.
  handle_interrupts();
  struct stat there {};
  const bool existed = ::lstat(name.c_str(), &there) == 0;
  if (!existed && errno != ENOENT) return std::nullopt;  // too long, not a folder...
  struct stat log {};
  if (::fstat(fd_of(source.native()), &log) != 0) return std::nullopt;
  FileHandle owner;
  if (existed) {
    // Opened without O_TRUNC: whether this is the log itself, and whether
    // it is safe to replace, is known only once it is open. A named pipe
    // waits here for a reader; Ctrl+C ends the wait, with nothing made.
    const int fd = open_retrying(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::nullopt;
    owner = FileHandle(fd);
    struct stat out {};
    if (::fstat(fd, &out) != 0 || same_file(out, log)) return std::nullopt;
    if (!safe_to_replace(fd, name)) {
      // Written in place. Devices such as /dev/null cannot be truncated and
      // need not be.
      if (S_ISREG(out.st_mode) && ::ftruncate(fd, 0) != 0) return std::nullopt;
      return OutputFile(std::move(owner), FileHandle(), std::move(name), std::string());
    }
  }
  // A new CSV gets 0666 less the umask from the start; one replacing an
  // earlier file is private until it takes what that file had at the end.
  auto [temp, temp_name] = create_temp(name, existed ? 0600 : 0666, !existed);
  if (temp.get() == FileHandle::closed) {
    // Only a folder where no new file may be made at all, with the CSV
    // itself writable, is written in place. No room for one (no inode, a
    // quota, a full FAT folder) fails here, before anything is changed.
    if (!existed || (errno != EACCES && errno != EPERM)) return std::nullopt;
    if (::ftruncate(fd_of(owner.get()), 0) != 0) return std::nullopt;
    return OutputFile(std::move(owner), FileHandle(), std::move(name), std::string());
  }
  // The old CSV is not held open while the lines are written: it is opened
  // again at the end (see close()).
  owner = FileHandle();
  OutputFile output(std::move(temp), FileHandle(), std::move(name), std::move(temp_name));
  output.new_file_ = !existed;
  output.log_device_ = static_cast<std::uint64_t>(log.st_dev);
  output.log_inode_ = static_cast<std::uint64_t>(log.st_ino);
  return output;
}

bool OutputFile::write(const unsigned char* data, std::size_t len) {
  // The unfinished file may take the CSV's name in the signal handler: hold
  // the signals until a failed write is cut back to whole lines, so that
  // no cut line is ever named. A write to a local file does not wait on
  // anyone; the lines go on being written as before.
  std::optional<InterruptsHeld> held;
  if (!temp_name_.empty()) held.emplace();
  while (len > 0) {
    const ssize_t put = ::write(fd_of(handle_.get()), data, len);
    if (put > 0) {
      accepted(data, static_cast<std::size_t>(put));
      data += put;
      len -= static_cast<std::size_t>(put);
    } else if (put == 0 || errno != EINTR) {
      cut_to_whole_lines();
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
    // No earlier file to keep: the lines take the name whatever happened.
    // After a success they replace whatever another run left there
    // meanwhile (the newest whole CSV wins); only a failed rename leaves
    // them under the unfinished name.
    bool ok = ::fsync(fd_of(handle_.get())) == 0;
    ok = close_written() && ok;
    bool renamed;
    {
      const InterruptsHeld held;
      renamed = ::rename(temp_name_.c_str(), name_.c_str()) == 0;
      disarm(temp_name_);
    }
    if (renamed) flush_folder(name_);
    return ok && renamed;
  }
  // The old CSV is opened again here, and closed before the rename: a FUSE
  // driver (the FAT and exFAT ones among them) first renames a file that is
  // still open out of the way of a rename over it, and with no folder entry
  // free for that the rename fails and the old CSV is gone.
  struct stat log {};
  log.st_dev = static_cast<dev_t>(log_device_);
  log.st_ino = static_cast<ino_t>(log_inode_);
  const int fd = fd_of(handle_.get());
  FileHandle old_file = reopen_old(name_, log);
  if (old_file.get() == FileHandle::closed && errno == ENOENT) {
    // The old CSV was removed while the lines were written: they take the
    // name as a new CSV's do, with a new file's mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    (void)set_mode(fd, 0666 & ~mask);  // else it stays private: nothing lost
    new_file_ = true;
    {
      // A signal from here on gives the lines the name too.
      const InterruptsHeld held;
      pending_temp.keep = true;
    }
    return close();
  }
  struct stat old {};
  bool ok = old_file.get() != FileHandle::closed && ::fstat(fd_of(old_file.get()), &old) == 0;
  const bool renamable = ok && give_what_it_had(fd, fd_of(old_file.get()), old);
  ok = ok && ::fsync(fd) == 0;
  // Kept open past the close for a copy: a close that fails has lost some
  // of the lines, and then nothing is put in place.
  const FileHandle reader(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  ok = close_written() && ok;
  bool renamed = false;
  bool kept_temp = false;
  {
    const InterruptsHeld held;
    if (ok && renamable) {
      old_file = FileHandle();
      renamed = ::rename(temp_name_.c_str(), name_.c_str()) == 0;
      if (!renamed && errno == EBUSY) {
        // A file mounted over the CSV's name (a container's bind mount) can
        // be written but never replaced: it is copied into, as below, once
        // it is known to be the same file still.
        old_file = reopen_old(name_, log, &old);
      } else if (!renamed) {
        ok = false;
        // A driver that lost the old CSV in the failed rename: the new lines
        // are then all there is, and stay.
        struct stat there {};
        kept_temp = ::lstat(name_.c_str(), &there) != 0 && errno == ENOENT;
      }
      ok = ok && (renamed || old_file.get() != FileHandle::closed);
    }
    if (ok && !renamed) {
      // The new file cannot be what the old one was: the lines go into the
      // old one instead. The unfinished file goes only once that copy is
      // whole. One cut short has spoilt the old file, and one that could
      // not be begun for want of a sure reservation leaves it as it was:
      // either way the unfinished file then holds the only whole copy of
      // the lines, and stays. No room for the copy leaves the old file as
      // it was, and the unfinished file goes.
      const Copy copy = reader.get() == FileHandle::closed
                            ? Copy::no_room
                            : copy_into(fd_of(reader.get()), fd_of(old_file.get()));
      ok = copy == Copy::done;
      kept_temp = copy == Copy::failed || copy == Copy::cannot_reserve;
      if (ok) ::unlink(temp_name_.c_str());
    }
    if (!ok && !kept_temp) ::unlink(temp_name_.c_str());
    disarm(temp_name_);
  }
  old_file = FileHandle();
  if (renamed) flush_folder(name_);
  return ok;
}

bool OutputFile::abandon() {
  if (std::exchange(finished_, true)) return true;
  if (!replacing_) return close_written();
  if (new_file_) {
    // The partial output (whole lines) takes the name, unless another run
    // made a CSV there meanwhile.
    const bool closed = close_written();
    const InterruptsHeld held;
    keep_as_csv(temp_name_.c_str(), name_.c_str());
    disarm(temp_name_);
    return closed;
  }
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
