// The processors a POSIX process may run on: its affinity, and on Linux its
// cgroups' CPU quota (linux/cpu_quota.cpp).
#include <sched.h>
#include <unistd.h>

#include "platform/cpu_quota.hpp"
#include "platform/processors.hpp"

namespace keldro::platform {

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

}  // namespace keldro::platform
