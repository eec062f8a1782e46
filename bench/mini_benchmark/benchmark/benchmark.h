// A small stand-in for Google Benchmark where no build of it exists for the
// target (MinGW: Debian packages none, and its source is not at hand). It
// keeps the subset of the API our benches use and the console output, so a
// bench builds unchanged and its figures read the same on both platforms.
// Timing: wall clock for "Time", the thread's CPU time for "CPU";
// iterations are sized to --benchmark_min_time (seconds, default 0.5).
// Flags: --benchmark_filter=<regex>, --benchmark_repetitions=<n>,
// --benchmark_report_aggregates_only=<true|false>, --benchmark_min_time=<s>.
#ifndef AW_MINI_BENCHMARK_H
#define AW_MINI_BENCHMARK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#if defined(__GNUC__) || defined(__clang__)
#define AW_MINI_BENCHMARK_UNUSED __attribute__((unused))
#else
#define AW_MINI_BENCHMARK_UNUSED
#endif

namespace benchmark {

enum TimeUnit { kNanosecond, kMicrosecond, kMillisecond, kSecond };

class State {
public:
    State(std::int64_t iterations, std::vector<std::int64_t> args)
        : m_Total(iterations), m_Args(std::move(args)) {}

    struct Iterator {
        State* s;
        std::int64_t left;
        bool operator!=(const Iterator&) const {
            if (left > 0 && !s->m_Skipped)
                return true;
            s->finish();
            return false;
        }
        void operator++() { --left; }
        // A type marked unused, so `for (auto _ : state)` draws no warning.
        struct AW_MINI_BENCHMARK_UNUSED Value {};
        Value operator*() const { return {}; }
    };
    Iterator begin() {
        start();
        return Iterator{this, m_Total};
    }
    Iterator end() { return Iterator{this, 0}; }

    std::int64_t range(std::size_t i = 0) const { return i < m_Args.size() ? m_Args[i] : 0; }
    std::int64_t iterations() const { return m_Total; }
    void SkipWithError(const char* message) {
        m_Skipped = true;
        m_Error = message ? message : "";
    }
    void PauseTiming();
    void ResumeTiming();

    std::map<std::string, double> counters;

    // Filled by the run, read by the runner.
    double wallSeconds = 0, cpuSeconds = 0;
    bool skipped() const { return m_Skipped; }
    const std::string& error() const { return m_Error; }

private:
    void start();
    void finish();
    std::int64_t m_Total;
    std::vector<std::int64_t> m_Args;
    bool m_Skipped = false, m_Running = false;
    std::string m_Error;
    double m_WallStart = 0, m_CpuStart = 0;
};

class Benchmark {
public:
    Benchmark(std::string name, std::function<void(State&)> fn) : m_Name(std::move(name)), m_Fn(std::move(fn)) {}
    Benchmark* Unit(TimeUnit unit) {
        m_Unit = unit;
        return this;
    }
    Benchmark* Arg(std::int64_t a) {
        m_Args.push_back({a});
        return this;
    }
    Benchmark* Args(const std::vector<std::int64_t>& a) {
        m_Args.push_back(a);
        return this;
    }
    Benchmark* DenseRange(std::int64_t first, std::int64_t last, std::int64_t step = 1) {
        for (std::int64_t a = first; a <= last; a += step)
            m_Args.push_back({a});
        return this;
    }
    Benchmark* ArgsProduct(const std::vector<std::vector<std::int64_t>>& lists);

    // Runner side.
    const std::string& name() const { return m_Name; }
    TimeUnit unit() const { return m_Unit; }
    const std::vector<std::vector<std::int64_t>>& argSets() const { return m_Args; }
    void run(State& s) const { m_Fn(s); }

private:
    std::string m_Name;
    std::function<void(State&)> m_Fn;
    TimeUnit m_Unit = kNanosecond;
    std::vector<std::vector<std::int64_t>> m_Args;
};

Benchmark* RegisterBenchmark(const std::string& name, std::function<void(State&)> fn);

template <class F, class... A>
Benchmark* RegisterBenchmark(const std::string& name, F f, A... args) {
    return RegisterBenchmark(name, std::function<void(State&)>([=](State& s) { f(s, args...); }));
}

template <class T>
inline void DoNotOptimize(T const& value) {
#if defined(__GNUC__) || defined(__clang__)
    asm volatile("" : : "r,m"(value) : "memory");
#else
    static volatile const void* sink;
    sink = &value;
#endif
}

void Initialize(int* argc, char** argv);
bool ReportUnrecognizedArguments(int argc, char** argv);
std::size_t RunSpecifiedBenchmarks();
void Shutdown();

} // namespace benchmark

#define AW_MINI_BENCHMARK_CAT2(a, b) a##b
#define AW_MINI_BENCHMARK_CAT(a, b) AW_MINI_BENCHMARK_CAT2(a, b)
#define BENCHMARK(fn)                                                                       \
    static ::benchmark::Benchmark* AW_MINI_BENCHMARK_CAT(aw_bench_, __LINE__) [[maybe_unused]] = \
        ::benchmark::RegisterBenchmark(#fn, fn)
#define BENCHMARK_CAPTURE(fn, label, ...)                                                   \
    static ::benchmark::Benchmark* AW_MINI_BENCHMARK_CAT(aw_bench_, __LINE__) [[maybe_unused]] = \
        ::benchmark::RegisterBenchmark(#fn "/" #label, fn, __VA_ARGS__)

#endif // AW_MINI_BENCHMARK_H
