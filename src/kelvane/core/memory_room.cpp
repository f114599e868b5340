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
    long long cgroup_max = -1, cgroup_current = -1;
    if (std::ifstream max_file("/sys/fs/cgroup/memory.max"); max_file >> cgroup_max) {
        std::ifstream current_file("/sys/fs/cgroup/memory.current");
        if (current_file >> cgroup_current) take(std::max(0LL, cgroup_max - cgroup_current));
    }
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
