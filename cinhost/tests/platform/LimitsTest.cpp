// The control groups' limits read from fake /proc and /sys trees, as the
// kinds of host a farm has lay them out: cgroup v1 only, v2 only, hybrid
// (v2 at /sys/fs/cgroup/unified beside the v1 controllers), a container
// whose mount starts at its own group, a scheduler that sets the limit on
// the job's group above the task's.
#include "cinhost/platform/Limits.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

namespace cinhost {
namespace {
namespace fs = std::filesystem;

constexpr uint64_t MiB = uint64_t(1) << 20;

using Tree = std::map<std::string, std::string>;

// A folder holding the files of a tree, removed after.
class FakeRoot {
public:
    explicit FakeRoot(const Tree &files)
    {
        std::random_device seed;
        path_ = fs::temp_directory_path() / ("cinhost-limits-" + std::to_string(seed()) + std::to_string(seed()));
        for (const auto &[name, text] : files) {
            const fs::path file = path_ / name.substr(1);
            fs::create_directories(file.parent_path());
            std::ofstream(file) << text;
        }
    }
    ~FakeRoot()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string path() const { return path_.string(); }

private:
    fs::path path_;
};

const char kV1Mounts[] =
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid - tmpfs tmpfs ro,mode=755\n"
    "31 30 0:27 / /sys/fs/cgroup/unified rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n"
    "33 30 0:29 / /sys/fs/cgroup/memory rw,nosuid shared:12 - cgroup cgroup rw,memory\n"
    "34 30 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:13 - cgroup cgroup rw,cpu,cpuacct\n";
const char kV2Mounts[] = "30 25 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

struct Case {
    const char *name;
    Tree files;
    uint64_t limit, room;
    const char *memoryFrom;
    unsigned processors;
    const char *processorsFrom;
};

TEST(ControlGroupLimits, FromTheProcessGroupUpEachHierarchy)
{
    const std::string v1Job = "/sys/fs/cgroup/memory/slurm_n1/uid_0/job_7";
    const std::string v2Pod = "/sys/fs/cgroup/kubepods/pod1";
    const Case cases[] = {
        // Slurm on a hybrid host: the limit on the job's group, the task's
        // own unlimited; the v2 tree holds no memory controller.
        {"hybrid, limit on the job above the task",
         {{"/proc/self/mountinfo", kV1Mounts},
          {"/proc/self/cgroup", "0::/\n4:memory:/slurm_n1/uid_0/job_7/step_batch/task_0\n"
                                "3:cpu,cpuacct:/slurm_n1/uid_0/job_7/step_batch/task_0\n"},
          {v1Job + "/step_batch/task_0/memory.limit_in_bytes", "9223372036854771712\n"},
          {v1Job + "/step_batch/memory.limit_in_bytes", "9223372036854771712\n"},
          {v1Job + "/memory.limit_in_bytes", std::to_string(200 * MiB) + "\n"},
          {v1Job + "/memory.usage_in_bytes", std::to_string(80 * MiB) + "\n"},
          {v1Job + "/memory.stat", "cache 1\ntotal_active_file " + std::to_string(20 * MiB) +
                                       "\ntotal_inactive_file " + std::to_string(10 * MiB) + "\n"},
          {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/slurm_n1/uid_0/job_7/cpu.cfs_quota_us", "150000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/slurm_n1/uid_0/job_7/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         200 * MiB,
         150 * MiB,
         "memory.limit_in_bytes of cgroup /slurm_n1/uid_0/job_7",
         2,
         "cpu.cfs_quota_us of cgroup /slurm_n1/uid_0/job_7"},
        // Two limits on the way up: the least limit, and the least room
        // (here the parent's, which its other members fill).
        {"v2, memory.high below a parent's memory.max",
         {{"/proc/self/mountinfo", kV2Mounts},
          {"/proc/self/cgroup", "0::/farm/task\n"},
          {"/sys/fs/cgroup/farm/task/memory.max", "max\n"},
          {"/sys/fs/cgroup/farm/task/memory.high", std::to_string(256 * MiB) + "\n"},
          {"/sys/fs/cgroup/farm/task/memory.current", std::to_string(6 * MiB) + "\n"},
          {"/sys/fs/cgroup/farm/task/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/farm/memory.max", std::to_string(512 * MiB) + "\n"},
          {"/sys/fs/cgroup/farm/memory.current", std::to_string(400 * MiB) + "\n"},
          {"/sys/fs/cgroup/farm/memory.stat", "anon 1\nfile " + std::to_string(8 * MiB) + "\n"},
          {"/sys/fs/cgroup/farm/cpu.max", "400000 100000\n"}},
         256 * MiB,
         120 * MiB,
         "memory.high of cgroup /farm/task",
         4,
         "cpu.max of cgroup /farm"},
        // A container's mount shows its pod's group as the top.
        {"v2 in a container, mounted from the pod's group",
         {{"/proc/self/mountinfo", "30 25 0:26 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
          {"/proc/self/cgroup", "0::/kubepods/pod1/c1\n"},
          {"/sys/fs/cgroup/c1/memory.max", std::to_string(128 * MiB) + "\n"},
          {"/sys/fs/cgroup/c1/memory.current", std::to_string(28 * MiB) + "\n"},
          {"/sys/fs/cgroup/c1/cpu.max", "250000 100000\n"},
          {"/sys/fs/cgroup/memory.max", std::to_string(1024 * MiB) + "\n"}},
         128 * MiB,
         100 * MiB,
         "memory.max of cgroup /c1",
         3,
         "cpu.max of cgroup /c1"},
        // A mount point with a space in it, escaped in mountinfo.
        {"v1 at a mount point with a space",
         {{"/proc/self/mountinfo", "33 30 0:29 / /cg\\040v1 rw - cgroup cgroup rw,memory\n"},
          {"/proc/self/cgroup", "4:memory:/a\n"},
          {"/cg v1/a/memory.limit_in_bytes", std::to_string(64 * MiB) + "\n"}},
         64 * MiB,
         64 * MiB,
         "memory.limit_in_bytes of cgroup /a",
         0,
         ""},
        // Nothing limited: v1's "unlimited", v2's "max", a quota of -1.
        {"no limits set",
         {{"/proc/self/mountinfo", kV1Mounts},
          {"/proc/self/cgroup", "0::/\n4:memory:/\n3:cpu,cpuacct:/\n"},
          {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/unified/memory.max", "max\n"}},
         0,
         0,
         "",
         0,
         ""},
        // No /proc at all (another system, a sandbox).
        {"no /proc", {}, 0, 0, "", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const FakeRoot root(c.files);
        const ControlGroupLimits limits = readControlGroupLimits(root.path());
        EXPECT_EQ(limits.memoryLimit, c.limit);
        EXPECT_EQ(limits.memoryRoom, c.room);
        EXPECT_EQ(limits.memoryFrom, c.memoryFrom);
        EXPECT_EQ(limits.processors, c.processors);
        EXPECT_EQ(limits.processorsFrom, c.processorsFrom);
    }
}

} // namespace
} // namespace cinhost
