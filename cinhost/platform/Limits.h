// The memory and processors that a process's control groups allow it, as a
// farm's scheduler sets them: cgroup v1 (memory.limit_in_bytes,
// cpu.cfs_quota_us / cpu.cfs_period_us) and cgroup v2 (memory.max,
// memory.high, cpu.max), from the process's own group up to the top of each
// hierarchy, found through /proc/self/cgroup and /proc/self/mountinfo. A
// host may have both: v1 controllers beside a v2 tree (at
// /sys/fs/cgroup/unified on a hybrid host).
#pragma once

#include <cstdint>
#include <string>

namespace cinhost {

struct ControlGroupLimits {
    // The least memory limit of the groups, in bytes; 0: none sets one.
    uint64_t memoryLimit = 0;
    // The least that any limited group still leaves (its limit less what it
    // uses, the file cache it may drop not counted as used); 0: no limit.
    uint64_t memoryRoom = 0;
    // The file and the group that set the least limit, for the user.
    std::string memoryFrom;
    // The processors the least CPU quota gives, rounded up; 0: no quota.
    unsigned processors = 0;
    std::string processorsFrom;
};

// The limits, reading /proc and /sys under `root` ("" for the system's own;
// the tests pass a folder with a fake tree).
ControlGroupLimits readControlGroupLimits(const std::string &root);

// The limits of this process, read once (Linux; none elsewhere).
const ControlGroupLimits &controlGroupLimits();

// "128 MiB" and the like, for the notes that name a limit.
std::string memoryText(uint64_t bytes);

} // namespace cinhost
