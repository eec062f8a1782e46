// Which set of our own kernels runs the models: the baseline (SSE2, which
// every x86 CPU we ship to has) or AVX2 with FMA, chosen once at load after
// a CPU check. Tests and benches can force the baseline to hold both paths
// to the same reference on one machine.
#ifndef AW_SEGMENTATION_KERNEL_PATH_H
#define AW_SEGMENTATION_KERNEL_PATH_H

namespace awseg {

enum class KernelPath { Sse2, Avx2, Avx512 };

// True when this CPU and its operating system run AVX2 and FMA code (the
// vector registers' upper halves are saved on a thread switch).
bool cpuHasAvx2Fma();
// The same for AVX-512 F, BW, VL and DQ (the 512-bit registers and the
// mask registers saved too).
bool cpuHasAvx512();

// True when a path is usable in this process: the baseline always, AVX2
// and AVX-512 where the CPU has them, unless the environment variable
// CVNRV_SEGMENTATION_KERNELS (read once) names a narrower path, "sse2" or
// "avx2": then the process acts as on a CPU without the wider ones, so
// whole suites can run on each path.
bool kernelPathAvailable(KernelPath path);

// The fastest usable path.
KernelPath bestKernelPath();

// The path new graphs use: the one forceKernelPath() chose if it is
// usable, else the best one. Tests and benches force a path; nothing else
// should.
KernelPath defaultKernelPath();
void forceKernelPath(KernelPath path);

// "sse2", "avx2" or "avx512", as logs and bench output print it.
const char* kernelPathName(KernelPath path);

// For the engine's fast-path report: the models run on the AVX2/FMA
// kernels here (the baseline path works everywhere, slower).
inline bool fastKernelsAvailable() { return kernelPathAvailable(KernelPath::Avx2); }

} // namespace awseg

#endif // AW_SEGMENTATION_KERNEL_PATH_H
