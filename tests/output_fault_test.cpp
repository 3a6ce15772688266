// The CSV under system calls that fail: a full disk, a quota, a file system
// that keeps no permissions, a group or attribute that will not take, a
// signal at the worst moment. The test is linked with the linker's --wrap
// for each call the platform layer makes (see tests/CMakeLists.txt), so that
// the library's calls come to the stand-ins below first; with no fault
// laid, each goes straight through. Linux only.
#include "platform/interrupts.hpp"
#include "platform/output_file.hpp"
#include "platform_seams.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "log_fixture.hpp"

namespace {

// The calls a fault can be laid on. open_unfinished counts only the opens
// of unfinished files' names, write only writes to descriptors past
// standard error.
enum class Call {
  open_unfinished, write, pwrite, ftruncate, fsync, fchmod, fchown, fsetxattr, rename, fallocate
};
constexpr int call_kinds = 10;

struct Fault {
  Call call;
  int nth;          // 1: the first such call once the faults are laid; 0: none
  int error;        // the errno the call fails with; 0: it does its work
  long taken = -1;  // write, pwrite with error 0: a short write of this many bytes
  int signal = 0;   // with error 0: raised once the call has done its work
  // rename with an error: its target is removed first, as a FUSE driver
  // that hides an open target and then fails does
  bool loses_target = false;
};

// What the stand-ins consult: laid and read on the test's own thread only
// (a forked child has its own copy).
struct Plan {
  Fault faults[4];
  int laid = 0;
  int seen[call_kinds] = {};
  int fired = 0;
  // At the last rename: how many descriptors of this process were open on
  // its target (-1: no rename yet, or no target).
  int open_on_renamed_over = -1;
};
Plan plan;

// Lays `faults` for its lifetime; the calls are counted from here.
class Faults {
 public:
  Faults(std::initializer_list<Fault> faults) {
    plan = Plan();
    for (const Fault& fault : faults) {
      if (plan.laid < static_cast<int>(std::size(plan.faults))) plan.faults[plan.laid++] = fault;
    }
  }
  ~Faults() { plan = Plan(); }
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;
  // @return how many of the faults struck.
  int fired() const { return plan.fired; }
};

// Counts a call of kind `call`. @return the fault laid on it, or nullptr.
const Fault* due(Call call) {
  const int nth = ++plan.seen[static_cast<int>(call)];
  for (int i = 0; i < plan.laid; ++i) {
    if (plan.faults[i].call == call && plan.faults[i].nth == nth) {
      ++plan.fired;
      return &plan.faults[i];
    }
  }
  return nullptr;
}

// For a call that only succeeds or fails. @return whether it fails (errno set).
bool fails(Call call) {
  const Fault* fault = due(call);
  if (fault == nullptr || fault->error == 0) return false;
  errno = fault->error;
  return true;
}

}  // namespace

// The stand-ins. Both the plain and the 64-bit names: which one a call
// reaches depends on the C library's headers (_FILE_OFFSET_BITS=64 makes
// glibc's open an open64).
extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
ssize_t __real_write(int fd, const void* data, size_t len);
ssize_t __real_pwrite(int fd, const void* data, size_t len, off_t at);
ssize_t __real_pwrite64(int fd, const void* data, size_t len, off_t at);
int __real_ftruncate(int fd, off_t len);
int __real_ftruncate64(int fd, off_t len);
int __real_fsync(int fd);
int __real_fchmod(int fd, mode_t mode);
int __real_fchown(int fd, uid_t owner, gid_t group);
int __real_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags);
int __real_rename(const char* from, const char* to);
int __real_fallocate(int fd, int mode, off_t at, off_t len);
int __real_fallocate64(int fd, int mode, off_t at, off_t len);
}

namespace {

int opened(int (*real)(const char*, int, ...), const char* path, int flags, mode_t mode) {
  const Fault* fault =
      keldro::testing_support::unfinished_name_like(path) ? due(Call::open_unfinished) : nullptr;
  if (fault != nullptr && fault->error != 0) {
    errno = fault->error;
    return -1;
  }
  const int fd = real(path, flags, mode);
  if (fault != nullptr && fault->signal != 0) {
    const int saved = errno;
    ::raise(fault->signal);
    errno = saved;
  }
  return fd;
}

mode_t mode_argument(int flags, va_list args) {
  const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return has_mode ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

ssize_t put_bytes(ssize_t (*real)(int, const void*, size_t, off_t), int fd, const void* data,
                  size_t len, off_t at, Call call) {
  const Fault* fault = call != Call::write || fd > STDERR_FILENO ? due(call) : nullptr;
  if (fault != nullptr && fault->error != 0) {
    errno = fault->error;
    return -1;
  }
  if (fault != nullptr && fault->taken >= 0) len = std::min(len, static_cast<size_t>(fault->taken));
  const ssize_t put = real(fd, data, len, at);
  if (fault != nullptr && fault->signal != 0) {
    const int saved = errno;
    ::raise(fault->signal);
    errno = saved;
  }
  return put;
}

ssize_t plain_write(int fd, const void* data, size_t len, off_t) {
  return __real_write(fd, data, len);
}

// How many descriptors of this process are open on the file `path`
// names; -1 when it names none.
int descriptors_open_on(const char* path) {
  struct stat target {};
  if (::stat(path, &target) != 0) return -1;
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
      ++count;
    }
  }
  return count;
}

}  // namespace

extern "C" {
int __wrap_open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return opened(__real_open, path, flags, mode);
}
int __wrap_open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return opened(__real_open64, path, flags, mode);
}
ssize_t __wrap_write(int fd, const void* data, size_t len) {
  return put_bytes(plain_write, fd, data, len, 0, Call::write);
}
ssize_t __wrap_pwrite(int fd, const void* data, size_t len, off_t at) {
  return put_bytes(__real_pwrite, fd, data, len, at, Call::pwrite);
}
ssize_t __wrap_pwrite64(int fd, const void* data, size_t len, off_t at) {
  return put_bytes(__real_pwrite64, fd, data, len, at, Call::pwrite);
}
int __wrap_ftruncate(int fd, off_t len) {
  return fails(Call::ftruncate) ? -1 : __real_ftruncate(fd, len);
}
int __wrap_ftruncate64(int fd, off_t len) {
  return fails(Call::ftruncate) ? -1 : __real_ftruncate64(fd, len);
}
int __wrap_fsync(int fd) {
  const Fault* fault = due(Call::fsync);
  if (fault != nullptr && fault->error != 0) {
    errno = fault->error;
    return -1;
  }
  const int result = __real_fsync(fd);
  if (fault != nullptr && fault->signal != 0) {
    const int saved = errno;
    ::raise(fault->signal);
    errno = saved;
  }
  return result;
}
int __wrap_fchmod(int fd, mode_t mode) {
  return fails(Call::fchmod) ? -1 : __real_fchmod(fd, mode);
}
int __wrap_fchown(int fd, uid_t owner, gid_t group) {
  return fails(Call::fchown) ? -1 : __real_fchown(fd, owner, group);
}
int __wrap_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return fails(Call::fsetxattr) ? -1 : __real_fsetxattr(fd, name, value, size, flags);
}
int __wrap_rename(const char* from, const char* to) {
  plan.open_on_renamed_over = descriptors_open_on(to);
  const Fault* fault = due(Call::rename);
  if (fault == nullptr || fault->error == 0) return __real_rename(from, to);
  if (fault->loses_target) ::unlink(to);
  errno = fault->error;
  return -1;
}
int __wrap_fallocate(int fd, int mode, off_t at, off_t len) {
  return fails(Call::fallocate) ? -1 : __real_fallocate(fd, mode, at, len);
}
int __wrap_fallocate64(int fd, int mode, off_t at, off_t len) {
  return fails(Call::fallocate) ? -1 : __real_fallocate64(fd, mode, at, len);
}
}

namespace keldro::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::TempFile;
using testing_support::contents;
using testing_support::put;
using testing_support::leftovers;

// Removes the unfinished files beside a CSV when it goes, so that the next
// case (or test) starts clean even after one that failed half way.
class Sweep {
 public:
  explicit Sweep(std::string csv) : csv_(std::move(csv)) {}
  ~Sweep() {
    for (const std::string& name : leftovers(csv_)) std::remove(name.c_str());
  }
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;

 private:
  std::string csv_;
};

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

bool write_text(OutputFile& out, std::string text) {
  return out.write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Extended attribute `name` of `path`, nullopt when it has none.
std::optional<std::string> attribute(const std::string& path, const char* name) {
  const ssize_t size = ::getxattr(path.c_str(), name, nullptr, 0);
  if (size < 0) return std::nullopt;
  std::string value(static_cast<std::size_t>(size), '\0');
  const ssize_t got = ::getxattr(path.c_str(), name, value.data(), value.size());
  if (got < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(got));
  return value;
}

// The user.* attributes of `path`, by name.
std::map<std::string, std::string> user_attributes(const std::string& path) {
  std::map<std::string, std::string> found;
  std::string names(4096, '\0');
  const ssize_t size = ::listxattr(path.c_str(), names.data(), names.size());
  if (size <= 0) return found;
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (name.compare(0, 5, "user.") == 0) found[name] = attribute(path, name.c_str()).value_or("?");
  }
  return found;
}

constexpr const char* access_acl = "system.posix_acl_access";
constexpr const char* default_acl = "system.posix_acl_default";
constexpr std::uint32_t nobody = 65534;

// A POSIX ACL as the kernel takes it in system.posix_acl_*: version 2, then
// (tag, permissions, id) entries, little-endian, in tag order. This one
// lets the owner have `owner`, user `nobody` and the group `others` (the
// mask too), and the rest nothing.
std::string acl(unsigned owner, unsigned others) {
  std::string bytes;
  const auto le = [&bytes](std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  constexpr std::uint32_t no_id = 0xffffffffu;
  le(2, 4);
  const std::uint32_t entries[][3] = {
      // tag   permissions  id
      {0x01, owner, no_id},    // the owner
      {0x02, others, nobody},  // a named user
      {0x04, others, no_id},   // the owning group
      {0x10, others, no_id},   // the mask
      {0x20, 0, no_id},        // everyone else
  };
  for (const auto& entry : entries) {
    le(entry[0], 2);
    le(entry[1], 2);
    le(entry[2], 4);
  }
  return bytes;
}

// Why no copy into an old CSV can be made in the test folder: its file
// system is not one where keldro takes the copy's room for certain first
// (ext4, tmpfs, XFS), or refuses that; empty when it can. Tried on a file
// of its own, past the stand-ins.
std::string no_copy_reason() {
  const std::string probe = ::testing::TempDir() + "keldro-reserve-probe";
  put(probe, "x");
  const int fd = __real_open(probe.c_str(), O_WRONLY | O_CLOEXEC);
  struct statfs fs {};
  const bool known = fd >= 0 && ::fstatfs(fd, &fs) == 0 &&
                     (fs.f_type == 0xef53 || fs.f_type == 0x01021994 || fs.f_type == 0x58465342);
  const bool reserves = known && __real_fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
  if (fd >= 0) ::close(fd);
  std::remove(probe.c_str());
  if (reserves) return std::string();
  return "the file system of " + ::testing::TempDir() +
         " takes no room for a copy into an old CSV for certain";
}

#define SKIP_WITHOUT_COPIES()                                      \
  if (const std::string why = no_copy_reason(); !why.empty()) { \
    GTEST_SKIP() << "SKIPPED: " << why;                            \
  }

// The unfinished files beside `csv`: one that holds exactly `lines` when
// `kept`, else none.
void expect_left(const std::string& csv, bool kept, const char* lines) {
  const std::vector<std::string> left = leftovers(csv);
  ASSERT_EQ(left.size(), kept ? 1u : 0u);
  if (kept) {
    EXPECT_EQ(contents(left[0]), lines);
  }
}

// A log to convert: only its identity matters here.
struct Source {
  TempFile log{testing_support::make_log(1)};
  std::optional<InputFile> file = InputFile::open(log.path());
};

// The file system of `folder` keeps no user attributes or no ACLs: @return
// why, or an empty string when it keeps both. Tried on a file of its own.
std::string no_attributes_reason(const std::string& folder) {
  const std::string probe = folder + "/keldro-probe";
  put(probe, "");
  const std::string acl_bytes = acl(6, 4);
  const char* missing = nullptr;
  if (::setxattr(probe.c_str(), "user.keldro.probe", "1", 1, 0) != 0) {
    missing = "user extended attributes";
  } else if (::setxattr(probe.c_str(), access_acl, acl_bytes.data(), acl_bytes.size(), 0) != 0) {
    missing = "POSIX ACLs";
  }
  const int error = errno;
  std::remove(probe.c_str());
  if (missing == nullptr) return std::string();
  return "the file system of " + folder + " keeps no " + missing + " (" + std::strerror(error) +
         ")";
}

// A group of ours other than the one new files get: any for root, else one
// we are a member of. nullopt when there is none.
std::optional<gid_t> another_group() {
  if (::geteuid() == 0) return gid_t{1};
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  for (int i = 0; i < count; ++i) {
    const gid_t group = groups[static_cast<std::size_t>(i)];
    if (group != ::getegid()) return group;
  }
  return std::nullopt;
}

// A folder with no room for the unfinished file fails to open, before
// anything is changed. Only a folder where no file may be made at all
// (EACCES, EPERM), with the CSV itself writable, has it written in place.
TEST(OutputFileFaults, NoRoomForTheUnfinishedFileChangesNothing) {
  struct Case {
    int error;  // of the unfinished file's open
    bool old_csv;
    bool opens;  // written in place
  };
  // error         old CSV  opens
  const Case cases[] = {
      {ENOSPC, true, false},  // no inode left
      {ENOSPC, false, false},
      {EDQUOT, true, false},  // over quota
      {EDQUOT, false, false},
      {EMFILE, true, false},
      {ENFILE, false, false},
      {ENAMETOOLONG, true, false},
      {EACCES, true, true},  // a folder we may not write
      {EPERM, true, true},
      {EACCES, false, false},
      {EPERM, false, false},
  };
  const Source source;
  ASSERT_TRUE(source.file.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    SCOPED_TRACE(c.old_csv ? "old CSV" : "no CSV");
    const TempFile csv({}, ".CSV");
    const Sweep sweep(csv.path());
    std::remove(csv.path().c_str());
    if (c.old_csv) put(csv.path(), "old,1\nold,2\n");
    const ino_t inode = c.old_csv ? stat_of(csv.path()).st_ino : 0;
    {
      const Faults faults{{Call::open_unfinished, 1, c.error}};
      auto out = OutputFile::create(csv.path(), *source.file);
      EXPECT_EQ(faults.fired(), 1);
      ASSERT_EQ(out.has_value(), c.opens);
      if (out) {
        EXPECT_TRUE(out->keeps_partial_output());
        EXPECT_TRUE(write_text(*out, "new,1\n"));
        EXPECT_TRUE(out->close());
      }
    }
    EXPECT_EQ(fs::exists(csv.path()), c.old_csv);
    if (c.old_csv) {
      EXPECT_EQ(contents(csv.path()), c.opens ? "new,1\n" : "old,1\nold,2\n");
      EXPECT_EQ(stat_of(csv.path()).st_ino, inode);
    }
    EXPECT_EQ(leftovers(csv.path()), std::vector<std::string>());
  }
}

// A write the disk refuses part way leaves whole lines only: the file
// written is cut back to its last LF, so that no cut line is read as a
// wrong point. An old CSV that was being replaced stays as it was.
TEST(OutputFileFaults, AFailedWriteLeavesWholeLinesOnly) {
  struct Case {
    const char* what;
    Fault first, second;  // on the write calls, counted from 1
    const char* lines;    // what the file holds after the failed write
  };
  // Two writes, "a,1\nb,2\n" then "c,3\nd,4\n"; the first is call 1.
  // what                          first fault                second fault               lines
  const Case cases[] = {
      {"refused outright", {Call::write, 2, ENOSPC}, {Call::write, 0, 0}, "a,1\nb,2\n"},
      {"short, then full", {Call::write, 2, 0, 5}, {Call::write, 3, ENOSPC}, "a,1\nb,2\nc,3\n"},
      {"short in a line", {Call::write, 2, 0, 2}, {Call::write, 3, EDQUOT}, "a,1\nb,2\n"},
      {"short, then nothing", {Call::write, 2, 0, 6}, {Call::write, 3, 0, 0}, "a,1\nb,2\nc,3\n"},
      {"first line cut", {Call::write, 1, 0, 3}, {Call::write, 2, EFBIG}, ""},
      {"an I/O error", {Call::write, 1, 0, 4}, {Call::write, 2, EIO}, "a,1\n"},
  };
  enum class Where { new_csv, replacing, in_place };
  const Source source;
  ASSERT_TRUE(source.file.has_value());
  for (const Case& c : cases) {
    for (const Where where : {Where::new_csv, Where::replacing, Where::in_place}) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(where == Where::new_csv     ? "new CSV"
                   : where == Where::replacing ? "replacing"
                                               : "in place");
      const TempFile csv({}, ".CSV");
      const Sweep sweep(csv.path());
      const TempFile link({}, ".link");
      std::remove(csv.path().c_str());
      std::remove(link.path().c_str());
      if (where != Where::new_csv) put(csv.path(), "old,1\n");
      // A second name makes the CSV unsafe to replace: written in place.
      if (where == Where::in_place) fs::create_hard_link(csv.path(), link.path());
      {
        auto out = OutputFile::create(csv.path(), *source.file);
        ASSERT_TRUE(out.has_value());
        const Faults faults{c.first, c.second};
        const bool first = write_text(*out, "a,1\nb,2\n");
        const bool second = first && write_text(*out, "c,3\nd,4\n");
        EXPECT_FALSE(second);
        EXPECT_EQ(faults.fired(), c.second.nth == 0 ? 1 : 2);
        const std::vector<std::string> unfinished_files = leftovers(csv.path());
        ASSERT_EQ(unfinished_files.size(), where == Where::in_place ? 0u : 1u);
        const std::string written = where == Where::in_place ? csv.path() : unfinished_files[0];
        EXPECT_EQ(contents(written), c.lines);
        EXPECT_TRUE(out->abandon());
      }
      const bool empty = std::string(c.lines).empty();
      switch (where) {
        case Where::new_csv:  // the whole lines take the name; none, no CSV
          EXPECT_EQ(fs::exists(csv.path()), !empty);
          if (!empty) {
            EXPECT_EQ(contents(csv.path()), c.lines);
          }
          break;
        case Where::replacing:
          EXPECT_EQ(contents(csv.path()), "old,1\n");
          break;
        case Where::in_place:
          EXPECT_EQ(contents(csv.path()), c.lines);
          EXPECT_EQ(contents(link.path()), c.lines);
          break;
      }
      EXPECT_EQ(leftovers(csv.path()), std::vector<std::string>());
    }
  }
}

// A caller may write on after a failed write: the
// lines go on where the whole lines end, with no hole of zeros between.
TEST(OutputFileFaults, AWriteAfterAFailedOneGoesOnAfterTheWholeLines) {
  const Source source;
  ASSERT_TRUE(source.file.has_value());
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "unfinished file");
    const TempFile csv({}, ".CSV");
    const Sweep sweep(csv.path());
    const TempFile link({}, ".link");
    std::remove(csv.path().c_str());
    std::remove(link.path().c_str());
    if (in_place) {
      put(csv.path(), "old,1\n");
      fs::create_hard_link(csv.path(), link.path());
    }
    auto out = OutputFile::create(csv.path(), *source.file);
    ASSERT_TRUE(out.has_value());
    {
      const Faults faults{{Call::write, 1, 0, 5}, {Call::write, 2, ENOSPC}};
      EXPECT_FALSE(write_text(*out, "a,1\nb,2\n"));
      EXPECT_EQ(faults.fired(), 2);
    }
    EXPECT_TRUE(write_text(*out, "c,3\n"));
    const std::vector<std::string> unfinished_files = leftovers(csv.path());
    ASSERT_EQ(unfinished_files.size(), in_place ? 0u : 1u);
    EXPECT_EQ(contents(in_place ? csv.path() : unfinished_files[0]), "a,1\nc,3\n");
    EXPECT_TRUE(out->abandon());
  }
}

// Copying into the old CSV grows it: the room is taken before the first
// byte is written, so that a full disk leaves the old lines as they were
// rather than half overwritten. Where no room can be reserved at all, the
// copy is not begun: the old CSV stays as it was and the new lines stay
// whole in the unfinished file. A CSV that is a mount point (a file a
// container has bind-mounted) cannot be renamed over: it is copied into.
// The old CSV is not held open when the new one is renamed over it: a FUSE
// driver (FAT and exFAT cards) first moves an open target out of the way
// under a hidden name, and with no folder entry free for that it loses it.
// Where a failed rename lost the old CSV all the same, the new lines are
// all there is: they stay.
TEST(OutputFileFaults, ACloseCopiesOnlyWithItsRoomAndRenamesOverNoOpenCsv) {
  SKIP_WITHOUT_COPIES();
  const char* const old = "old,1\n";
  const char* const lines = "new,1\nnew,2\n";
  struct Case {
    const char* what;
    Fault fault;
    bool copy;  // made to copy: a mode that will not take (fchmod EIO)
    bool closed;
    const char* csv;  // afterwards; nullptr: none
    bool kept;        // the unfinished file stays, with all the new lines
  };
  constexpr Fault lose{Call::rename, 1, EPERM, -1, 0, true};
  // what                          fault                          copy   closed csv    kept
  const Case cases[] = {
      {"no room to grow the old CSV", {Call::fallocate, 1, ENOSPC}, true, false, old, false},
      {"over the quota", {Call::fallocate, 1, EDQUOT}, true, false, old, false},
      {"no reserving here", {Call::fallocate, 1, EOPNOTSUPP}, true, false, old, true},
      {"a reservation refused", {Call::fallocate, 1, EIO}, true, false, old, true},
      {"mounted over", {Call::rename, 1, EBUSY}, false, true, lines, false},
      {"renamed", {Call::rename, 1, 0}, false, true, lines, false},
      {"rename refused", {Call::rename, 1, EPERM}, false, false, old, false},
      {"rename refused, old CSV lost", lose, false, false, nullptr, true},
  };
  const Source source;
  ASSERT_TRUE(source.file.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempFile csv({}, ".CSV");
    const Sweep sweep(csv.path());
    put(csv.path(), old);
    const ino_t inode = stat_of(csv.path()).st_ino;
    {
      auto out = OutputFile::create(csv.path(), *source.file);
      ASSERT_TRUE(out.has_value());
      EXPECT_TRUE(write_text(*out, lines));
      const Faults faults{c.fault, c.copy ? Fault{Call::fchmod, 1, EIO} : Fault{Call::fchmod, 0, 0}};
      EXPECT_EQ(out->close(), c.closed);
      EXPECT_EQ(faults.fired(), 1 + c.copy);
      if (!c.copy) {
        EXPECT_EQ(plan.open_on_renamed_over, 0) << "descriptors open on the old CSV at the rename";
      }
    }
    if (c.csv == nullptr) {
      EXPECT_FALSE(fs::exists(csv.path()));
    } else {
      EXPECT_EQ(contents(csv.path()), c.csv);
      // Copied into or left alone, the old CSV is the same file.
      if (c.fault.error != 0) {
        EXPECT_EQ(stat_of(csv.path()).st_ino, inode);
      }
    }
    expect_left(csv.path(), c.kept, lines);
  }
}

// The old CSV is looked at again when the run ends, not held open: what
// stands under its name then must still be a file that may be replaced.
// One removed meanwhile gives way to the new lines, as no CSV would; one
// swapped for a link, a file with a second name, a named pipe, another
// user's file or the log itself is left alone, and the new lines go.
TEST(OutputFileFaults, AnOldCsvSwappedDuringTheRunIsLookedAtAgain) {
  const char* const old = "old,1\n";
  const char* const lines = "new,1\nnew,2\n";
  struct Case {
    const char* what;
    // Done to the CSV `csv` (beside it: `aside`, a free name) after the
    // lines are written; the log is `log`. @return false to skip the case.
    bool (*swap)(const std::string& csv, const std::string& aside, const std::string& log);
    bool closed;
    const char* csv;  // what the name reads afterwards, through any link
  };
  const Case cases[] = {
      {"removed",
       [](const std::string& csv, const std::string&, const std::string&) {
         return ::unlink(csv.c_str()) == 0;
       },
       true, lines},
      {"a link to another file",
       [](const std::string& csv, const std::string& aside, const std::string&) {
         put(aside, "other,1\n");
         return ::unlink(csv.c_str()) == 0 && ::symlink(aside.c_str(), csv.c_str()) == 0;
       },
       false, "other,1\n"},
      {"a second name",
       [](const std::string& csv, const std::string& aside, const std::string&) {
         return ::link(csv.c_str(), aside.c_str()) == 0;
       },
       false, old},
      {"a named pipe",
       [](const std::string& csv, const std::string&, const std::string&) {
         return ::unlink(csv.c_str()) == 0 && ::mkfifo(csv.c_str(), 0600) == 0;
       },
       false, nullptr},
      {"another user's",
       [](const std::string& csv, const std::string&, const std::string&) {
         return ::geteuid() == 0 && ::chown(csv.c_str(), nobody, nobody) == 0;
       },
       false, old},
      {"the log",
       [](const std::string& csv, const std::string&, const std::string& log) {
         return ::rename(log.c_str(), csv.c_str()) == 0;
       },
       false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Source source;
    ASSERT_TRUE(source.file.has_value());
    const TempFile csv({}, ".CSV");
    const TempFile aside({}, ".aside");
    const Sweep sweep(csv.path());
    std::remove(aside.path().c_str());
    put(csv.path(), old);
    auto out = OutputFile::create(csv.path(), *source.file);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(write_text(*out, lines));
    if (!c.swap(csv.path(), aside.path(), source.log.path())) {
      EXPECT_TRUE(out->abandon());
      if (::geteuid() != 0) continue;  // another user's file needs root to make
      ADD_FAILURE() << "could not swap the CSV: " << std::strerror(errno);
      continue;
    }
    EXPECT_EQ(out->close(), c.closed);
    if (c.csv != nullptr) {
      EXPECT_EQ(contents(csv.path()), c.csv);
    }
    if (c.closed) {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      EXPECT_EQ(stat_of(csv.path()).st_mode & 0777, 0666u & ~mask);
    }
    expect_left(csv.path(), false, lines);
    std::remove(csv.path().c_str());
  }
}

// Written in place (a link, another user's file), the CSV has no unfinished
// file to look after, but the signals must still go through the handler:
// left to their default, they stop the kernel's write part-way, and the
// CSV ends in a cut line.
TEST(OutputFileFaults, AnInPlaceCsvIsWrittenWithTheSignalsHandled) {
  const Source source;
  ASSERT_TRUE(source.file.has_value());
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal_number));
    struct sigaction now {};
    ASSERT_EQ(::sigaction(signal_number, nullptr, &now), 0);
    if (now.sa_handler == SIG_IGN) continue;  // started ignored: stays so
    const TempFile csv({}, ".CSV");
    const TempFile link({}, ".link");
    std::remove(link.path().c_str());
    put(csv.path(), "old,1\n");
    fs::create_hard_link(csv.path(), link.path());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::prctl(PR_SET_DUMPABLE, 0);
      const struct rlimit no_core {0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      // (CTest runs each test in a process of its own, where nothing has
      // installed the handler before this create.)
      auto out = OutputFile::create(csv.path(), *source.file);
      if (!out || !write_text(*out, "a,1\n")) _exit(3);
      struct sigaction during {};
      ::sigaction(signal_number, nullptr, &during);
      if (during.sa_handler == SIG_DFL) _exit(4);
      ::raise(signal_number);
      _exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << "left to the default action";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "status " << status;
    EXPECT_EQ(contents(csv.path()), "a,1\n");
    std::remove(link.path().c_str());
  }
}

// The old file's mode: a file system that keeps none per file (FAT, many
// FUSE ones) refuses it with ENOSYS, EOPNOTSUPP or EPERM, and the new file
// replaces the old one all the same. Any other refusal would lose the mode:
// the lines are copied into the old file instead, which keeps its inode.
TEST(OutputFileFaults, AModeThatWillNotTakeMattersOnlyWhereFilesKeepOne) {
  SKIP_WITHOUT_COPIES();
  struct Case {
    int error;  // of fchmod
    bool renamed;
  };
  // error       renamed
  const Case cases[] = {
      {ENOSYS, true},
      {EOPNOTSUPP, true},
      {EPERM, true},
      {EIO, false},
      {EROFS, false},
  };
  const Source source;
  ASSERT_TRUE(source.file.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    const TempFile csv({}, ".CSV");
    const Sweep sweep(csv.path());
    // Longer than the new lines: a copy must cut the file to them.
    put(csv.path(), "old,1\nold,2\nold,3\n");
    ASSERT_EQ(::chmod(csv.path().c_str(), 0640), 0);
    const ino_t inode = stat_of(csv.path()).st_ino;
    {
      auto out = OutputFile::create(csv.path(), *source.file);
      ASSERT_TRUE(out.has_value());
      EXPECT_TRUE(write_text(*out, "new,1\n"));
      const Faults faults{{Call::fchmod, 1, c.error}};
      EXPECT_TRUE(out->close());
      EXPECT_EQ(faults.fired(), 1);
    }
    EXPECT_EQ(contents(csv.path()), "new,1\n");
    EXPECT_EQ(stat_of(csv.path()).st_ino != inode, c.renamed);
    if (!c.renamed) {
      EXPECT_EQ(stat_of(csv.path()).st_mode & 07777, 0640u);
    }
    EXPECT_EQ(leftovers(csv.path()), std::vector<std::string>());
  }
}

// A replaced CSV keeps its group, mode, ACL and user attributes: given to
// the new file, or, where one of them will not take, kept by copying the
// lines into the old file.
TEST(OutputFileFaults, AReplacedCsvKeepsWhatItHad) {
  SKIP_WITHOUT_COPIES();
  struct Case {
    const char* what;
    Fault fault;
    bool renamed;
  };
  // The old file has an ACL (the first fsetxattr) and two user attributes.
  // what                        fault                          renamed
  const Case cases[] = {
      {"everything takes", {Call::fchown, 0, 0}, true},
      {"not the group's member", {Call::fchown, 1, EPERM}, false},
      {"an ACL that will not take", {Call::fsetxattr, 1, EOPNOTSUPP}, false},
      {"no room for an attribute", {Call::fsetxattr, 2, ENOSPC}, false},
      {"an attribute too big", {Call::fsetxattr, 3, E2BIG}, false},
  };
  const Source source;
  ASSERT_TRUE(source.file.has_value());
  const std::optional<gid_t> group = another_group();
  if (!group) GTEST_SKIP() << "SKIPPED: needs root or a second group to give the old CSV";
  const std::string reason = no_attributes_reason(testing_support::ProcessTempDir::path());
  if (!reason.empty()) GTEST_SKIP() << "SKIPPED: " << reason;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempFile csv({}, ".CSV");
    const Sweep sweep(csv.path());
    put(csv.path(), "old,1\nold,2\nold,3\n");
    ASSERT_EQ(::chown(csv.path().c_str(), static_cast<uid_t>(-1), *group), 0);
    ASSERT_EQ(::chmod(csv.path().c_str(), 0640), 0);
    const std::string old_acl = acl(6, 4);
    ASSERT_EQ(::setxattr(csv.path().c_str(), access_acl, old_acl.data(), old_acl.size(), 0), 0);
    ASSERT_EQ(::setxattr(csv.path().c_str(), "user.survey", "lake 7", 6, 0), 0);
    ASSERT_EQ(::setxattr(csv.path().c_str(), "user.empty", "", 0, 0), 0);
    const struct stat before = stat_of(csv.path());
    const std::optional<std::string> acl_before = attribute(csv.path(), access_acl);
    ASSERT_TRUE(acl_before.has_value());
    const std::map<std::string, std::string> attributes_before = user_attributes(csv.path());
    ASSERT_EQ(attributes_before.size(), 2u);
    {
      auto out = OutputFile::create(csv.path(), *source.file);
      ASSERT_TRUE(out.has_value());
      EXPECT_FALSE(out->keeps_partial_output());
      EXPECT_TRUE(write_text(*out, "new,1\n"));
      const Faults faults{c.fault};
      EXPECT_TRUE(out->close());
      EXPECT_EQ(faults.fired(), c.fault.nth == 0 ? 0 : 1);
    }
    const struct stat after = stat_of(csv.path());
    EXPECT_EQ(contents(csv.path()), "new,1\n");
    EXPECT_EQ(after.st_ino != before.st_ino, c.renamed);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(attribute(csv.path(), access_acl), acl_before);
    EXPECT_EQ(user_attributes(csv.path()), attributes_before);
    EXPECT_EQ(leftovers(csv.path()), std::vector<std::string>());
  }
}

// A folder's default ACL gives every new file an access ACL; a CSV that had
// none must not come back with one (nor with the mode its mask would make).
TEST(OutputFileFaults, AnAclFromTheFolderIsNotKeptWhereTheOldCsvHadNone) {
  const Source source;
  ASSERT_TRUE(source.file.has_value());
  const std::string folder = testing_support::temp_path("acl-folder");
  fs::create_directory(folder);
  const std::string reason = no_attributes_reason(folder);
  if (!reason.empty()) {
    fs::remove_all(folder);
    GTEST_SKIP() << "SKIPPED: " << reason;
  }
  const std::string inherited = acl(7, 7);
  ASSERT_EQ(::setxattr(folder.c_str(), default_acl, inherited.data(), inherited.size(), 0), 0);
  const std::string csv = folder + "/trip.CSV";
  put(csv, "old,1\n");
  ASSERT_TRUE(attribute(csv, access_acl).has_value());  // the folder's, inherited
  ASSERT_EQ(::removexattr(csv.c_str(), access_acl), 0);
  ASSERT_EQ(::chmod(csv.c_str(), 0604), 0);
  {
    auto out = OutputFile::create(csv, *source.file);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(write_text(*out, "new,1\n"));
    EXPECT_TRUE(out->close());
  }
  EXPECT_EQ(contents(csv), "new,1\n");
  EXPECT_EQ(attribute(csv, access_acl), std::nullopt);
  EXPECT_EQ(stat_of(csv).st_mode & 07777, 0604u);
  EXPECT_EQ(leftovers(csv), std::vector<std::string>());
  fs::remove_all(folder);
}

// A close that fails: a flush or the rename refused, or a copy into the old
// file cut short. The old file stays as it was and the unfinished file
// goes, unless that file holds the only whole copy of the new lines (the
// copy spoilt the old file part way): then it stays.
TEST(OutputFileFaults, AFailedCloseLeavesTheOldCsvOrAWholeCopy) {
  SKIP_WITHOUT_COPIES();
  const char* const old = "old,1\nold,2\nold,3\n";
  const char* const lines = "new,1\nnew,2\n";
  struct Case {
    const char* what;
    bool old_csv;
    bool copy;  // made to copy: a mode that will not take (fchmod EIO)
    Fault fault, then;
    const char* csv;  // afterwards; nullptr: none, or not looked at
    bool kept;        // the unfinished file stays, with all the new lines
  };
  constexpr Fault none{Call::fchown, 0, 0};
  // what, old CSV, copy, fault, then, csv, kept
  const Case cases[] = {
      {"flush fails", true, false, {Call::fsync, 1, EIO}, none, old, false},
      {"rename fails", true, false, {Call::rename, 1, EXDEV}, none, old, false},
      {"flush before a copy", true, true, {Call::fsync, 1, EIO}, none, old, false},
      {"copy refused", true, true, {Call::pwrite, 1, ENOSPC}, none, nullptr, true},
      {"copy cut short", true, true, {Call::pwrite, 1, 0, 4}, {Call::pwrite, 2, ENOSPC}, nullptr,
       true},
      {"copy not cut", true, true, {Call::ftruncate, 1, EIO}, none, nullptr, true},
      {"copy not flushed", true, true, {Call::fsync, 2, EIO}, none, nullptr, true},
      {"new CSV not flushed", false, false, {Call::fsync, 1, EIO}, none, lines, false},
      {"new CSV not renamed", false, false, {Call::rename, 1, EIO}, none, nullptr, true},
  };
  const Source source;
  ASSERT_TRUE(source.file.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempFile csv({}, ".CSV");
    const Sweep sweep(csv.path());
    std::remove(csv.path().c_str());
    if (c.old_csv) put(csv.path(), old);
    const ino_t inode = c.old_csv ? stat_of(csv.path()).st_ino : 0;
    {
      auto out = OutputFile::create(csv.path(), *source.file);
      ASSERT_TRUE(out.has_value());
      EXPECT_TRUE(write_text(*out, lines));
      const Faults faults{c.fault, c.then, c.copy ? Fault{Call::fchmod, 1, EIO} : none};
      EXPECT_FALSE(out->close());
      EXPECT_EQ(faults.fired(), 1 + (c.then.nth != 0) + c.copy);
    }
    if (c.csv != nullptr) {
      EXPECT_EQ(contents(csv.path()), c.csv);
    }
    if (c.old_csv) {
      EXPECT_EQ(stat_of(csv.path()).st_ino, inode);
    } else if (c.csv == nullptr) {
      EXPECT_FALSE(fs::exists(csv.path()));
    }
    expect_left(csv.path(), c.kept, lines);
  }
}

// A folder that user `nobody` may write, reachable by it, removed with all
// it holds when the object goes.
class NobodysFolder {
 public:
  NobodysFolder() {
    std::string pattern = ::testing::TempDir() + "keldro-nobody-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    if (!path_.empty() && (::chown(path_.c_str(), nobody, nobody) != 0 ||
                           ::chmod(path_.c_str(), 0755) != 0)) {
      ADD_FAILURE() << "cannot give " << path_ << " to nobody";
    }
  }
  ~NobodysFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  NobodysFolder(const NobodysFolder&) = delete;
  NobodysFolder& operator=(const NobodysFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A user who owns the CSV but is not a member of its group cannot give the
// new file that group: the lines are copied into the old file, which keeps
// its group and mode. Only root can make such a file and become that user.
TEST(OutputFileFaults, AGroupWeAreNotInIsKeptByCopying) {
  SKIP_WITHOUT_COPIES();
  if (::geteuid() != 0) {
    GTEST_SKIP() << "SKIPPED: needs root to make a file of another group and become its owner";
  }
  const Source source;
  ASSERT_TRUE(source.file.has_value());
  const NobodysFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string csv = folder.path() + "/trip.CSV";
  put(csv, "old,1\nold,2\nold,3\n");
  constexpr gid_t daemon_group = 1;
  ASSERT_EQ(::chown(csv.c_str(), nobody, daemon_group), 0);
  ASSERT_EQ(::chmod(csv.c_str(), 0640), 0);
  const struct stat before = stat_of(csv);

  enum Exit { done, no_drop, unreachable, no_open, no_write, no_close };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      _exit(no_drop);
    }
    if (::access(folder.path().c_str(), W_OK | X_OK) != 0) _exit(unreachable);
    auto out = OutputFile::create(csv, *source.file);
    if (!out) _exit(no_open);
    if (!write_text(*out, "new,1\n")) _exit(no_write);
    _exit(out->close() ? done : no_close);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == unreachable) {
    GTEST_SKIP() << "SKIPPED: user nobody cannot reach " << folder.path();
  }
  ASSERT_EQ(WEXITSTATUS(status), done);
  const struct stat after = stat_of(csv);
  EXPECT_EQ(contents(csv), "new,1\n");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, nobody);
  EXPECT_EQ(after.st_gid, daemon_group);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(leftovers(csv), std::vector<std::string>());
}

// Ctrl+C or a polite kill during a run ends it as a failure, then the
// process dies of the signal: an old CSV stays as it was and the unfinished
// file goes; with none before, the lines written so far take the name, and
// with none written no CSV is made. One that comes just as the unfinished
// file is made waits until the handler knows the file.
TEST(OutputFileFaults, ASignalDuringTheRunLeavesTheOldCsvOrTheLinesSoFar) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(signal_number, nullptr, &now), 0);
    if (now.sa_handler == SIG_IGN) {
      GTEST_SKIP() << "SKIPPED: started with " << strsignal(signal_number)
                   << " ignored, which a run keeps ignored";
    }
  }
  struct Case {
    const char* when;
    Call call;   // the signal comes once it has done its work
    long taken;  // a write: the bytes it takes (-1: all), the next one failing
    bool old_csv;
    const char* csv;  // afterwards; nullptr: none
    // The old CSV is removed while the lines are written, then the run
    // ends well: its lines are a new CSV's from then on.
    bool old_removed_then_close = false;
  };
  // The run writes "a,1\nb,2\n" in one call.
  // when                      call                   taken  old CSV  csv
  const Case cases[] = {
      {"file made", Call::open_unfinished, -1, false, nullptr},
      {"file made", Call::open_unfinished, -1, true, "old,1\n"},
      {"lines written", Call::write, -1, false, "a,1\nb,2\n"},
      {"lines written", Call::write, -1, true, "old,1\n"},
      // The disk fills up in the second line: the signal must not name
      // the file before it is cut back to whole lines.
      {"a line cut short", Call::write, 6, false, "a,1\n"},
      {"a line cut short", Call::write, 6, true, "old,1\n"},
      {"old CSV gone, the lines flushed", Call::fsync, -1, true, "a,1\nb,2\n", true},
  };
  const Source source;
  ASSERT_TRUE(source.file.has_value());
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(strsignal(signal_number));
      SCOPED_TRACE(c.when);
      SCOPED_TRACE(c.old_csv ? "old CSV" : "no CSV");
      const TempFile csv({}, ".CSV");
      const Sweep sweep(csv.path());
      std::remove(csv.path().c_str());
      if (c.old_csv) put(csv.path(), "old,1\n");
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // No core file for SIGQUIT.
        ::prctl(PR_SET_DUMPABLE, 0);
        const struct rlimit no_core {0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        const Faults faults{{c.call, 1, 0, c.taken, signal_number}, {Call::write, 2, ENOSPC}};
        auto out = OutputFile::create(csv.path(), *source.file);
        if (out) write_text(*out, "a,1\nb,2\n");
        if (out && c.old_removed_then_close) {
          std::remove(csv.path().c_str());
          out->close();
        }
        _exit(3);  // the signal should have ended the process by now
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
          << "status " << status;
      EXPECT_EQ(fs::exists(csv.path()), c.csv != nullptr);
      if (c.csv != nullptr) {
        EXPECT_EQ(contents(csv.path()), c.csv);
      }
      EXPECT_EQ(leftovers(csv.path()), std::vector<std::string>());
    }
  }
}

// The interrupts that InterruptsHeld holds.
constexpr int held_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t mask_now() {
  sigset_t mask;
  sigemptyset(&mask);
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

// The names of those of the interrupts and SIGUSR1 (one it leaves alone)
// that `mask` blocks.
std::string blocked(const sigset_t& mask) {
  std::string names;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1}) {
    if (sigismember(&mask, signal_number) == 1) {
      names += std::string(strsignal(signal_number)) + ";";
    }
  }
  return names;
}

volatile std::sig_atomic_t hangups = 0;
void count_hangup(int) { hangups = hangups + 1; }

// A reader thread started under InterruptsHeld keeps the interrupts held
// for good, so that only the main thread handles them; the caller gets its
// own mask back, whatever it held before, and what came meanwhile arrives.
TEST(InterruptsHeld, ThreadsStartedUnderItKeepThemAndTheCallerGetsItsMaskBack) {
  const sigset_t original = mask_now();
  struct Case {
    int held_before;  // 0: none
  };
  // held before
  const Case cases[] = {{0}, {SIGUSR1}, {SIGINT}, {SIGQUIT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held_before);
    sigset_t start;
    sigemptyset(&start);
    if (c.held_before != 0) sigaddset(&start, c.held_before);
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &start, nullptr), 0);
    sigset_t in_thread;
    sigemptyset(&in_thread);
    {
      const InterruptsHeld held;
      std::thread reader([&in_thread] { in_thread = mask_now(); });
      reader.join();
    }
    // The interrupts added to what the caller held, not put in its place.
    sigset_t expected = start;
    for (const int signal_number : held_signals) sigaddset(&expected, signal_number);
    EXPECT_EQ(blocked(in_thread), blocked(expected));
    EXPECT_EQ(blocked(mask_now()), blocked(start));
  }
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &original, nullptr), 0);

  struct sigaction counting {};
  counting.sa_handler = count_hangup;
  sigemptyset(&counting.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGHUP, &counting, &saved), 0);
  hangups = 0;
  {
    const InterruptsHeld held;
    ::raise(SIGHUP);
    EXPECT_EQ(hangups, 0);  // held back
  }
  EXPECT_EQ(hangups, 1);  // and arrived
  ::sigaction(SIGHUP, &saved, nullptr);
}

}  // namespace
}  // namespace keldro::platform
