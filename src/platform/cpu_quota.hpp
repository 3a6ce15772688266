// The CPU quota of the cgroups a process runs in, as `docker --cpus=1` or
// systemd's CPUQuota= sets it: time on every processor shown, which the
// affinity mask cannot tell (Linux).
#pragma once

#include <string>

namespace keldro::platform {

// @return the whole processors that the CPU quota of this process's cgroups,
// as `proc_self_cgroup` lists them, gives, at least 1; 0 when no quota is
// set or none can be read. A cgroup's folder is the tail of its path, under
// `cgroup_root` (v2) or `cgroup_root`/cpu or /cpu,cpuacct (v1), whose
// cgroup.procs lists the process; the quota is the least of v2's `cpu.max`,
// or v1's `cpu.cfs_quota_us` over `cpu.cfs_period_us`, there and in the
// folders above it up to the mount. Tests pass files of their own.
unsigned processors_in_cpu_quota(const std::string& proc_self_cgroup = "/proc/self/cgroup",
                                 const std::string& cgroup_root = "/sys/fs/cgroup");

}  // namespace keldro::platform
