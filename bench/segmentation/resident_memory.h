// Resident memory of this process, and the growth a model load causes,
// measured where earlier loads cannot blur it: in a forked child on POSIX;
// on Windows, which cannot fork, in this process before any other load.
#ifndef AW_SEGMENTATION_BENCH_RESIDENT_MEMORY_H
#define AW_SEGMENTATION_BENCH_RESIDENT_MEMORY_H

#include <cstddef>
#include <functional>

namespace awseg::bench {

// Bytes resident now, or -1.
long residentBytes();

struct LoadMemory {
    std::size_t memoryBytes = 0;  // as the loaded model reports
    long loadGrowth = 0;          // resident growth after the load
    long runGrowth = 0;           // and after its first run
};

// Runs load(&afterLoad, &afterRun, &memoryBytes), which loads, stores
// residentBytes() right after the load, what the model reports, runs once,
// stores residentBytes() again while the model is still loaded, and says
// whether all went well (printing why not); fills *out.
bool measureLoad(const std::function<bool(long* afterLoad, long* afterRun, std::size_t* memoryBytes)>& load,
                 LoadMemory* out);

// How measureLoad measures, for the report.
extern const char* const kLoadMemoryMethod;

} // namespace awseg::bench

#endif // AW_SEGMENTATION_BENCH_RESIDENT_MEMORY_H
