// Inference time of the served models on one thread, on each kernel path
// this CPU runs, plus the memory a loaded segmenter holds: memoryBytes()
// and the resident-set growth of a load.
//   segmentation_bench [benchmark flags]
//   segmentation_bench --per_operator[=runs]   time of each operator instead
// (CVNRV_KERNEL_PATH=sse2 puts the per-operator times on the baseline
// path.) Both report the models' multiply-adds and the share of each
// path's measured peak (a short loop of its multiply-adds) reached.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kernel_path.h"
#include "operator_profile.h"
#include "resident_memory.h"
#include "segmenter.h"

namespace {

struct Model {
    const char* name;
    const char* file;
};
const Model kModels[] = {
    {"landscape_256x144", "selfie_segmentation_landscape.tflite"},
    {"square_256x256", "selfie_segmentation.tflite"},
};

std::string modelPath(const Model& m) { return std::string(CVNRV_ASSETS_DIR) + "/models/" + m.file; }

// Loads the model and runs it once, reporting what the load held.
void printMemory(const Model& m) {
    awseg::bench::LoadMemory mem;
    const bool ok = awseg::bench::measureLoad(
        [&](long* loaded, long* ran, std::size_t* memoryBytes) {
            std::string error;
            auto s = awseg::Segmenter::load(modelPath(m), &error);
            if (s) {
                *loaded = awseg::bench::residentBytes();
                *memoryBytes = s->memoryBytes();
                for (int i = 0; i < s->width() * s->height() * 3; ++i)
                    s->input()[i] = 0.5f;
            }
            if (!s || !s->run(&error)) {
                std::printf("%s: %s\n", m.name, error.c_str());
                return false;
            }
            *ran = awseg::bench::residentBytes();
            return true;
        },
        &mem);
    if (ok)
        std::printf("%-18s memoryBytes %8zu   RSS growth: load %8ld, after first run %8ld (%s)\n", m.name,
                    mem.memoryBytes, mem.loadGrowth, mem.runGrowth, awseg::bench::kLoadMemoryMethod);
}

// Per path, the measured peak rate of multiply-adds of one core.
double g_peak[8];

void BM_Inference(benchmark::State& state, const Model* m, awseg::KernelPath path) {
    std::string error;
    auto s = awseg::Segmenter::load(modelPath(*m), &error, path);
    if (!s) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<float> picture(std::size_t(s->width()) * std::size_t(s->height()) * 3);
    for (std::size_t i = 0; i < picture.size(); ++i)
        picture[i] = float(i % 255) / 255.0f;
    using Clock = std::chrono::steady_clock;
    double seconds = 0; // of the runs alone, for the share of peak
    for (auto _ : state) {
        // Written again before every run, as the engine does each frame:
        // the activations share the input's memory once it is read, and
        // what they leave there (tiny values, on SSE2 slow to multiply) is
        // no picture.
        state.PauseTiming();
        std::copy(picture.begin(), picture.end(), s->input());
        state.ResumeTiming();
        const Clock::time_point t0 = Clock::now();
        if (!s->run(&error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        benchmark::DoNotOptimize(s->output()[0]);
    }
    state.counters["memory_bytes"] = double(s->memoryBytes());
    // The model's multiply-adds, and the share of the path's measured
    // peak that its runs reached.
    const double macs = awseg::bench::modelMultiplyAdds(modelPath(*m));
    state.counters["MMAC"] = macs / 1e6;
    if (seconds > 0)
        state.counters["peak_share"] = macs * double(state.iterations()) / seconds / g_peak[int(path)];
}

} // namespace

int main(int argc, char** argv) {
    const char* const kPerOperator = "--per_operator";
    if (argc > 1 && std::strncmp(argv[1], kPerOperator, std::strlen(kPerOperator)) == 0) {
        const char* runs = argv[1] + std::strlen(kPerOperator);
        const int iterations = *runs == '=' ? std::atoi(runs + 1) : 500;
        bool ok = iterations > 0;
        for (const Model& m : kModels)
            ok = ok && awseg::bench::printOperatorProfile(m.name, modelPath(m), iterations);
        return ok ? 0 : 1;
    }
    for (const Model& m : kModels)
        printMemory(m);
    // The peak first, on a core not yet warmed by the models' runs: each
    // path's own multiply-add loop.
    for (awseg::KernelPath path : {awseg::KernelPath::kAvx512, awseg::KernelPath::kAvx2, awseg::KernelPath::kSse2}) {
        if (!awcpu::kernelPathAvailable(path))
            continue;
        g_peak[int(path)] = awseg::bench::peakMultiplyAddsPerSecond(path);
        std::printf("%-18s measured peak %.1f G multiply-adds/s on one core\n", awcpu::kernelPathName(path),
                    g_peak[int(path)] / 1e9);
    }
    // BM_Inference/<model>/<path>: the best path first, as the engine runs it.
    for (awseg::KernelPath path : {awseg::KernelPath::kAvx512, awseg::KernelPath::kAvx2, awseg::KernelPath::kSse2}) {
        if (!awcpu::kernelPathAvailable(path))
            continue;
        for (const Model& m : kModels) {
            const std::string name = std::string("BM_Inference/") + m.name + "/" + awcpu::kernelPathName(path);
            benchmark::RegisterBenchmark(name.c_str(), BM_Inference, &m, path)->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
