#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/machine.h"

namespace kavex::platform {

std::size_t pageSize() {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

bool runsAsRoot() { return ::geteuid() == 0; }

namespace {
// Whole processors for a quota per period (a part of one is one); 0 for none.
unsigned processorsFor(double quota, double period) {
    if (quota <= 0 || period <= 0) return 0;
    const double cpus = quota / period;
    return cpus < 1 ? 1u : static_cast<unsigned>(cpus + 0.999);
}

// The least limit of `base` + `path` and each folder above it up to `base`:
// a parent's limit holds its children too. A path the mount does not show
// (a container's own cgroup, mounted as the root) comes down to the root.
template <class LimitIn>
unsigned leastUpFrom(const std::string& base, std::string path, LimitIn limitIn) {
    unsigned least = 0;
    for (;;) {
        const unsigned limit = limitIn(base + path);
        if (limit != 0 && (least == 0 || limit < least)) least = limit;
        if (path.empty() || path == "/") return least;
        const std::size_t slash = path.find_last_of('/');
        path.erase(slash == std::string::npos ? 0 : slash);
    }
}
}  // namespace

std::uint64_t addressSpaceLeft() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    std::ifstream status("/proc/self/status");
    std::string word;
    std::uint64_t held = 0;
    while (status >> word)
        if (word == "VmSize:" && status >> held) break;
    held <<= 10;
    return limit.rlim_cur > held ? limit.rlim_cur - held : 0;
}

std::uint64_t threadStackBytes() {
    pthread_attr_t attr;
    std::size_t size = std::size_t{8} << 20;
    if (::pthread_getattr_default_np(&attr) == 0) {
        (void)::pthread_attr_getstacksize(&attr, &size);
        ::pthread_attr_destroy(&attr);
    }
    return size + static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

unsigned cgroupProcessorLimit(const std::string& root, const std::string& own) {
    unsigned least = 0;
    const auto take = [&least](unsigned limit) {
        if (limit != 0 && (least == 0 || limit < least)) least = limit;
    };
    std::istringstream lines(own);
    for (std::string line; std::getline(lines, line);) {
        // "id:controllers:path"; v2's line is "0::path".
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
        bool cpu = false;
        for (std::size_t at = 0; at < controllers.size();) {
            const std::size_t end = std::min(controllers.find(',', at), controllers.size());
            cpu = cpu || controllers.substr(at, end - at) == "cpu";
            at = end + 1;
        }
        const std::string path = line.substr(second + 1);
        if (controllers.empty()) {
            take(leastUpFrom(root, path, [](const std::string& dir) {
                std::ifstream max(dir + "/cpu.max");
                double quota = 0;
                double period = 0;
                // "max" reads as no number: no limit.
                return max >> quota >> period ? processorsFor(quota, period) : 0u;
            }));
        } else if (cpu) {
            take(leastUpFrom(root + "/cpu", path, [](const std::string& dir) {
                std::ifstream quota(dir + "/cpu.cfs_quota_us");
                std::ifstream period(dir + "/cpu.cfs_period_us");
                double q = 0;
                double p = 0;
                return quota >> q && period >> p ? processorsFor(q, p) : 0u;
            }));
        }
    }
    return least;
}

unsigned usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned count = 1;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
    // The limit is read once a process (a few files): a run asks more than
    // once as it settles its shape, and takes the limit it started under.
    static const unsigned limit = [] {
        try {
            std::ifstream self("/proc/self/cgroup");
            const std::string own((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
            return cgroupProcessorLimit("/sys/fs/cgroup", own);
        } catch (...) {
            return 0u;  // an unreadable limit is no limit
        }
    }();
    if (limit != 0 && limit < count) count = limit;
    return count < 1 ? 1 : count;
}

}  // namespace kavex::platform
