/*
 * Times a model's prepared steps one by one and prints where the time goes. The file is read,
 * parsed and built into a graph, which is warmed up with whole runs and then stepped through in
 * order, with a clock around each step. Every step keeps one sample per iteration, and its median
 * feeds both the sorted rows and the totals by type. The parsed model stays alive to the end,
 * since the report looks up operator types and tensor shapes in it.
 */
#include "operator_profile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "graph.h"
#include "model.h"

namespace awseg::bench {

namespace {

std::string shapeText(const std::vector<std::int32_t>& shape) {
    std::string s;
    for (std::size_t i = 0; i < shape.size(); ++i)
        s += (i ? "x" : "") + std::to_string(shape[i]);
    return s;
}

// "1x72x128x16 * 16x1x1x16 -> 1x72x128x16": activations and filter.
std::string operandsText(const ModelDesc& m, const OperatorDesc& op) {
    // Only the first two inputs are shown, so a third, such as a bias, is left out. A negative
    // index marks an omitted optional input and has no tensor to look up.
    std::string s;
    for (std::size_t i = 0; i < op.inputs.size() && i < 2; ++i)
        if (op.inputs[i] >= 0)
            s += (i ? " * " : "") + shapeText(m.tensors[op.inputs[i]].shape);
    if (!op.outputs.empty())
        s += " -> " + shapeText(m.tensors[op.outputs[0]].shape);
    return s;
}

// Returns no bytes when the file cannot be opened, which leaves the verdict to parseModel.
std::vector<std::uint8_t> readFile(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return bytes;
    std::uint8_t chunk[1 << 16];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(f);
    return bytes;
}

// Takes a copy, because nth_element reorders it. An even count gives the upper middle value: 1, 2,
// 3, 4 gives 3. There must be at least one sample, so iterations has to be 1 or more.
double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

} // namespace

bool printOperatorProfile(const std::string& name, const std::string& path, int iterations) {
    const std::vector<std::uint8_t> bytes = readFile(path);
    std::string error;
    std::unique_ptr<ModelDesc> model = parseModel(bytes.data(), bytes.size(), &error);
    std::unique_ptr<Graph> graph = model ? Graph::build(*model, &error) : nullptr;
    if (!graph) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    const std::vector<std::int32_t>& in = graph->inputShape(0);
    std::size_t inputs = 1;
    for (std::int32_t d : in)
        inputs *= std::size_t(d);
    std::vector<float> picture(inputs);
    // A repeating ramp from 0 to 254/255, the same on every run.
    for (std::size_t i = 0; i < inputs; ++i)
        picture[i] = float(i % 255) / 255.0f;

    using Clock = std::chrono::steady_clock;
    const std::size_t steps = graph->stepCount();
    std::vector<std::vector<double>> micros(steps, std::vector<double>(std::size_t(iterations)));
    // The input again before every run (untimed), as the engine writes it
    // each frame: later steps reuse its memory.
    const auto refill = [&] { std::copy(picture.begin(), picture.end(), graph->input(0)); };
    // Untimed runs absorb first-use costs such as cold caches, and a failing model ends here
    // before any timing.
    for (int warm = 0; warm < 10; ++warm) {
        refill();
        if (!graph->run(&error)) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
            return false;
        }
    }
    for (int it = 0; it < iterations; ++it) {
        refill();
        // Order matters, as later steps read what earlier ones wrote.
        for (std::size_t s = 0; s < steps; ++s) {
            const Clock::time_point t0 = Clock::now();
            graph->runStep(s, &error);
            micros[s][std::size_t(it)] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        }
    }

    struct Row {
        std::size_t step;
        double us;
    };
    std::vector<Row> rows;
    double total = 0;
    std::map<std::string, std::pair<double, int>> byType; // time, count
    for (std::size_t s = 0; s < steps; ++s) {
        const double us = median(micros[s]);
        rows.push_back({s, us});
        total += us;
        const OperatorDesc& op = model->operators[graph->stepOperator(s)];
        // Custom operators share one builtin code, so their own name keeps them apart in the
        // totals.
        const std::string type = op.builtinCode == builtin::kCustom ? op.customCode : builtinName(op.builtinCode);
        byType[type].first += us;
        byType[type].second += 1;
    }
    // Sorting loses graph order, so each row carries its step number for the lookups below.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.us > b.us; });
    std::printf("%s: %zu operators, sum of medians %.3f ms over %d runs (%s kernels)\n", name.c_str(), steps,
                total / 1000, iterations, kernelPathName(graph->kernelPath()));
    for (const Row& r : rows) {
        const OperatorDesc& op = model->operators[graph->stepOperator(r.step)];
        // Shares are of the summed medians, not of a timed whole run: 50 us out of 200 us prints
        // 25.0%.
        std::printf("  %8.1f us %5.1f%%  %-36s %s\n", r.us, 100 * r.us / total, graph->stepLabel(r.step).c_str(),
                    operandsText(*model, op).c_str());
    }
    std::printf("  by type:\n");
    for (const auto& t : byType)
        std::printf("  %8.1f us %5.1f%%  %-30s x%d\n", t.second.first, 100 * t.second.first / total,
                    t.first.c_str(), t.second.second);
    return true;
}

} // namespace awseg::bench
