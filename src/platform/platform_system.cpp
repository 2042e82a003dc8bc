#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

#include "platform/platform.h"

namespace kavex::platform {

void wipe(void* data, std::size_t size) { ::explicit_bzero(data, size); }

void keepSecretsFromDumps() { (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

void fillClosedStandardError() {
    if (::fcntl(2, F_GETFD) >= 0 || errno != EBADF) return;
    const int null = ::open("/dev/null", O_WRONLY | O_NOCTTY);
    if (null < 0 || null == 2) return;
    // Lower numbers closed as well keep their place closed.
    (void)::dup2(null, 2);
    (void)::close(null);
}

std::size_t pageSize() {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

namespace {
std::size_t pagesOf(std::size_t size) { return (size + pageSize() - 1) / pageSize() * pageSize(); }
}  // namespace

void* allocateSecret(std::size_t size) {
    const std::size_t bytes = pagesOf(size == 0 ? 1 : size);
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return nullptr;
    (void)::madvise(data, bytes, MADV_DONTDUMP);
    (void)::mlock(data, bytes);  // refused beyond the locked-memory limit: the dump advice still holds
    return data;
}

void releaseSecret(void* data, std::size_t size) {
    if (data == nullptr) return;
    const std::size_t bytes = pagesOf(size == 0 ? 1 : size);
    wipe(data, bytes);
    (void)::munlock(data, bytes);
    (void)::munmap(data, bytes);
}

namespace {
// "quota period" of cgroup v2's cpu.max, or v1's two files; 0 without a limit.
unsigned cgroupLimit() {
    const auto limitOf = [](double quota, double period) -> unsigned {
        if (quota <= 0 || period <= 0) return 0;
        const double cpus = quota / period;
        return cpus < 1 ? 1u : static_cast<unsigned>(cpus + 0.999);
    };
    std::string own;
    {
        std::ifstream self("/proc/self/cgroup");
        for (std::string line; std::getline(self, line);)
            if (line.rfind("0::", 0) == 0) own = line.substr(3);
    }
    for (const std::string& dir : {"/sys/fs/cgroup" + own, std::string("/sys/fs/cgroup")}) {
        std::ifstream max(dir + "/cpu.max");
        std::string quota;
        double period = 0;
        if (max >> quota >> period) return quota == "max" ? 0 : limitOf(std::stod(quota), period);
    }
    std::ifstream quota("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
    std::ifstream period("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    double q = 0;
    double p = 0;
    if (quota >> q && period >> p) return limitOf(q, p);
    return 0;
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

unsigned usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned count = 1;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
    // The limit is read once a process (a few files): a run asks more than
    // once as it settles its shape, and takes the limit it started under.
    static const unsigned limit = [] {
        try {
            return cgroupLimit();
        } catch (...) {
            return 0u;  // an unreadable limit is no limit
        }
    }();
    if (limit != 0 && limit < count) count = limit;
    return count < 1 ? 1 : count;
}

}  // namespace kavex::platform
