// The process's resident memory now and at its peak, in bytes (0 where the
// platform does not say).
#ifndef AW_BENCH_ENGINE_PROCESS_MEMORY_H
#define AW_BENCH_ENGINE_PROCESS_MEMORY_H

#include <cstddef>

namespace awbench {

struct ProcessMemory {
    std::size_t resident;
    std::size_t peak;
};

ProcessMemory processMemory();

} // namespace awbench

#endif // AW_BENCH_ENGINE_PROCESS_MEMORY_H
