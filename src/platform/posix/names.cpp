// File names on POSIX: where a file's own name begins, and a log's name
// found in another letter case of its extension.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fd/fd.hpp"
#include "platform/files.hpp"
#include "platform/unfinished_name.hpp"

namespace keldro::platform {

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

// A colon is just a character here.
std::size_t own_name_start(std::string_view utf8_name) {
  return utf8_name.find_last_of("\\/") + 1;  // 0 without a folder
}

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
