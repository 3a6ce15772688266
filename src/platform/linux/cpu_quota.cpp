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
    if (got > 0 && text.size() < 65536) {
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
    const bool v2 = id == "0" && controllers.empty();
    bool cpu = false;
    while (!controllers.empty()) cpu = take_until(controllers, ',') == "cpu" || cpu;
    if ((!v2 && !cpu) || line.empty() || line.find("/..") != std::string_view::npos) {
      continue;  // another controller's, or outside this namespace's view
    }
    // v2 is mounted at the root, v1's cpu controller at root/cpu (a link
    // to cpu,cpuacct where the two are joined). The quota may be set in
    // the process's own folder or in any above it; inside a container the
    // mount shows the container's own part of the tree only, so the
    // folders above it that the path names are missing there.
    const std::string mount = v2 ? cgroup_root : cgroup_root + "/cpu";
    std::string below(line);
    for (;;) {
      while (!below.empty() && below.back() == '/') below.pop_back();
      const unsigned here = quota_in(mount + below, v2);
      if (here != 0 && (least == 0 || here < least)) least = here;
      const std::size_t slash = below.rfind('/');
      if (slash == std::string::npos) break;
      below.erase(slash);
    }
  }
  return least;
}

}  // namespace keldro::platform
