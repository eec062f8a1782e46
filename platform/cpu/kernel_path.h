// Which of our kernel bodies a process runs. Every kernel family (the
// engine's pixel rows and effect rows, the segmentation runtime's model
// kernels) compiles one body per instruction set and keeps one table per
// body; the family takes the table of the best path this CPU and its
// operating system run, once, at its first use.
//
// The environment variable CVNRV_KERNEL_PATH ("portable", "sse2", "avx2"
// or "avx512", read once) caps the path: the process then acts as on a CPU
// without the faster sets, so one machine can hold every path to the same
// pictures and tests.
//
// Adding a path is one value here, one bit of the probe in kernel_path.cc,
// and one more compiled body per family that has one; a family without a
// body of its own for a path runs its best body below it.
#ifndef AW_CPU_KERNEL_PATH_H
#define AW_CPU_KERNEL_PATH_H

#include <cstdint>

namespace awcpu {

// Each path needs what the ones before it need: in this order, a CPU that
// runs one runs all before it.
enum class KernelPath : std::uint8_t {
    kPortable,  // plain C++, for any CPU
    kSse2,      // the baseline of every x86 CPU we ship to
    kAvx2,      // AVX2 and FMA, with the YMM state saved by the OS
    kAvx512,    // AVX-512 F, BW, VL and DQ, with the ZMM state saved by the OS
};

constexpr KernelPath kKernelPaths[] = {KernelPath::kPortable, KernelPath::kSse2, KernelPath::kAvx2,
                                       KernelPath::kAvx512};

// True when this CPU and its operating system run the code of path.
bool cpuRuns(KernelPath path);

// The best path this CPU runs, whatever the environment asks.
KernelPath bestKernelPath();

// The path this process runs: the best one, capped by CVNRV_KERNEL_PATH.
KernelPath kernelPath();

// True when path is at or below the process's path: one a family may be
// asked to run (tests and benchmarks walk these).
bool kernelPathAvailable(KernelPath path);

// "portable", "sse2", "avx2" or "avx512", as the variable, logs and bench
// output spell it.
const char* kernelPathName(KernelPath path);

// The path a name spells; false, path untouched, for any other text.
bool kernelPathNamed(const char* name, KernelPath* path);

} // namespace awcpu

#endif // AW_CPU_KERNEL_PATH_H
