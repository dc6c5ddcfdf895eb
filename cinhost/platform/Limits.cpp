// The limits of the control groups: which hierarchies are mounted where
// (mountinfo), where in each the process sits (/proc/self/cgroup), and the
// limit files from that group up to the hierarchy's top.
#include "cinhost/platform/Limits.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <fstream>
#include <sstream>
#include <vector>

namespace cinhost {
namespace {

// A cgroup v1 memory limit this large is none (the kernel's "unlimited" is
// the largest page-aligned signed 64-bit number).
constexpr uint64_t kNoV1Limit = uint64_t(1) << 62;

struct Hierarchy {
    std::string folder;  // the mount point, under the root
    std::string group;   // the process's group, from the mount's own top
};

// A mountinfo field with its octal escapes (\040 for a space) undone.
std::string unescaped(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            out += (char)(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool listHas(const std::string &list, const std::string &word)
{
    std::stringstream items(list);
    for (std::string item; std::getline(items, item, ',');)
        if (item == word) return true;
    return false;
}

// The process's group in the v1 hierarchy of `controller`, or with an
// empty controller in the v2 tree ("0::"); false when it has none.
bool groupOf(const std::string &root, const std::string &controller, std::string &group)
{
    std::ifstream self(root + "/proc/self/cgroup");
    for (std::string line; std::getline(self, line);) {
        const size_t first = line.find(':'), second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (controller.empty() ? line.compare(0, first, "0") == 0 && controllers.empty()
                               : listHas(controllers, controller)) {
            group = line.substr(second + 1);
            return true;
        }
    }
    return false;
}

// Where the hierarchy of `controller` (v1), or with an empty controller
// the v2 tree, is mounted, and the process's group in it.
bool findHierarchy(const std::string &root, const std::string &controller, Hierarchy &found)
{
    std::string group;
    if (!groupOf(root, controller, group)) return false;
    std::ifstream mounts(root + "/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::stringstream fields(line);
        std::vector<std::string> before;
        std::string field;
        while (fields >> field && field != "-") before.push_back(field);
        std::string type, source, options;
        if (before.size() < 5 || !(fields >> type >> source >> options)) continue;
        if (controller.empty() ? type != "cgroup2" : type != "cgroup" || !listHas(options, controller)) continue;
        // The mount shows the hierarchy from its own top (a container's
        // mount starts at the container's group).
        const std::string top = unescaped(before[3]);
        std::string inside = group;
        if (top != "/") {
            if (group == top) inside = "/";
            else if (group.compare(0, top.size() + 1, top + "/") == 0) inside = group.substr(top.size());
        }
        found.folder = root + unescaped(before[4]);
        found.group = inside == "/" ? std::string() : inside;
        return true;
    }
    return false;
}

// A number in a file; false for "max", none, or anything else.
bool numberIn(const std::string &path, uint64_t &value, size_t wordAt = 0)
{
    std::ifstream file(path);
    std::string word;
    for (size_t i = 0; i <= wordAt; ++i)
        if (!(file >> word)) return false;
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::strtoull(word.c_str(), nullptr, 10);
    return true;
}

// The sum of the keys' values in a memory.stat.
uint64_t statSum(const std::string &path, std::initializer_list<const char *> keys)
{
    std::ifstream file(path);
    uint64_t sum = 0;
    std::string key;
    for (uint64_t value = 0; file >> key >> value;)
        for (const char *wanted : keys)
            if (key == wanted) sum += value;
    return sum;
}

// Each folder from the process's group up to the hierarchy's top, with the
// group's name as the kernel shows it.
template <typename Visit>
void eachLevel(const Hierarchy &hierarchy, Visit visit)
{
    for (std::string at = hierarchy.group;; at = at.substr(0, at.rfind('/'))) {
        visit(hierarchy.folder + at, at.empty() ? std::string("/") : at);
        if (at.empty()) break;
    }
}

void takeMemoryLimit(ControlGroupLimits &limits, uint64_t limit, uint64_t used, uint64_t cache, const std::string &from)
{
    const uint64_t held = used > cache ? used - cache : 0;
    const uint64_t left = limit > held ? limit - held : 1;
    if (limits.memoryRoom == 0 || left < limits.memoryRoom) limits.memoryRoom = left;
    if (limits.memoryLimit == 0 || limit < limits.memoryLimit) {
        limits.memoryLimit = limit;
        limits.memoryFrom = from;
    }
}

void takeQuota(ControlGroupLimits &limits, uint64_t quota, uint64_t period, const std::string &from)
{
    if (quota == 0 || period == 0) return;
    const unsigned processors = (unsigned)std::max<uint64_t>(1, (quota + period - 1) / period);
    if (limits.processors == 0 || processors < limits.processors) {
        limits.processors = processors;
        limits.processorsFrom = from;
    }
}

} // namespace

ControlGroupLimits readControlGroupLimits(const std::string &root)
{
    ControlGroupLimits limits;
    Hierarchy tree;
    if (findHierarchy(root, "memory", tree))
        eachLevel(tree, [&](const std::string &folder, const std::string &name) {
            uint64_t limit = 0, used = 0;
            if (!numberIn(folder + "/memory.limit_in_bytes", limit) || limit >= kNoV1Limit) return;
            numberIn(folder + "/memory.usage_in_bytes", used);
            takeMemoryLimit(limits, limit, used,
                            statSum(folder + "/memory.stat", {"total_inactive_file", "total_active_file"}),
                            "memory.limit_in_bytes of cgroup " + name);
        });
    if (findHierarchy(root, "cpu", tree))
        eachLevel(tree, [&](const std::string &folder, const std::string &name) {
            uint64_t quota = 0, period = 0;
            if (numberIn(folder + "/cpu.cfs_quota_us", quota) && numberIn(folder + "/cpu.cfs_period_us", period))
                takeQuota(limits, quota, period, "cpu.cfs_quota_us of cgroup " + name);
        });
    if (findHierarchy(root, "", tree))
        eachLevel(tree, [&](const std::string &folder, const std::string &name) {
            uint64_t used = 0;
            numberIn(folder + "/memory.current", used);
            const uint64_t cache = statSum(folder + "/memory.stat", {"file"});
            for (const char *file : {"memory.max", "memory.high"}) {
                uint64_t limit = 0;
                if (numberIn(folder + "/" + file, limit))
                    takeMemoryLimit(limits, limit, used, cache, std::string(file) + " of cgroup " + name);
            }
            uint64_t quota = 0, period = 0;
            if (numberIn(folder + "/cpu.max", quota, 0) && numberIn(folder + "/cpu.max", period, 1))
                takeQuota(limits, quota, period, "cpu.max of cgroup " + name);
        });
    return limits;
}

const ControlGroupLimits &controlGroupLimits()
{
#ifdef __linux__
    static const ControlGroupLimits limits = readControlGroupLimits("");
#else
    static const ControlGroupLimits limits;
#endif
    return limits;
}

std::string memoryText(uint64_t bytes)
{
    char text[32];
    if (bytes >= (uint64_t(1) << 30))
        std::snprintf(text, sizeof text, "%.1f GiB", (double)bytes / (double)(uint64_t(1) << 30));
    else
        std::snprintf(text, sizeof text, "%.1f MiB", (double)bytes / (double)(uint64_t(1) << 20));
    return text;
}

} // namespace cinhost
