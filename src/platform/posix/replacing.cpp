// The CSV's replacement on POSIX, step by step (the policy is in
// replacing.cpp): files made exclusive and never through a link, what the
// old CSV had given to the new one, a rename, or a copy into the old CSV
// once its room is surely taken, and the folder flushed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fd/fd.hpp"
#include "platform/posix/old_csv.hpp"
#include "platform/replacing.hpp"

namespace keldro::platform {

namespace {

int open_retrying(const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_file(const struct stat& a, const FileIdentity& b) {
  return static_cast<std::uint64_t>(a.st_dev) == b.device &&
         static_cast<std::uint64_t>(a.st_ino) == b.inode;
}

FileIdentity identity(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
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
         opened.st_uid == ::geteuid() && same_file(named, opened);
}

// Opens the old CSV `name` again at the end of a run, for what it has and
// for a copy into it: not through a link, and never a pipe that would wait.
// @return it, or a closed handle when it is gone (errno ENOENT) or no
// longer one that may be replaced (EEXIST): another file, a link, with a
// second name, another user's, or the log (`log`); with `same`, also when
// it is not that very file.
FileHandle reopen_old(const std::string& name, const FileIdentity& log,
                      const FileIdentity* same = nullptr) {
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

std::string folder_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

}  // namespace

Found open_old(std::string_view name, const InputFile& log, FileHandle& old,
               FileIdentity& log_id) {
  const std::string native = native_name(name);
  // Whatever stands there (a folder, a link, another run's CSV) is found by
  // lstat, and nothing is made under the name.
  struct stat there {};
  const bool existed = ::lstat(native.c_str(), &there) == 0;
  if (!existed && errno != ENOENT) return Found::failed;  // too long, not a folder...
  struct stat st {};
  if (::fstat(fd_of(log.native()), &st) != 0) return Found::failed;
  log_id = identity(st);
  if (!existed) return Found::none;
  // A named pipe waits here for a reader; Ctrl+C ends the wait, with
  // nothing made.
  const int fd = open_retrying(native.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Found::failed;
  old = FileHandle(fd);
  return Found::file;
}

Standing standing_of(const FileHandle& old, std::string_view name, const InputFile& log) {
  struct stat out {};
  struct stat in {};
  if (::fstat(fd_of(old.get()), &out) != 0 || ::fstat(fd_of(log.native()), &in) != 0 ||
      same_file(out, in)) {
    return Standing::the_log;
  }
  if (safe_to_replace(fd_of(old.get()), native_name(name))) return Standing::replaceable;
  // Devices such as /dev/null cannot be truncated and need not be.
  return S_ISREG(out.st_mode) ? Standing::in_place : Standing::device;
}

bool empty_in_place(const FileHandle& old) { return ::ftruncate(fd_of(old.get()), 0) == 0; }

Made make_unfinished(std::string_view temp, bool replacing, FileHandle& file) {
  // A new CSV gets 0666 less the umask from the start; one replacing an
  // earlier file is private until it takes what that file had at the end.
  const int fd = open_retrying(native_name(temp).c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               replacing ? 0600 : 0666);
  if (fd >= 0) {
    file = FileHandle(fd);
    return Made::made;
  }
  if (errno == EEXIST) return Made::name_taken;
  return errno == EACCES || errno == EPERM ? Made::not_permitted : Made::failed;
}

// The old CSV is not held open while the lines are written: it is opened
// again at the end (see ready_old).
void hold_while_writing(FileHandle& old) { old = FileHandle(); }

OldCsv ready_old(std::string_view name, const FileIdentity& log_id,
                 FileHandle::Native unfinished, FileHandle& old, bool& renamable,
                 FileIdentity& old_id) {
  old = reopen_old(native_name(name), log_id);
  if (!old.is_open()) return errno == ENOENT ? OldCsv::gone : OldCsv::unusable;
  struct stat st {};
  if (::fstat(fd_of(old.get()), &st) != 0) return OldCsv::unusable;
  old_id = identity(st);
  renamable = give_what_it_had(fd_of(unfinished), fd_of(old.get()), st);
  return OldCsv::ready;
}

void give_new_file_mode(FileHandle::Native unfinished) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  (void)set_mode(fd_of(unfinished), 0666 & ~mask);
}

bool flush_file(FileHandle::Native file) { return ::fsync(fd_of(file)) == 0; }

FileHandle keep_for_copy(FileHandle::Native unfinished) {
  return FileHandle(::fcntl(fd_of(unfinished), F_DUPFD_CLOEXEC, 0));
}

void before_replace(FileHandle& old) { old = FileHandle(); }

Replaced replace(std::string_view temp, std::string_view name) {
  if (::rename(native_name(temp).c_str(), native_name(name).c_str()) == 0) return Replaced::done;
  // A file mounted over the CSV's name (a container's bind mount) can be
  // written but never replaced.
  return errno == EBUSY ? Replaced::refused : Replaced::failed;
}

void reopen_after_refusal(std::string_view name, const FileIdentity& log_id,
                          const FileIdentity& old_id, FileHandle& old) {
  old = reopen_old(native_name(name), log_id, &old_id);
}

bool name_lost(std::string_view name) {
  struct stat there {};
  return ::lstat(native_name(name).c_str(), &there) != 0 && errno == ENOENT;
}

Copy copy_into(const FileHandle& kept, std::string_view, const FileHandle& old) {
  if (!kept.is_open()) return Copy::no_room;
  return copy_file_into(fd_of(kept.get()), fd_of(old.get()));
}

bool move_over(std::string_view temp, std::string_view name) {
  return ::rename(native_name(temp).c_str(), native_name(name).c_str()) == 0;
}

void remove_file(std::string_view name) { ::unlink(native_name(name).c_str()); }

// A rename reaches the disk only with the folder. Some file systems cannot
// flush a folder; the file is in place all the same.
void flush_folder(std::string_view name) {
  const int folder =
      open_retrying(folder_of(native_name(name)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
}

}  // namespace keldro::platform
