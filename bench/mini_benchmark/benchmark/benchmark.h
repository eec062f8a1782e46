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
        : total_(iterations), args_(std::move(args)) {}

    struct Iterator {
        State* s;
        std::int64_t left;
        bool operator!=(const Iterator&) const {
            if (left > 0 && !s->skipped_)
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
        return Iterator{this, total_};
    }
    Iterator end() { return Iterator{this, 0}; }

    std::int64_t range(std::size_t i = 0) const { return i < args_.size() ? args_[i] : 0; }
    std::int64_t iterations() const { return total_; }
    void SkipWithError(const char* message) {
        skipped_ = true;
        error_ = message ? message : "";
    }
    void PauseTiming();
    void ResumeTiming();

    std::map<std::string, double> counters;

    // Filled by the run, read by the runner.
    double wallSeconds = 0, cpuSeconds = 0;
    bool skipped() const { return skipped_; }
    const std::string& error() const { return error_; }

private:
    void start();
    void finish();
    std::int64_t total_;
    std::vector<std::int64_t> args_;
    bool skipped_ = false, running_ = false;
    std::string error_;
    double wallStart_ = 0, cpuStart_ = 0;
};

class Benchmark {
public:
    Benchmark(std::string name, std::function<void(State&)> fn) : name_(std::move(name)), fn_(std::move(fn)) {}
    Benchmark* Unit(TimeUnit unit) {
        unit_ = unit;
        return this;
    }
    Benchmark* Arg(std::int64_t a) {
        args_.push_back({a});
        return this;
    }
    Benchmark* Args(const std::vector<std::int64_t>& a) {
        args_.push_back(a);
        return this;
    }
    Benchmark* DenseRange(std::int64_t first, std::int64_t last, std::int64_t step = 1) {
        for (std::int64_t a = first; a <= last; a += step)
            args_.push_back({a});
        return this;
    }
    Benchmark* ArgsProduct(const std::vector<std::vector<std::int64_t>>& lists);

    // Runner side.
    const std::string& name() const { return name_; }
    TimeUnit unit() const { return unit_; }
    const std::vector<std::vector<std::int64_t>>& argSets() const { return args_; }
    void run(State& s) const { fn_(s); }

private:
    std::string name_;
    std::function<void(State&)> fn_;
    TimeUnit unit_ = kNanosecond;
    std::vector<std::vector<std::int64_t>> args_;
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
