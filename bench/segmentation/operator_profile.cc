/*
 * Sets the measured time of each graph step against the multiply-adds it performs and the peak
 * rate of its kernel path. A model file is read and parsed, then built into a graph twice, once
 * with the default options and once with convolution fusing off, and each build is timed step by
 * step. Steps are tied back to model operators by the index of their first operator, which is how
 * multiply-adds counted from tensor shapes reach the right step. The peak is measured only after
 * both timings, because the graph decides which kernel path it runs on.
 */
#include "operator_profile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "graph.h"
#include "model.h"
#include "simd_kernels.h"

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
    // Only the first two inputs are shown, so a bias given as a third input does not appear. A
    // negative index means the operand is absent and is skipped.
    std::string s;
    for (std::size_t i = 0; i < op.inputs.size() && i < 2; ++i)
        if (op.inputs[i] >= 0)
            s += (i ? " * " : "") + shapeText(m.tensors[op.inputs[i]].shape);
    if (!op.outputs.empty())
        s += " -> " + shapeText(m.tensors[op.outputs[0]].shape);
    return s;
}

// An empty result stands both for an empty file and for one that could not be opened.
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

// Takes its argument by value because nth_element reorders it. With an even count it returns the
// upper of the two middle values: for 1, 2, 3, 4 it picks index 2, which is 3. The vector must not
// be empty.
double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Multiplies in double so that large shapes cannot overflow 32 bits. An empty shape counts as one
// element.
double elements(const std::vector<std::int32_t>& shape) {
    double n = 1;
    for (std::int32_t d : shape)
        n *= double(d);
    return n;
}

// Multiply-adds of one model operator: each output of a convolution takes
// its window of every input channel (of its own channel, depthwise); each
// input of a transposed convolution goes into its window of every output
// channel.
double multiplyAdds(const ModelDesc& m, const OperatorDesc& op) {
    // Operators without both an input and a filter tensor count as zero, as does anything whose
    // second input is not four-dimensional.
    if (op.inputs.size() < 2 || op.outputs.empty() || op.inputs[0] < 0 || op.inputs[1] < 0 || op.outputs[0] < 0)
        return 0;
    const std::vector<std::int32_t>& f = m.tensors[op.inputs[1]].shape;
    if (f.size() != 4)
        return 0;
    // The filter's dimensions are output channels, height, width, input channels, so the window is
    // the middle two. A 1x72x128x16 output with a 16x1x1x16 filter gives 147456 * 1 * 16 = 2359296
    // multiply-adds.
    const double window = double(f[1]) * double(f[2]);
    if (op.builtinCode == builtin::kConv2d)
        return elements(m.tensors[op.outputs[0]].shape) * window * double(f[3]);
    if (op.builtinCode == builtin::kDepthwiseConv2d)
        return elements(m.tensors[op.outputs[0]].shape) * window;
    // Here the count starts from the input's elements, so the remaining factor is the filter's
    // output channels, f[0], rather than f[3].
    if (op.builtinCode == builtin::kCustom && op.customCode == "Convolution2DTransposeBias")
        return elements(m.tensors[op.inputs[0]].shape) * window * double(f[0]);
    return 0;
}

// The kind of step a model operator makes, for the totals by type.
std::string operatorType(const ModelDesc& m, const OperatorDesc& op) {
    if (op.builtinCode == builtin::kCustom)
        return op.customCode;
    if (op.builtinCode == builtin::kConv2d && op.inputs.size() > 1 && op.inputs[1] >= 0) {
        const std::vector<std::int32_t>& f = m.tensors[op.inputs[1]].shape;
        return f.size() == 4 && f[1] * f[2] == 1 ? "CONV_2D 1x1" : "CONV_2D windowed (the colour input layer)";
    }
    return builtinName(op.builtinCode);
}

// The caller owns the bytes and declares them before the model, so they stay alive until the model
// is gone. Returns null, with the reason on stderr, when parsing fails.
std::unique_ptr<ModelDesc> readModel(const std::string& path, std::vector<std::uint8_t>* bytes) {
    *bytes = readFile(path);
    std::string error;
    std::unique_ptr<ModelDesc> model = parseModel(bytes->data(), bytes->size(), &error);
    if (!model)
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
    return model;
}

// Three parallel vectors indexed by step, in graph order.
struct StepTimes {
    std::vector<double> micros;       // median per step
    std::vector<std::size_t> first;   // first model operator per step
    std::vector<std::string> labels;
};

// Each step's median time over `iterations` runs of the graph, step by
// step. A step computes the model operators from its own first one up to
// the next step's first one.
bool timeSteps(const ModelDesc& model, const Graph::Options& options, int iterations, const std::string& path,
               StepTimes* times, KernelPath* ran) {
    std::string error;
    std::unique_ptr<Graph> graph = Graph::build(model, options, &error);
    if (!graph) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    *ran = graph->kernelPath();
    const std::vector<std::int32_t>& in = graph->inputShape(0);
    std::size_t inputs = 1;
    for (std::int32_t d : in)
        inputs *= std::size_t(d);
    std::vector<float> picture(inputs);
    // A repeating ramp from 0 to 254/255, so the input stays within 0 to 1 and is the same for
    // every build.
    for (std::size_t i = 0; i < inputs; ++i)
        picture[i] = float(i % 255) / 255.0f;

    using Clock = std::chrono::steady_clock;
    const std::size_t steps = graph->stepCount();
    // Allocated in full beforehand, so storing a time never allocates between two timed steps.
    std::vector<std::vector<double>> micros(steps, std::vector<double>(std::size_t(iterations)));
    // The input again before every run (untimed), as the engine writes it
    // each frame: later steps reuse its memory.
    const auto refill = [&] { std::copy(picture.begin(), picture.end(), graph->input(0)); };
    // Ten whole runs that are not recorded let caches and memory settle, and stop here if the
    // graph cannot run.
    for (int warm = 0; warm < 10; ++warm) {
        refill();
        if (!graph->run(&error)) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
            return false;
        }
    }
    for (int it = 0; it < iterations; ++it) {
        refill();
        // All steps run in order within one iteration, so each finds its inputs freshly computed
        // by the steps before it, as in a normal run.
        for (std::size_t s = 0; s < steps; ++s) {
            const Clock::time_point t0 = Clock::now();
            graph->runStep(s, &error);
            micros[s][std::size_t(it)] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        }
    }
    *times = {};
    for (std::size_t s = 0; s < steps; ++s) {
        times->micros.push_back(median(micros[s]));
        times->first.push_back(graph->stepOperator(s));
        times->labels.push_back(graph->stepLabel(s));
    }
    return true;
}

// Share of the peak reached by `macs` multiply-adds in `us` microseconds.
double shareOfPeak(double macs, double us, double peak) { return us > 0 ? macs / (us * 1e-6) / peak : 0; }

} // namespace

double peakMultiplyAddsPerSecond(KernelPath path) {
    const KernelTable& k = kernelTable(path);
    alignas(64) float sink[kMaxPanel];
    using Clock = std::chrono::steady_clock;
    double best = 0;
    for (int run = 0; run < 12; ++run) {
        const Clock::time_point t0 = Clock::now();
        const double macs = k.multiplyAddLoop(400000, sink);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        // Interference from other work can only slow a run down, so the fastest one comes closest
        // to the true peak.
        best = std::max(best, macs / s);
    }
    // Written as a negated comparison so that NaN is reported too. Reading the sink also uses the
    // loop's result.
    if (!(sink[0] > 0)) // every chain settles near 1/4
        std::fprintf(stderr, "peak probe: unexpected value %g\n", double(sink[0]));
    return best;
}

double modelMultiplyAdds(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    std::unique_ptr<ModelDesc> model = readModel(path, &bytes);
    double macs = 0;
    if (model)
        for (const OperatorDesc& op : model->operators)
            macs += multiplyAdds(*model, op);
    return macs;
}

bool printOperatorProfile(const std::string& name, const std::string& path, int iterations) {
    std::vector<std::uint8_t> bytes;
    std::unique_ptr<ModelDesc> model = readModel(path, &bytes);
    if (!model)
        return false;
    std::vector<double> opMacs;
    double modelMacs = 0;
    for (const OperatorDesc& op : model->operators) {
        opMacs.push_back(multiplyAdds(*model, op));
        modelMacs += opMacs.back();
    }
    // What a step computes: its model operators' multiply-adds, and its
    // type (that of its convolution, if it has one).
    const auto stepOf = [&](const StepTimes& t, std::size_t s, double* macs, std::string* type) {
        // The last step has no successor and runs to the end of the operator list. With first
        // operators 0, 2, 3, step 0 covers operators 0 and 1.
        const std::size_t end = s + 1 < t.first.size() ? t.first[s + 1] : model->operators.size();
        *macs = 0;
        *type = operatorType(*model, model->operators[t.first[s]]);
        // The type starts as that of the step's first operator and is replaced by any operator
        // that has multiply-adds, so the last such one names the step.
        for (std::size_t o = t.first[s]; o < end; ++o) {
            *macs += opMacs[o];
            if (opMacs[o] > 0)
                *type = operatorType(*model, model->operators[o]);
        }
    };

    Graph::Options options;
    StepTimes fused, apart;
    KernelPath ran = options.kernels;
    if (!timeSteps(*model, options, iterations, path, &fused, &ran))
        return false;
    // Everything else in the options stays the same, so the two sets of times differ only in how
    // convolutions are grouped.
    options.fuseConvolutions = false;
    if (!timeSteps(*model, options, iterations, path, &apart, &ran))
        return false;
    // Uses the path the graph reported, not the one requested, so the shares compare like with
    // like.
    const double peak = peakMultiplyAddsPerSecond(ran);

    double total = 0;
    for (double us : fused.micros)
        total += us;
    std::printf("%s: %zu steps, sum of medians %.3f ms over %d runs (%s kernels)\n", name.c_str(),
                fused.micros.size(), total / 1000, iterations, kernelPathName(ran));
    // At 100 M multiply-adds and a peak of 50 G/s the best possible time is 2 ms; a measured total
    // of 4 ms would then be 50% of peak.
    std::printf("  %.2f M multiply-adds; measured peak %.1f G/s, so %.3f ms at best: %.1f%% of peak\n",
                modelMacs / 1e6, peak / 1e9, modelMacs / peak * 1e3, 100 * shareOfPeak(modelMacs, total, peak));
    std::vector<std::size_t> order(fused.micros.size());
    for (std::size_t s = 0; s < order.size(); ++s)
        order[s] = s;
    // Sorts indices rather than the times themselves, so times, labels and first operators still
    // line up.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return fused.micros[a] > fused.micros[b]; });
    std::printf("        time   share    MMAC  of peak\n");
    for (std::size_t s : order) {
        double macs;
        std::string type;
        stepOf(fused, s, &macs, &type);
        // The shapes printed for a step are those of its first operator, even when the step covers
        // several.
        const OperatorDesc& op = model->operators[fused.first[s]];
        std::printf("  %8.1f us %5.1f%% %7.3f %6.1f%%  %-36s %s\n", fused.micros[s], 100 * fused.micros[s] / total,
                    macs / 1e6, 100 * shareOfPeak(macs, fused.micros[s], peak),
                    fused.labels[s].c_str(), operandsText(*model, op).c_str());
    }
    struct TypeSum {
        double us = 0, macs = 0;
        int count = 0;
    };
    // Looking up a new type creates a zeroed sum. The map is ordered by name, so the totals print
    // alphabetically, not by time.
    std::map<std::string, TypeSum> byType;
    double apartTotal = 0;
    for (std::size_t s = 0; s < apart.micros.size(); ++s) {
        double macs;
        std::string type;
        stepOf(apart, s, &macs, &type);
        TypeSum& t = byType[type];
        t.us += apart.micros[s];
        t.macs += macs;
        t.count += 1;
        apartTotal += apart.micros[s];
    }
    // The model's multiply-adds are the same in both builds, so this share can be compared
    // directly with the one in the heading above.
    std::printf("  by type, each convolution a step of its own (sum of medians %.3f ms, %.1f%% of peak):\n",
                apartTotal / 1000, 100 * shareOfPeak(modelMacs, apartTotal, peak));
    for (const auto& t : byType)
        std::printf("  %8.1f us %5.1f%% %7.3f %6.1f%%  %-40s x%d\n", t.second.us, 100 * t.second.us / apartTotal,
                    t.second.macs / 1e6, 100 * shareOfPeak(t.second.macs, t.second.us, peak), t.first.c_str(),
                    t.second.count);
    return true;
}

} // namespace awseg::bench
