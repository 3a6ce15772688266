// What the old CSV keeps on POSIX: its group, mode, ACL and user extended
// attributes, given to the file that replaces it, or its inode, where the
// new lines are copied into it instead.
#include "platform/posix/old_csv.hpp"

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "platform/replacing.hpp"

namespace keldro::platform {

namespace {

// A file system that keeps no permissions per file (FAT, exFAT, many FUSE
// ones) answers a change of them with one of these; the file has the bits
// the mount gives every file, as the old one had.
bool no_permissions_here(int error) {
  return error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP || error == EPERM;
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

}  // namespace

bool set_mode(int fd, mode_t mode) {
  return ::fchmod(fd, mode) == 0 || no_permissions_here(errno);
}

// Security labels are the system's to set. The group goes first: changing
// it clears the set-user-ID and set-group-ID bits, which the mode then puts
// back; the ACL goes after the mode, whose group bits are its mask.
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

Copy copy_file_into(int from, int to) {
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

}  // namespace keldro::platform
