// The CPU quota of the cgroups a process runs in, as `docker --cpus=1` or
// systemd's CPUQuota= sets it: time on every processor shown, which the
// affinity mask cannot tell (Linux).
#pragma once

#include <string>

namespace keldro::platform {

// @return the whole processors that the CPU quota of the cgroups listed in
// `proc_self_cgroup` gives, at least 1 (cgroup v2's `cpu.max` under
// `cgroup_root`, v1's `cpu.cfs_quota_us` over `cpu.cfs_period_us` under
// `cgroup_root`/cpu; the least of the process's cgroup's and its parents');
// 0 when no quota is set or none can be read. Tests pass files of their own.
unsigned processors_in_cpu_quota(const std::string& proc_self_cgroup = "/proc/self/cgroup",
                                 const std::string& cgroup_root = "/sys/fs/cgroup");

}  // namespace keldro::platform
