// The one place that reads the kernel's cgroup files: a container given one
// processor's time shows every processor, and two threads there would only
// take turns.
#include "platform/cpu_quota.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace keldro::platform {
namespace {

// The whole of a small text file of the kernel's, or "" when it cannot be
// read.
std::string read_small_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0 && text.size() < (std::size_t{1} << 20)) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return text;
}

// The text up to `separator` (or all of it), taken off the front of `text`.
std::string_view take_until(std::string_view& text, char separator) {
  const std::size_t at = text.find(separator);
  const std::string_view part = text.substr(0, at);
  text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
  return part;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty() || text.size() > 18) return std::nullopt;  // "-1", "max" and nonsense too
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Whole processors the quota set in cgroup folder `dir` gives, or 0.
unsigned quota_in(const std::string& dir, bool v2) {
  std::optional<std::uint64_t> quota;
  std::optional<std::uint64_t> period;
  if (v2) {
    // "max 100000" (none) or "50000 100000": microseconds per period.
    const std::string text = read_small_file(dir + "/cpu.max");
    std::string_view rest = text;
    quota = parse_count(take_until(rest, ' '));
    period = parse_count(rest);
  } else {
    quota = parse_count(read_small_file(dir + "/cpu.cfs_quota_us"));  // -1 when none
    period = parse_count(read_small_file(dir + "/cpu.cfs_period_us"));
  }
  if (!quota || !period || *period == 0) return 0;
  const std::uint64_t whole = *quota / *period;
  return whole == 0 ? 1u : static_cast<unsigned>(std::min<std::uint64_t>(whole, UINT_MAX));
}

// Whether the cgroup folder `dir` holds this process.
bool holds_this_process(const std::string& dir) {
  const std::string pid = std::to_string(::getpid());
  const std::string procs = read_small_file(dir + "/cgroup.procs");
  // A line the size limit cut holds part of an id ("123" of "12345"): only
  // lines that end are looked at.
  std::string_view rest(procs.data(), procs.rfind('\n') + 1);
  while (!rest.empty()) {
    if (take_until(rest, '\n') == pid) return true;
  }
  return false;
}

// The least quota in the cgroup folder of this process that `path` names
// (as /proc/self/cgroup gives it) under `mount`, and in the folders above
// it up to `mount`; 0 for none. The path is from the hierarchy's root, but
// a container may see only its own part of the tree, mounted as the root:
// the process's folder is then a tail of the path. Which tail is told by
// the folder's cgroup.procs, which lists the process: a folder that merely
// has the same name (another container's, say) does not.
unsigned least_quota_on_path(const std::string& mount, std::string_view path, bool v2) {
  std::vector<std::string_view> names;
  while (!path.empty()) {
    const std::string_view name = take_until(path, '/');
    if (name == "..") return 0;  // outside this namespace's view
    if (!name.empty()) names.push_back(name);
  }
  for (std::size_t skip = 0; skip <= names.size(); ++skip) {
    std::string dir = mount;
    for (std::size_t i = skip; i < names.size(); ++i) (dir += '/') += names[i];
    if (!holds_this_process(dir)) continue;
    unsigned least = 0;
    for (std::size_t depth = names.size() - skip;; --depth) {
      const unsigned here = quota_in(dir, v2);
      if (here != 0 && (least == 0 || here < least)) least = here;
      if (depth == 0) break;
      dir.erase(dir.rfind('/'));
    }
    return least;
  }
  return 0;
}

}  // namespace

unsigned processors_in_cpu_quota(const std::string& proc_self_cgroup,
                                 const std::string& cgroup_root) {
  unsigned least = 0;
  const std::string listed = read_small_file(proc_self_cgroup);
  // A line per hierarchy, "ID:CONTROLLERS:PATH"; cgroup v2's is "0::PATH".
  for (std::string_view lines = listed; !lines.empty();) {
    std::string_view line = take_until(lines, '\n');
    const std::string_view id = take_until(line, ':');
    std::string_view controllers = take_until(line, ':');
    const std::string_view controllers_seen = controllers;
    const bool v2 = id == "0" && controllers.empty();
    bool cpu = false;
    while (!controllers.empty()) cpu = take_until(controllers, ',') == "cpu" || cpu;
    if (!v2 && !cpu) continue;  // another controller's
    // v2 is mounted at the root. v1's cpu controller is mounted under its
    // controllers' names (cpu,cpuacct where the two are joined), usually
    // with a link named cpu.
    const std::string mounts[] = {cgroup_root, cgroup_root + "/cpu",
                                  cgroup_root + "/" + std::string(controllers_seen)};
    for (std::size_t m = v2 ? 0 : 1; m < (v2 ? 1 : 3); ++m) {
      const unsigned here = least_quota_on_path(mounts[m], line, v2);
      if (here != 0 && (least == 0 || here < least)) least = here;
      if (here != 0) break;
    }
  }
  return least;
}

}  // namespace keldro::platform
