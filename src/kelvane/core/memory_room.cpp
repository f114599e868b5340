#include "kelvane/core/memory_room.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace kelvane::core {

namespace {

// The first number in `path`, or -1 (also for "max", cgroup v2's word for no limit).
long long number_in(const std::string &path) {
    std::ifstream file(path);
    long long value = -1;
    if (!(file >> value)) return -1;
    return value;
}

// kB of the "Key:" line of /proc/self/status, or -1.
long long status_kilobytes(const char *key) {
    std::ifstream status("/proc/self/status");
    std::string line, wanted = std::string(key) + ":";
    while (std::getline(status, line))
        if (line.compare(0, wanted.size(), wanted) == 0) {
            try {
                return std::stoll(line.substr(wanted.size()));
            } catch (...) {
                return -1;
            }
        }
    return -1;
}

// The path of this process's cgroup in the hierarchy that /proc/self/cgroup lists under
// `controllers` ("" for the unified one), or "" when it lists none.
std::string own_cgroup(const std::string &controller) {
    std::ifstream file("/proc/self/cgroup");
    std::string line;
    while (std::getline(file, line)) {
        std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string names = line.substr(first + 1, second - first - 1);
        bool listed = controller.empty() ? names.empty() : ("," + names + ",").find("," + controller + ",") != std::string::npos;
        if (listed) return line.substr(second + 1);
    }
    return "";
}

// Room under every memory limit from this process's cgroup up to the root of the hierarchy
// mounted at `root`: `limit_file` less `usage_file` at each level. A cgroup path the mount does
// not show (a cgroup namespace) is read at the root.
template <typename Take>
void cgroup_rooms(const std::string &root, const std::string &own, const char *limit_file, const char *usage_file,
                  Take take) {
    std::string path = own;
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (!path.empty() && number_in(root + path + "/" + usage_file) < 0) path.clear();
    while (true) {
        std::string dir = root + path + "/";
        long long limit = number_in(dir + limit_file), usage = number_in(dir + usage_file);
        // cgroup v1 writes "no limit" as a number near 2^63.
        if (limit >= 0 && limit < (1LL << 62) && usage >= 0) take(std::max(0LL, limit - usage));
        if (path.empty()) break;
        path.erase(path.rfind('/'));
    }
}

}  // namespace

long long memory_room() {
    long long room = -1;
    auto take = [&](long long value) {
        if (value >= 0 && (room < 0 || value < room)) room = value;
    };
    long long page = ::sysconf(_SC_PAGESIZE);
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        long long pages = 0;
        if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%lld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        take(std::max(0LL, static_cast<long long>(limit.rlim_cur) - pages * page));
    }
    // The data limit counts the private writable mappings, which the kernel shows as VmData.
    if (::getrlimit(RLIMIT_DATA, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        long long data = status_kilobytes("VmData");
        take(std::max(0LL, static_cast<long long>(limit.rlim_cur) - std::max(0LL, data) * 1024));
    }
    cgroup_rooms("/sys/fs/cgroup", own_cgroup(""), "memory.max", "memory.current", take);
    cgroup_rooms("/sys/fs/cgroup/memory", own_cgroup("memory"), "memory.limit_in_bytes", "memory.usage_in_bytes",
                 take);
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    long long kilobytes, available = -1, swap = 0;
    while (meminfo >> key >> kilobytes) {
        if (key == "MemAvailable:") available = kilobytes * 1024;
        if (key == "SwapFree:") swap = kilobytes * 1024;
        meminfo.ignore(64, '\n');
    }
    if (available >= 0) take(available + swap);
    return room;
}

bool allocation_limited() {
    struct rlimit limit {};
    for (int resource : {RLIMIT_AS, RLIMIT_DATA})
        if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
    return false;
}

long long stack_room() {
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return -1;
    void *lowest = nullptr;
    std::size_t size = 0;
    int got = ::pthread_attr_getstack(&attributes, &lowest, &size);
    ::pthread_attr_destroy(&attributes);
    if (got != 0) return -1;
    volatile char here = 0;
    auto current = reinterpret_cast<std::uintptr_t>(&here), bottom = reinterpret_cast<std::uintptr_t>(lowest);
    return current > bottom ? static_cast<long long>(current - bottom) : 0;
}

}  // namespace kelvane::core
