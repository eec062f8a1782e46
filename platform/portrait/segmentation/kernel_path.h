// Which set of our own kernels runs the models: the baseline (SSE2, which
// every x86 CPU we ship to has) or AVX2 with FMA, chosen once at load after
// a CPU check. Tests and benches can force the baseline to hold both paths
// to the same reference on one machine.
#ifndef AW_SEGMENTATION_KERNEL_PATH_H
#define AW_SEGMENTATION_KERNEL_PATH_H

namespace awseg {

enum class KernelPath { Sse2, Avx2 };

// True when this CPU and its operating system run AVX2 and FMA code (the
// vector registers' upper halves are saved on a thread switch).
bool cpuHasAvx2Fma();

// The fastest path this CPU runs.
KernelPath bestKernelPath();

// The path new graphs use: the best one, unless the environment variable
// CVNRV_SEGMENTATION_KERNELS says "sse2" (read once, at the first load) or
// forceKernelPath() chose another. A path the CPU cannot run is never
// returned: AVX2 asked for on a CPU without it gives the baseline.
KernelPath defaultKernelPath();
void forceKernelPath(KernelPath path);

// True when a path is usable here.
bool kernelPathAvailable(KernelPath path);

// "sse2" or "avx2", as logs and bench output print it.
const char* kernelPathName(KernelPath path);

// For the engine's fast-path report: the models run on vector kernels of
// AVX2 and FMA on this CPU (the baseline path works everywhere, slower).
inline bool fastKernelsAvailable() { return cpuHasAvx2Fma(); }

} // namespace awseg

#endif // AW_SEGMENTATION_KERNEL_PATH_H
