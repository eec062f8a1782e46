/*
 * Measures a model load in a forked child, so memory kept from earlier loads does not hide the
 * growth. The child writes its figures to a shared mapping, and the parent waits for it before
 * copying them out.
 */
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "resident_memory.h"

namespace awseg::bench {

const char* const kLoadMemoryMethod = "fresh child process";

long residentBytes() {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return -1;
    const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    // The second field counts resident pages, hence the page size factor.
    return got == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

bool measureLoad(const std::function<bool(long*, long*, std::size_t*)>& load, LoadMemory* out) {
    // The child reports through a shared page.
    void* shared = mmap(nullptr, sizeof(LoadMemory) + sizeof(int), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        return false;
    auto* result = static_cast<LoadMemory*>(shared);
    auto* ok = reinterpret_cast<int*>(result + 1);
    *ok = 0;
    // Text still buffered at the fork would be printed by both processes.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const long before = residentBytes();
        long loaded = before, ran = before;
        const bool good = load(&loaded, &ran, &result->memoryBytes);
        result->loadGrowth = loaded - before;
        // Both growths start from the same baseline: 100, 130, then 150 gives 30 and 50.
        result->runGrowth = ran - before;
        *ok = good ? 1 : 0;
        std::fflush(stdout);
        std::_Exit(0);
    }
    int status = 0;
    if (child > 0)
        waitpid(child, &status, 0);
    // A child that dies early leaves the flag at 0, and *out stays untouched.
    const bool good = child > 0 && *ok == 1;
    if (good)
        *out = *result;
    munmap(shared, sizeof(LoadMemory) + sizeof(int));
    return good;
}

} // namespace awseg::bench
