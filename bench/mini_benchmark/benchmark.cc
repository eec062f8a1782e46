/*
 * Keeps a process-wide list of benchmarks, times each one and prints a table of its results.
 * Registration fills the list first, then Initialize takes its own flags out of argv into g_flags,
 * and RunSpecifiedBenchmarks reads both. Each selected name and argument set goes through
 * runBenchmark, which probes for an iteration count and then makes the measured repetitions
 * through runOnce. The loop over a State drives the clocks: begin() starts them, and the
 * comparison that ends the loop stops them.
 */
#include "benchmark/benchmark.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace benchmark {

namespace {

double wallNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU seconds used by the calling thread alone, so work a benchmark hands to other threads shows
// in wall time but not here.
double threadCpuNow() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user))
        return 0;
    const auto ticks = [](const FILETIME& t) { return (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    // FILETIME counts units of 100 ns, hence 1e-7; kernel and user time are summed.
    return double(ticks(kernel) + ticks(user)) * 1e-7;
#else
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
#endif
}

std::vector<std::unique_ptr<Benchmark>>& registry() {
    // Built on first call, since BENCHMARK registers from static initialisers, whose order across
    // source files is not fixed. Holding pointers keeps each Benchmark at its address while the
    // vector grows, so the pointers handed out stay valid.
    static std::vector<std::unique_ptr<Benchmark>> r;
    return r;
}

struct Flags {
    std::string filter = ".";
    int repetitions = 1;
    bool aggregatesOnly = false;
    double minTime = 0.5;
} g_flags;

// "--name=value": the value, or null when arg is not that flag.
const char* flagValue(const char* arg, const char* name) {
    const std::size_t n = std::strlen(name);
    // arg[n] is read only once the whole prefix matched, so it is at worst the terminating null.
    // Requiring '=' there rejects longer flags that share the prefix.
    return std::strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
}

bool parseFlag(const char* arg) {
    if (const char* v = flagValue(arg, "--benchmark_filter"))
        g_flags.filter = v;
    else if (const char* v = flagValue(arg, "--benchmark_repetitions"))
        g_flags.repetitions = std::max(1, std::atoi(v));
    else if (const char* v = flagValue(arg, "--benchmark_report_aggregates_only"))
        g_flags.aggregatesOnly = std::strcmp(v, "true") == 0 || std::strcmp(v, "1") == 0;
    else if (const char* v = flagValue(arg, "--benchmark_min_time"))
        g_flags.minTime = std::max(0.0, std::atof(v));
    else
        return false;
    return true;
}

const char* unitName(TimeUnit u) {
    switch (u) {
    case kNanosecond: return "ns";
    case kMicrosecond: return "us";
    case kMillisecond: return "ms";
    default: return "s";
    }
}

double unitScale(TimeUnit u) {
    switch (u) {
    case kNanosecond: return 1e9;
    case kMicrosecond: return 1e6;
    case kMillisecond: return 1e3;
    default: return 1;
    }
}

// 2293364 as "2.29336M", the way Google Benchmark prints counters.
std::string counterText(double v) {
    const char* suffix[] = {"", "k", "M", "G", "T"};
    int i = 0;
    // 2293364 is divided twice, giving 2.29336 and suffix index 2, "M". The bound on i keeps
    // values beyond the last suffix in "T".
    while (std::fabs(v) >= 1000 && i < 4) {
        v /= 1000;
        ++i;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g%s", v, suffix[i]);
    return buf;
}

struct Result {
    std::string name;
    double wall = 0, cpu = 0; // per iteration, seconds
    std::int64_t iterations = 0;
    std::map<std::string, double> counters;
};

// percentOf works only as a switch: when it is not null, wall and cpu already hold percentages and
// are printed without the unit's scale.
void printRow(const Result& r, TimeUnit unit, const char* percentOf = nullptr) {
    const double s = unitScale(unit);
    std::string counters;
    for (const auto& c : r.counters)
        counters += " " + c.first + "=" + counterText(c.second);
    if (percentOf)
        std::printf("%-44s %10.2f %%     %10.2f %%   %10lld%s\n", r.name.c_str(), r.wall, r.cpu,
                    (long long)r.iterations, counters.c_str());
    else
        std::printf("%-44s %10.3g %-2s %12.3g %-2s %12lld%s\n", r.name.c_str(), r.wall * s, unitName(unit),
                    r.cpu * s, unitName(unit), (long long)r.iterations, counters.c_str());
}

// Runs `b` once with `iterations`; false when it skipped itself.
bool runOnce(const Benchmark& b, const std::vector<std::int64_t>& args, std::int64_t iterations, Result* r) {
    // A fresh State for each run, so times, counters and the skip mark never carry over from the
    // probe or an earlier repetition.
    State state(iterations, args);
    b.run(state);
    if (state.skipped()) {
        std::printf("%-44s ERROR OCCURRED: '%s'\n", r->name.c_str(), state.error().c_str());
        return false;
    }
    r->wall = state.wallSeconds / double(iterations);
    r->cpu = state.cpuSeconds / double(iterations);
    r->iterations = iterations;
    r->counters = state.counters;
    return true;
}

void runBenchmark(const Benchmark& b, const std::string& name, const std::vector<std::int64_t>& args) {
    Result probe;
    probe.name = name;
    // Size the iterations from one probe run, as Google Benchmark does by
    // growing until the run is long enough.
    std::int64_t n = 1;
    // With the default 0.5 s the probe must last 0.05 s: at 1 us per iteration, n grows tenfold
    // from 1 and stops at 100000 (0.1 s). The measured runs then get about 0.5 / 1e-6 * 1.2 =
    // 600000 iterations.
    while (true) {
        if (!runOnce(b, args, n, &probe))
            return;
        if (probe.wall * double(n) >= g_flags.minTime / 10 || n >= 1000000000)
            break;
        n *= 10;
    }
    // The 1e-9 floor avoids dividing by zero when the probe measured no time; the outer max keeps
    // one iteration when the minimum time is 0.
    const std::int64_t iterations =
        std::max<std::int64_t>(1, std::int64_t(g_flags.minTime / std::max(probe.wall, 1e-9) * 1.2));
    std::vector<Result> runs;
    for (int rep = 0; rep < g_flags.repetitions; ++rep) {
        Result r;
        r.name = name;
        if (!runOnce(b, args, iterations, &r))
            return;
        runs.push_back(r);
        // A single repetition gets no aggregate rows, so its own row is printed even when only
        // aggregates were asked for.
        if (!g_flags.aggregatesOnly || g_flags.repetitions == 1)
            printRow(r, b.unit());
    }
    // The standard deviation below divides by the count less one, so it needs two runs.
    if (runs.size() < 2)
        return;
    const auto stat = [&](double Result::*field, const char* what) {
        std::vector<double> v;
        for (const Result& r : runs)
            v.push_back(r.*field);
        std::sort(v.begin(), v.end());
        double mean = 0;
        for (double x : v)
            mean += x;
        mean /= double(v.size());
        double var = 0;
        for (double x : v)
            var += (x - mean) * (x - mean);
        const double sd = std::sqrt(var / double(v.size() - 1));
        const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        if (std::strcmp(what, "mean") == 0)
            return mean;
        if (std::strcmp(what, "median") == 0)
            return median;
        if (std::strcmp(what, "stddev") == 0)
            return sd;
        // The spread as a percentage of the mean, or 0 where the mean is not positive.
        return mean > 0 ? 100 * sd / mean : 0.0;
    };
    for (const char* what : {"mean", "median", "stddev", "cv"}) {
        Result a;
        a.name = name + "_" + what;
        a.wall = stat(&Result::wall, what);
        a.cpu = stat(&Result::cpu, what);
        // In aggregate rows the iterations column holds the number of repetitions.
        a.iterations = std::int64_t(runs.size());
        for (const auto& c : runs.front().counters)
            a.counters[c.first] = std::strcmp(what, "mean") == 0 || std::strcmp(what, "median") == 0 ? c.second : 0;
        printRow(a, b.unit(), std::strcmp(what, "cv") == 0 ? "%" : nullptr);
    }
}

} // namespace

void State::start() {
    m_Running = true;
    m_WallStart = wallNow();
    m_CpuStart = threadCpuNow();
}

void State::finish() {
    // A loop that ends while timing is paused has already added its time; adding again would count
    // the paused stretch.
    if (m_Running)
        PauseTiming();
}

void State::PauseTiming() {
    // Adds to the totals, so the stretches between pauses sum up.
    wallSeconds += wallNow() - m_WallStart;
    cpuSeconds += threadCpuNow() - m_CpuStart;
    m_Running = false;
}

void State::ResumeTiming() { start(); }

Benchmark* Benchmark::ArgsProduct(const std::vector<std::vector<std::int64_t>>& lists) {
    // Starts from one empty set, which each list extends: {1,2} and {8,9} give 1/8, 1/9, 2/8, 2/9,
    // the last list varying fastest. An empty list leaves no sets at all.
    std::vector<std::vector<std::int64_t>> sets{{}};
    for (const auto& list : lists) {
        std::vector<std::vector<std::int64_t>> next;
        for (const auto& s : sets)
            for (std::int64_t a : list) {
                next.push_back(s);
                next.back().push_back(a);
            }
        sets = std::move(next);
    }
    m_Args.insert(m_Args.end(), sets.begin(), sets.end());
    return this;
}

Benchmark* RegisterBenchmark(const std::string& name, std::function<void(State&)> fn) {
    registry().push_back(std::make_unique<Benchmark>(name, std::move(fn)));
    // The registry keeps ownership; the pointer is for chaining calls such as Unit and Arg.
    return registry().back().get();
}

void Initialize(int* argc, char** argv) {
    // Unknown arguments move down behind argv[0] in their order, so afterwards only those count in
    // argc.
    int kept = 1;
    for (int i = 1; i < *argc; ++i)
        if (!parseFlag(argv[i]))
            argv[kept++] = argv[i];
    *argc = kept;
}

// Expects argc and argv as Initialize left them, since whatever remains after argv[0] is reported.
bool ReportUnrecognizedArguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        std::fprintf(stderr, "%s: error: unrecognized command-line flag: %s\n", argv[0], argv[i]);
    return argc > 1;
}

std::size_t RunSpecifiedBenchmarks() {
    const std::regex filter(g_flags.filter);
    const std::string line(96, '-');
    std::printf("%s\n%-44s %13s %15s %12s UserCounters...\n%s\n", line.c_str(), "Benchmark", "Time", "CPU",
                "Iterations", line.c_str());
    std::size_t ran = 0;
    for (const auto& b : registry()) {
        std::vector<std::vector<std::int64_t>> sets = b->argSets();
        if (sets.empty())
            sets.push_back({});
        for (const auto& args : sets) {
            std::string name = b->name();
            for (std::int64_t a : args)
                name += "/" + std::to_string(a);
            // A search, not a full match: the filter may hit any part of the name, arguments
            // included, as "/64" does in "fn/64".
            if (!std::regex_search(name, filter))
                continue;
            runBenchmark(*b, name, args);
            std::fflush(stdout);
            // Counts each benchmark that passed the filter, even one that skipped itself.
            ++ran;
        }
    }
    return ran;
}

void Shutdown() {}

} // namespace benchmark
