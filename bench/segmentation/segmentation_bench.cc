// Inference time of the served models on one thread, plus the memory a
// loaded segmenter holds: memoryBytes() and the resident-set growth of a
// load measured in a forked child, so earlier loads do not blur it.
//   segmentation_bench [benchmark flags]
//   segmentation_bench --per_operator[=runs]   time of each operator instead
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "operator_profile.h"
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

long residentBytes() {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return -1;
    const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return got == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

void printMemory(const Model& m) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const long before = residentBytes();
        std::string error;
        auto s = awseg::Segmenter::load(modelPath(m), &error);
        if (!s) {
            std::printf("%s: %s\n", m.name, error.c_str());
            std::_Exit(1);
        }
        const long loaded = residentBytes();
        for (int i = 0; i < s->width() * s->height() * 3; ++i)
            s->input()[i] = 0.5f;
        s->run(&error);
        const long ran = residentBytes();
        std::printf("%-18s memoryBytes %8zu   RSS growth: load %8ld, after first run %8ld\n",
                    m.name, s->memoryBytes(), loaded - before, ran - before);
        std::fflush(stdout);
        std::_Exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
}

void BM_Inference(benchmark::State& state, const Model* m) {
    std::string error;
    auto s = awseg::Segmenter::load(modelPath(*m), &error);
    if (!s) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (int i = 0; i < s->width() * s->height() * 3; ++i)
        s->input()[i] = float(i % 255) / 255.0f;
    for (auto _ : state) {
        if (!s->run(&error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(s->output()[0]);
    }
    state.counters["memory_bytes"] = double(s->memoryBytes());
}

BENCHMARK_CAPTURE(BM_Inference, landscape_256x144, &kModels[0])->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Inference, square_256x256, &kModels[1])->Unit(benchmark::kMillisecond);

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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
