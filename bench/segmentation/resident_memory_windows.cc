/*
 * Reads this process's working set from Windows and measures a load by difference: a baseline is
 * taken first, and the two readings the callback stores are both compared with it.
 */
#include <windows.h>
// After windows.h: GetProcessMemoryInfo from kernel32 (K32...), no psapi.dll.
#define PSAPI_VERSION 2
#include <psapi.h>

#include "resident_memory.h"

namespace awseg::bench {

const char* const kLoadMemoryMethod = "this process, working set";

long residentBytes() {
    PROCESS_MEMORY_COUNTERS c;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c))
        return -1;
    return long(c.WorkingSetSize);
}

bool measureLoad(const std::function<bool(long*, long*, std::size_t*)>& load, LoadMemory* out) {
    const long before = residentBytes();
    // Preset to the baseline, so a reading the callback leaves alone counts as no growth.
    long loaded = before, ran = before;
    if (!load(&loaded, &ran, &out->memoryBytes))
        return false;
    out->loadGrowth = loaded - before;
    out->runGrowth = ran - before;
    return true;
}

} // namespace awseg::bench
