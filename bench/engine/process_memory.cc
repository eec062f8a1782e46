/*
 * Asks the system for the process's resident memory and its peak: the working set counters on
 * Windows, /proc/self/status elsewhere. Where that source cannot be read, both variants return
 * zeros instead of an error.
 */
#include "process_memory.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h: GetProcessMemoryInfo from kernel32 (K32...), no psapi.dll.
#define PSAPI_VERSION 2
#include <psapi.h>
#else
#include <cstdio>
#include <cstring>
#endif

namespace awbench {

#if defined(_WIN32)

ProcessMemory processMemory() {
    PROCESS_MEMORY_COUNTERS counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return {0, 0};
    return {counters.WorkingSetSize, counters.PeakWorkingSetSize};
}

#else

// VmRSS and VmHWM of /proc/self/status, in kB there.
ProcessMemory processMemory() {
    ProcessMemory m = {0, 0};
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return m;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long kb = 0;
        // Each line is tried against both patterns, and other lines match neither. 2048 kB becomes
        // 2,097,152 bytes.
        if (std::sscanf(line, "VmRSS: %lu kB", &kb) == 1) m.resident = kb * 1024;
        if (std::sscanf(line, "VmHWM: %lu kB", &kb) == 1) m.peak = kb * 1024;
    }
    std::fclose(f);
    return m;
}

#endif

} // namespace awbench
