// The CPU quota of a process's cgroups, read from files laid out as the
// kernel lays them out, and through the kernel itself.
#include "platform/processors.hpp"
#include "platform/cpu_quota.hpp"

#include "log_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace keldro::platform {
namespace {

// What /proc/self/cgroup says, the folder of the cgroup mount (under its
// root) whose cgroup.procs lists this process, and the other files there.
struct Tree {
  // Written as is to root/cgroup, one line per hierarchy, e.g. "0::/box\n" for cgroup v2 or
  // "4:cpu,cpuacct:/box\n" for v1; an empty string lists no cgroups.
  std::string cgroup;
  // Folder under the mount whose cgroup.procs is written to list this process among other ids; an
  // empty string means the mount itself.
  std::string home;
  // Paths under the mount with their text, written after the home's cgroup.procs, so an entry for
  // that same file replaces it (as in "the whole path that is another's folder").
  std::vector<std::pair<std::string, std::string>> files;
};

TEST(CpuQuota, OfTheProcesssCgroupAndItsParents) {
  struct Case {
    const char* what;
    Tree tree;
    // Expected result: quota divided by period, rounded down but at least 1, and the least over v1
    // and v2. For example, 50000/100000 gives 1, 250000/100000 gives 2, and v1's 3 against v2's 2
    // gives 2. Zero means no quota was found or it could not be read.
    unsigned processors;
  };
  // With the 100000 period, half a processor, which still counts as one.
  const std::string v1_half = "50000\n";
  const std::string period = "100000\n";
  // what                                     tree                                                  processors
  const Case cases[] = {
      {"v2, half a processor", {"0::/box\n", "box", {{"box/cpu.max", "50000 100000\n"}}}, 1},
      {"v2, one and a half", {"0::/box\n", "box", {{"box/cpu.max", "150000 100000\n"}}}, 1},
      {"v2, two and a half", {"0::/box\n", "box", {{"box/cpu.max", "250000 100000\n"}}}, 2},
      {"v2, no quota", {"0::/box\n", "box", {{"box/cpu.max", "max 100000\n"}}}, 0},
      {"v2, the parent's is less",
       {"0::/a/b\n", "a/b", {{"a/b/cpu.max", "400000 100000\n"}, {"a/cpu.max", "100000 100000\n"}}},
       1},
      {"v2, a child's is not the process's",
       {"0::/a\n", "a", {{"a/b/cpu.max", "100000 100000\n"}}},
       0},
      {"v2, the root of a container's own namespace", {"0::/\n", "", {{"cpu.max", "100000 100000\n"}}}, 1},
      {"v2, a container's own folder mounted as the root",
       {"0::/docker/abc\n", "", {{"cpu.max", "50000 100000\n"}}},
       1},
      {"v2, a folder inside a container's own",
       {"0::/system.slice/docker-abc.scope/inner\n", "inner", {{"inner/cpu.max", "50000 100000\n"}}},
       1},
      {"v2, an ancestor's name that is another's folder",
       {"0::/docker/outer\n", "", {{"docker/cpu.max", "50000 100000\n"}}},
       0},
      {"v2, the whole path that is another's folder",
       {"0::/docker/outer\n", "outer",
        {{"docker/outer/cpu.max", "50000 100000\n"}, {"docker/outer/cgroup.procs", "1\n"}}},
       0},
      {"v2, a folder that lists ids like the process's only",
       {"0::/box\n", "elsewhere", {{"box/cpu.max", "50000 100000\n"}, {"box/cgroup.procs", "@0\n1@\n"}}},
       0},
      {"v2, a folder that lists the process among others",
       {"0::/box\n", "elsewhere", {{"box/cpu.max", "50000 100000\n"}, {"box/cgroup.procs", "@0\n@\n"}}},
       1},
      {"v2, a name that begins with two dots",
       {"0::/a/..b\n", "a/..b", {{"a/..b/cpu.max", "50000 100000\n"}}},
       1},
      {"v2, a path outside the namespace's view",
       {"0::/../other\n", "", {{"cpu.max", "50000 100000\n"}}},
       0},
      {"v1, joint cpu,cpuacct through the cpu link",
       {"4:cpu,cpuacct:/box\n", "cpu/box",
        {{"cpu/box/cpu.cfs_quota_us", v1_half}, {"cpu/box/cpu.cfs_period_us", period}}},
       1},
      {"v1, joint cpu,cpuacct with no cpu link",
       {"4:cpu,cpuacct:/box\n", "cpu,cpuacct/box",
        {{"cpu,cpuacct/box/cpu.cfs_quota_us", v1_half}, {"cpu,cpuacct/box/cpu.cfs_period_us", period}}},
       1},
      {"v1, cpu alone, three processors",
       {"4:cpu:/box\n", "cpu/box",
        {{"cpu/box/cpu.cfs_quota_us", "300000\n"}, {"cpu/box/cpu.cfs_period_us", period}}},
       3},
      {"v1, no quota (-1)",
       {"4:cpu,cpuacct:/box\n", "cpu/box",
        {{"cpu/box/cpu.cfs_quota_us", "-1\n"}, {"cpu/box/cpu.cfs_period_us", period}}},
       0},
      {"v1, a cpuacct-only line is not the cpu's",
       {"5:cpuacct:/box\n4:cpu,cpuacct:/\n", "cpu",
        {{"cpu/box/cpu.cfs_quota_us", v1_half}, {"cpu/box/cpu.cfs_period_us", period}}},
       0},
      {"v1, the memory controller's line is not the cpu's",
       {"6:memory:/box\n4:cpu,cpuacct:/\n", "cpu",
        {{"cpu/box/cpu.cfs_quota_us", v1_half}, {"cpu/box/cpu.cfs_period_us", period}}},
       0},
      {"v1, a folder inside a container's own",
       {"4:cpu,cpuacct:/docker/abc/system.slice/app.service\n", "cpu/system.slice/app.service",
        {{"cpu/system.slice/app.service/cpu.cfs_quota_us", v1_half},
         {"cpu/system.slice/app.service/cpu.cfs_period_us", period}}},
       1},
      {"v1 and v2 both: the least",
       {"4:cpu,cpuacct:/box\n0::/box\n", "box",
        {{"cpu/box/cgroup.procs", "@\n"},
         {"cpu/box/cpu.cfs_quota_us", "300000\n"},
         {"cpu/box/cpu.cfs_period_us", period},
         {"box/cpu.max", "200000 100000\n"}}},
       2},
      {"no folder lists the process", {"0::/box\n", "elsewhere", {{"box/cpu.max", "50000 100000\n"}}}, 0},
      {"no cgroups listed", {"", "", {{"cpu.max", "50000 100000\n"}}}, 0},
      {"no cgroup files", {"0::/\n", "", {}}, 0},
      {"unreadable numbers", {"0::/box\n", "box", {{"box/cpu.max", "lots 0\n"}}}, 0},
      {"a zero period", {"0::/box\n", "box", {{"box/cpu.max", "50000 0\n"}}}, 0},
  };
  // "@" in a file stands for this process's id.
  const std::string me = std::to_string(getpid());
  // Each case gets a fresh tree under the same temp path, so one case's files never reach the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path root = testing_support::temp_path("quota");
    // Clears anything a killed earlier run left at this path.
    std::filesystem::remove_all(root);
    const std::filesystem::path mount = root / "mount";
    std::filesystem::create_directories(mount / c.tree.home);
    // The cgroup file sits beside the mount, not in it, so it is never searched as a cgroup
    // folder.
    std::ofstream(root / "cgroup") << c.tree.cgroup;
    // Others in the same folder, as there would be.
    std::ofstream(mount / c.tree.home / "cgroup.procs") << "1\n" << me << "0\n" << me << "\n";
    // Parent folders are created for each file, so a case can name any depth without listing its
    // folders.
    for (const auto& [path, text] : c.tree.files) {
      const std::filesystem::path file = mount / path;
      std::filesystem::create_directories(file.parent_path());
      std::string with_me = text;
      // The search restarts where the id was put. The id is all digits and holds no '@', so every
      // '@' is replaced once. With id 42, "@0\n@\n" becomes "420\n42\n": the first line is an id
      // that only begins like the process's.
      for (std::size_t at = with_me.find('@'); at != std::string::npos; at = with_me.find('@', at)) {
        with_me.replace(at, 1, me);
      }
      std::ofstream(file) << with_me;
    }
    // Both paths are handed in, so the function reads no real /proc or /sys file here.
    EXPECT_EQ(processors_in_cpu_quota((root / "cgroup").string(), mount.string()), c.processors);
    std::filesystem::remove_all(root);
  }
}

// The same through the kernel: a child moved into a cgroup of its own with
// half a processor's quota counts one processor. Needs root and a cgroup
// file system with the cpu controller that may be written.
TEST(CpuQuota, ProcessorCountFollowsTheKernelsQuota) {
  // Making a cgroup and moving a process into it needs the effective user to be root.
  if (geteuid() != 0) GTEST_SKIP() << "SKIPPED: making a cgroup needs root";
  // With one processor the child counts one whether or not the quota applies, so the check would
  // prove nothing.
  if (usable_processors() < 2) GTEST_SKIP() << "SKIPPED: only one processor to begin with";
  namespace fs = std::filesystem;
  struct Kind {
    fs::path parent;
    const char* quota_file;
    const char* quota;
  };
  // Both the unified v2 tree and a v1 cpu tree can be present; each one found is tried.
  std::vector<Kind> kinds;
  std::error_code error;
  // The v2 root lists its controllers, and the cpu files exist only where "cpu" is among them. A
  // quota of "50000 100000" is half a processor.
  if (fs::exists("/sys/fs/cgroup/cgroup.controllers", error)) {
    std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
    std::string word;
    while (controllers >> word) {
      if (word == "cpu") kinds.push_back({"/sys/fs/cgroup", "cpu.max", "50000 100000"});
    }
  }
  if (fs::exists("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", error)) {
    kinds.push_back({"/sys/fs/cgroup/cpu", "cpu.cfs_quota_us", "50000"});
  }
  if (kinds.empty()) GTEST_SKIP() << "SKIPPED: no cgroup file system with the cpu controller";
  // Set only once a child has actually been moved and checked, so a machine where no kind could be
  // set up skips instead of passing.
  bool ran = false;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.parent.string());
    const fs::path group = kind.parent / ("keldro-test-" + std::to_string(getpid()));
    fs::remove(group, error);  // left by a run killed part-way, with this id
    if (!fs::create_directory(group, error)) continue;
    // Removed whatever happens below, once the child that was in it is gone.
    struct Removed {
      const fs::path& group;
      ~Removed() {
        std::error_code ignored;
        fs::remove(group, ignored);
      }
    } removed{group};
    // cgroup v2 gives a child the cpu files only where its parent hands
    // the controller down (cgroup.subtree_control).
    if (!fs::exists(group / kind.quota_file, error)) continue;
    {
      // Scoped so the quota is written and the stream closed before the fork.
      std::ofstream quota(group / kind.quota_file);
      quota << kind.quota << std::flush;
      ASSERT_TRUE(quota.good());
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child moves only itself by writing its own pid to cgroup.procs. It exits 3 if the move
    // failed, 0 if it counts one processor and 1 otherwise. _exit runs none of the exit handlers
    // of the state copied from the test process.
    if (child == 0) {
      std::ofstream procs(group / "cgroup.procs");
      procs << getpid() << std::flush;
      if (!procs.good()) _exit(3);
      _exit(usable_processors() == 1 ? 0 : 1);
    }
    int status = 0;
    // Only a normal exit carries one of the three codes; a child killed by a signal fails here.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Code 3 is reported apart from 1, so a failed move is not mistaken for a wrong count.
    EXPECT_NE(WEXITSTATUS(status), 3) << "could not move the child into " << group;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child counted more than one processor";
    ran = true;
  }
  // Every kind was skipped: no folder could be made, or none had the quota file.
  if (!ran) GTEST_SKIP() << "SKIPPED: no cgroup with a CPU quota could be made here";
}

}  // namespace
}  // namespace keldro::platform
