/*
 * Turns the bytes of a model into a Segmenter that owns the graph built from them. load() reads a
 * whole file and hands it to loadFromMemory(), which parses, builds and then checks the tensor
 * shapes, so a caller gets either a segmenter with one picture in and one plane out or null with
 * *error set. Both write through `error` unchecked on failure, so it must point to a string.
 * shareActivations() works later, on segmenters already loaded.
 */
#include "segmenter.h"

#include <cstdio>
#include <vector>

#include "graph.h"
#include "model.h"

namespace awseg {

namespace {

// The served models are about 250 KB; anything far larger is not one.
constexpr long kMaxModelFileBytes = 64L << 20;

class GraphSegmenter final : public Segmenter {
public:
    GraphSegmenter(std::unique_ptr<Graph> graph, int width, int height)
        : m_Graph(std::move(graph)), m_Width(width), m_Height(height) {}

    int width() const override { return m_Width; }
    int height() const override { return m_Height; }
    // Asked of the graph at each call and not cached, as shareActivationArena() can give the graph
    // another arena.
    float* input() override { return m_Graph->input(0); }
    const float* output() const override { return m_Graph->output(0); }
    bool run(std::string* error) override { return m_Graph->run(error); }
    std::size_t memoryBytes() const override { return m_Graph->memoryBytes(); }
    std::shared_ptr<ActivationArena> activationArena() const override { return m_Graph->arena(); }
    bool shareActivationArena(const std::shared_ptr<ActivationArena>& arena) override {
        return m_Graph->shareArena(arena);
    }

private:
    std::unique_ptr<Graph> m_Graph;
    int m_Width, m_Height;
};

// Vector equality compares lengths too, so a shape with an extra dimension of 1 does not match.
bool isShape(const std::vector<std::int32_t>& s, std::initializer_list<std::int32_t> want) {
    return s == std::vector<std::int32_t>(want);
}

} // namespace

std::unique_ptr<Segmenter> Segmenter::loadFromMemory(const std::uint8_t* data, std::size_t size,
                                                     std::string* error, KernelPath kernels) {
    // The description lives only until this function returns; the segmenter keeps just the graph.
    std::unique_ptr<ModelDesc> model = parseModel(data, size, error);
    if (!model)
        return nullptr;
    Graph::Options options;
    options.kernels = kernels;
    std::unique_ptr<Graph> graph = Graph::build(*model, options, error);
    if (!graph)
        return nullptr;
    // A segmentation model here takes one RGB picture and gives one
    // probability plane of the same size.
    if (graph->inputCount() != 1 || graph->outputCount() != 1) {
        *error = "model has " + std::to_string(graph->inputCount()) + " inputs and " +
                 std::to_string(graph->outputCount()) + " outputs, expected 1 and 1";
        return nullptr;
    }
    const std::vector<std::int32_t>& in = graph->inputShape(0);
    if (in.size() != 4 || in[0] != 1 || in[3] != 3) {
        *error = "model input is not a 1xHxWx3 picture";
        return nullptr;
    }
    const std::vector<std::int32_t>& out = graph->outputShape(0);
    // Both accepted forms hold H * W floats: for a 1x144x256x3 input, 1x144x256x1 or 1x144x256.
    if (!isShape(out, {1, in[1], in[2], 1}) && !isShape(out, {1, in[1], in[2]})) {
        *error = "model output is not a 1xHxWx1 mask of the input's size";
        return nullptr;
    }
    // Shapes are ordered height before width: 1x144x256x3 gives width 256 and height 144.
    return std::make_unique<GraphSegmenter>(std::move(graph), in[2], in[1]);
}

void Segmenter::shareActivations(std::initializer_list<Segmenter*> segmenters) {
    std::shared_ptr<ActivationArena> largest;
    for (Segmenter* s : segmenters) {
        std::shared_ptr<ActivationArena> arena = s ? s->activationArena() : nullptr;
        // Strictly greater, so among equal arenas the first listed wins.
        if (arena && (!largest || arena->bytes() > largest->bytes()))
            largest = std::move(arena);
    }
    // A second pass, since the largest is known only after all were seen. A segmenter that refuses
    // the arena keeps its own.
    for (Segmenter* s : segmenters)
        if (s && largest)
            s->shareActivationArena(largest);
}

std::unique_ptr<Segmenter> Segmenter::load(const std::string& path, std::string* error, KernelPath kernels) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *error = "cannot open model file " + path;
        return nullptr;
    }
    std::vector<std::uint8_t> bytes;
    // Stays -1 if the seek fails, so one test below covers both calls.
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0)
        size = std::ftell(f);
    // Checked before the resize, which bounds the allocation; exactly 64 MiB still passes. The
    // seek back matters because reading would otherwise start at the end.
    if (size < 0 || size > kMaxModelFileBytes || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        *error = "model file " + path + ": size " + std::to_string(size) + " is unreadable or above " +
                 std::to_string(kMaxModelFileBytes) + " bytes";
        return nullptr;
    }
    bytes.resize(std::size_t(size));
    // An empty file skips the read, as an empty vector's data() may be null, and is left to the
    // parser.
    const std::size_t got = size ? std::fread(bytes.data(), 1, bytes.size(), f) : 0;
    std::fclose(f);
    if (got != bytes.size()) {
        *error = "model file " + path + ": short read";
        return nullptr;
    }
    std::unique_ptr<Segmenter> s = loadFromMemory(bytes.data(), bytes.size(), error, kernels);
    if (!s)
        *error = path + ": " + *error;
    return s;
}

} // namespace awseg
