// A model description turned into steps of our own kernels (pointwise.h,
// layers.h) over one activation arena. Everything is decided at build:
// shapes are checked operator by operator, weights are converted and
// packed, buffers are placed so that tensors whose lifetimes do not overlap
// share memory, and every step is bound once to its final pointers. run()
// then only runs kernels.
#ifndef AW_SEGMENTATION_GRAPH_H
#define AW_SEGMENTATION_GRAPH_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "aligned_buffer.h"
#include "kernel_path.h"
#include "model.h"

namespace awseg {

using awcpu::KernelPath;

class Graph {
public:
    // Caps that keep a hostile model from sizing huge allocations.
    static constexpr std::size_t kMaxTensorElements = std::size_t(1) << 26;
    static constexpr std::size_t kMaxArenaBytes = std::size_t(64) << 20;
    // The same for one kernel's packed weights and scratch rows.
    static constexpr std::size_t kMaxKernelBytes = std::size_t(64) << 20;

    struct Options {
        // The kernel path; one the CPU cannot run gives the baseline.
        KernelPath kernels = awcpu::kernelPath();
        // False keeps each convolution a step of its own, not run with the
        // elementwise steps and convolutions around it over rows: slower,
        // for a profile that times operator types apart.
        bool fuseConvolutions = true;
    };
    // Builds the graph of `model`; the model (and the bytes its buffers
    // point into) may be released afterwards. Null and *error naming the
    // operator at fault when the model cannot run here.
    static std::unique_ptr<Graph> build(const ModelDesc& model, const Options& options, std::string* error);
    ~Graph();
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    // Graph inputs and outputs in model order, with their shapes.
    std::size_t inputCount() const { return m_Inputs.size(); }
    std::size_t outputCount() const { return m_Outputs.size(); }
    float* input(std::size_t i) { return data(m_Inputs[i]); }
    const float* output(std::size_t i) const { return const_cast<Graph*>(this)->data(m_Outputs[i]); }
    const std::vector<std::int32_t>& inputShape(std::size_t i) const { return m_Shapes[m_Inputs[i]]; }
    const std::vector<std::int32_t>& outputShape(std::size_t i) const { return m_Shapes[m_Outputs[i]]; }

    // Runs every operator once on the calling thread.
    bool run(std::string* error);

    // The kernel path the steps run on.
    KernelPath kernelPath() const { return m_Path; }

    // The prepared steps one by one, for a per-operator time breakdown:
    // running steps 0..stepCount()-1 in order is one run().
    std::size_t stepCount() const;
    // Index of the model operator a step computes.
    std::size_t stepOperator(std::size_t step) const;
    const std::string& stepLabel(std::size_t step) const;
    bool runStep(std::size_t step, std::string* error);

    std::size_t arenaBytes() const { return m_ArenaBytes; }
    // Arena (which it may share), retained constants and what the kernels
    // hold (packed weights).
    std::size_t memoryBytes() const;

    // The activation arena, its own or shared.
    const std::shared_ptr<ActivationArena>& arena() const { return m_Arena; }
    // Runs in `arena` from now on, another graph's for one; false, and
    // nothing changed, when it holds fewer than arenaBytes(). Graphs sharing
    // an arena must not run at the same time, and one's inputs and outputs
    // hold only until another of them runs.
    bool shareArena(const std::shared_ptr<ActivationArena>& arena);

private:
    friend class GraphBuilder;
    struct Step;
    Graph();
    float* data(std::int32_t tensor);
    void bindSteps();

    std::vector<std::vector<std::int32_t>> m_Shapes;
    std::vector<std::size_t> m_ArenaOffset;        // per tensor, SIZE_MAX when not in the arena
    std::vector<std::int32_t> m_Alias;             // per tensor, the tensor whose storage it is, or -1
    std::vector<std::vector<float>> m_Constants;   // per tensor, those read at run time
    std::vector<Step> m_Steps;
    std::vector<std::int32_t> m_Inputs, m_Outputs;
    std::shared_ptr<ActivationArena> m_Arena;
    std::size_t m_ArenaBytes = 0;  // what the activations need of it
    std::size_t m_KernelBytes = 0;  // packed weights and tables of the kernels
    KernelPath m_Path = KernelPath::kSse2;
};

} // namespace awseg

#endif // AW_SEGMENTATION_GRAPH_H
