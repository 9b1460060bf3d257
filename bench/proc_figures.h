// What the benchmarks read of the program they measure, from the process's
// own accounting in /proc, and the percentiles of their delays.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace vexa::bench {

// utime + stime of a process, in clock ticks.
inline long long cpuTicks(pid_t pid)
{
    return vexa::test::processCpuTicks(pid);
}

// Nanoseconds on a CPU, summed over the process's threads (the first field
// of each thread's schedstat); -1 where the kernel keeps no such count.
inline long long cpuNanoseconds(pid_t pid)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir) {
        return -1;
    }
    long long total = 0;
    bool any = false;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream file(tasks + "/" + entry->d_name + "/schedstat");
        long long ns = 0;
        if (file >> ns) {
            total += ns;
            any = true;
        }
    }
    closedir(dir);
    return any ? total : -1;
}

// A field of /proc/<pid>/status in KiB (or a count, as "Threads:"); -1
// when the process has no such field.
inline long statusKib(pid_t pid, const char *key)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t length = std::strlen(key);
    while (std::getline(file, line)) {
        if (line.compare(0, length, key) == 0) {
            return std::stol(line.substr(length));
        }
    }
    return -1;
}

// The value at fraction p of the values (nearest rank), which it sorts in
// place; 0 for none.
inline double percentile(std::vector<double> &values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

} // namespace vexa::bench
