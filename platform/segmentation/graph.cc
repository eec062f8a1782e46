#include "graph.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>

#include "aligned_buffer.h"
#include "layers.h"
#include "ops.h"
#include "pointwise.h"

namespace awseg {

struct Graph::Step {
    std::function<void()> kernel;                 // bound to its arena pointers by bind
    std::size_t modelOperator = 0;
    std::string label;                            // "operator 12 (CONV_2D)"
    std::function<std::function<void()>()> bind;  // makes the kernel once the arena is placed, and again in another
};

namespace {

// Tensor index roles of the operators, in TFLite order.
constexpr int kInput = 0;
constexpr int kFilter = 1;
constexpr int kBias = 2;
constexpr int kResizeSize = 1;
constexpr int kMeanAxes = 1;
constexpr int kOutput = 0;

constexpr std::size_t kNotInArena = SIZE_MAX;
constexpr std::size_t kArenaAlignment = kCacheLine;

const char* const kTransposeConvCustomCode = "Convolution2DTransposeBias";

enum class Kind : std::uint8_t { Unseen, Constant, Activation };

std::string shapeText(const std::vector<std::int32_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        s += (i ? "," : "") + std::to_string(shape[i]);
    return s + "]";
}

struct Nhwc {
    int n, h, w, c;
};

struct Placement {
    std::int32_t tensor;
    std::size_t bytes;
    int first, last;
};

// Greedy first-fit by decreasing size: each buffer goes to the lowest offset
// not taken by a placed buffer whose lifetime overlaps its own. Returns the
// arena size.
std::size_t placeBuffers(std::vector<Placement>& buffers, std::vector<std::size_t>* offsets) {
    std::sort(buffers.begin(), buffers.end(), [](const Placement& a, const Placement& b) {
        return a.bytes != b.bytes ? a.bytes > b.bytes : a.tensor < b.tensor;
    });
    std::vector<std::pair<std::size_t, const Placement*>> placed; // offset, buffer
    std::size_t total = 0;
    for (const Placement& p : buffers) {
        std::vector<std::pair<std::size_t, std::size_t>> busy; // [begin, end) of overlapping lives
        for (const auto& q : placed)
            if (!(q.second->last < p.first || p.last < q.second->first))
                busy.emplace_back(q.first, q.first + q.second->bytes);
        std::sort(busy.begin(), busy.end());
        std::size_t offset = 0;
        for (const auto& range : busy) {
            if (offset + p.bytes <= range.first)
                break;
            offset = std::max(offset, range.second);
        }
        (*offsets)[p.tensor] = offset;
        placed.emplace_back(offset, &p);
        total = std::max(total, offset + p.bytes);
    }
    return total;
}

} // namespace

class GraphBuilder {
public:
    GraphBuilder(const ModelDesc& model, const Graph::Options& options, Graph* graph, std::string* error)
        : m_Model(model), m_Kernels(kernelTable(options.kernels)), m_Fuse(options.fuseConvolutions), m_Graph(graph), m_Error(error),
          m_Kind(model.tensors.size(), Kind::Unseen),
          m_Constants(model.tensors.size()), m_Ints(model.tensors.size()), m_First(model.tensors.size(), -2),
          m_Last(model.tensors.size(), -2), m_Keep(model.tensors.size(), 0), m_Readers(model.tensors.size(), 0),
          m_Scratch(model.tensors.size(), 0) {}

    bool build();

private:
    bool fail(const std::string& what) {
        *m_Error = m_Label + ": " + what;
        return false;
    }
    std::string tensorText(std::int32_t t) const {
        return "tensor " + std::to_string(t) + " (" + m_Model.tensors[t].name + ")";
    }
    std::size_t elements(std::int32_t t) const {
        std::size_t n = 1;
        for (std::int32_t d : m_Model.tensors[t].shape)
            n *= std::size_t(d);
        return n;
    }
    int stepIndex() const { return int(m_Graph->m_Steps.size()); }

    bool checkShapes();
    bool readConstants();
    bool addOperator(const OperatorDesc& op);

    // Operand access for the operator being added; each refuses with a
    // message naming the slot.
    bool tensorAt(const OperatorDesc& op, int slot, std::int32_t* t);
    bool activation(const OperatorDesc& op, int slot, std::int32_t* t);
    bool activationNhwc(const OperatorDesc& op, int slot, std::int32_t* t, Nhwc* d);
    bool floatConstant(const OperatorDesc& op, int slot, std::int32_t* t);
    bool optionalBias(const OperatorDesc& op, std::size_t channels, const float** bias);
    bool intConstant(const OperatorDesc& op, int slot, const std::vector<std::int32_t>** values);
    bool defineOutput(const OperatorDesc& op, const std::vector<std::int32_t>& shape, std::int32_t* t);
    bool fusedRange(Activation activation, float* lo, float* hi) {
        return activationRange(activation, lo, hi) ||
               fail("fused activation " + std::to_string(int(activation)) + " is not supported");
    }
    // A step of the operator being added: `bind` runs once the arena is
    // placed and returns the step's kernel on its final pointers. `bytes`:
    // what the kernel holds (packed weights, tables).
    bool addStep(std::size_t bytes, std::function<std::function<void()>()> bind);
    // A RELU or RELU6 right after the operator being added, and the only
    // reader of its output, becomes part of that operator's output clamp:
    // narrows [*lo, *hi] and lets the unary operator write nothing itself.
    void absorbFollowingClamp(std::int32_t out, float* lo, float* hi);
    // The same for the HARD_SWISH after a convolution or the LOGISTIC after
    // the transposed convolution (`code`), which the kernel applies to its
    // output while it is still in cache. True when absorbed.
    bool absorbFollowing(std::int32_t out, std::int32_t code);
    bool addAbsorbedClamp(const OperatorDesc& op);

    bool addDequantize(const OperatorDesc& op);
    bool addConvolution(const OperatorDesc& op, bool depthwise);
    // Refuses a kernel whose packed weights (a reduction of `reduction`
    // inputs to `outputs` channels) and scratch (`rows` of `rowFloats`)
    // would exceed Graph::kMaxKernelBytes, before anything is allocated.
    bool kernelFits(std::size_t reduction, std::size_t outputs, std::size_t rows, std::size_t rowFloats);
    bool addPointwise(std::int32_t in, std::int32_t filter, const float* bias, std::int32_t out, float lo, float hi,
                      bool hardSwish);
    // A DEPTHWISE_CONV_2D reading what the step before, a pointwise
    // convolution, wrote: the two become one step over rows (its `residual`
    // as residualSum gave it), and their picture in between is never
    // written. False, and nothing changed, when they cannot.
    bool fuseAfterPointwise(std::int32_t in, const std::shared_ptr<const DepthwiseConvolution>& depthwise,
                            std::int32_t residual, std::int32_t out);
    // The last step, which made `in` for this operator alone, is taken into
    // the step this operator adds next: `in` is never held in the arena, and
    // the step counts as model operator `modelOperator`, named `label`.
    void absorbStepBefore(std::int32_t in, std::int32_t out, std::size_t modelOperator, std::string label) {
        m_Graph->m_Steps.pop_back();
        m_Scratch[in] = 1;
        m_First[out] = stepIndex();
        m_Label = std::move(label);
        m_Operator = modelOperator;
    }
    // A step running a kernel from tensor `in` to `out`.
    bool addKernel(std::size_t bytes, std::int32_t in, std::int32_t out,
                   std::function<void(const float*, float*)> kernel);
    // The same with a skip connection the kernel sums on store (-1: none).
    bool addKernel(std::size_t bytes, std::int32_t in, std::int32_t residual, std::int32_t out,
                   std::function<void(const float*, const float*, float*)> kernel);
    // The ADD right after the operator being added (after the RELU it
    // absorbed, if any), of its result, which nothing else reads, and a
    // same-shaped picture computed earlier: returns that picture for the
    // kernel to sum on store, and the ADD then adds no step; or -1.
    std::int32_t residualSum(std::int32_t out);
    bool addTransposeConvolution(const OperatorDesc& op);
    bool addAveragePool(const OperatorDesc& op);
    bool addMean(const OperatorDesc& op);
    bool addGlobalAverage(std::int32_t in, const Nhwc& d, std::int32_t out, Activation activation);
    bool addBinary(const OperatorDesc& op);
    // A MUL of a picture by a per-channel gate whose only reader is the next
    // operator, an ADD of a same-shaped picture: one step of ours computes
    // the sum into the ADD's output, and the ADD adds no step of its own.
    bool addGatedSum(const std::int32_t (&t)[2], std::int32_t out);
    bool addFusedSum(const OperatorDesc& add);
    bool addUnary(const OperatorDesc& op);
    bool addResizeBilinear(const OperatorDesc& op);
    bool planArena();

    const ModelDesc& m_Model;
    const KernelTable& m_Kernels;
    bool m_Fuse;
    Graph* m_Graph;
    std::string* m_Error;
    std::string m_Label = "model";
    std::size_t m_Operator = 0;  // model operator being added
    std::vector<Kind> m_Kind;
    std::vector<std::vector<float>> m_Constants;
    std::vector<std::vector<std::int32_t>> m_Ints;
    std::vector<int> m_First, m_Last;  // step that defines / last reads an activation; -1 = graph input
    std::vector<char> m_Keep;         // constant read at run time, not only packed
    std::vector<int> m_Readers;       // operators and graph outputs reading each tensor
    std::int32_t m_Absorbed = -1;     // tensor whose RELU the producer already clamps
    std::int32_t m_Summed = -1;       // tensor whose following ADD its producer's step already computes
    std::vector<char> m_Scratch;      // activation only ever held in a fused step's rows, never in the arena
    struct GatedStep {
        int step = -1;
        std::size_t modelOperator = 0;
        std::int32_t x = -1, gate = -1, plus = -1, out = -1;
        float lo = 0.0f, hi = 0.0f;
    };
    GatedStep m_LastGated;            // the last gated sum's step
    // The rows gated inputs are made in, one set for all.
    std::shared_ptr<AlignedFloats> m_GatedRows = std::make_shared<AlignedFloats>();
    // A step running `kernel` from tensor `in` to `out` over `count` (its
    // run's third argument), reading the gated sum of `gated` in place of
    // `in`, with a skip connection summed on store (-1: none).
    template <typename Kernel>
    bool addGatedKernel(std::size_t bytes, std::shared_ptr<Kernel> kernel, std::int32_t in, std::int32_t residual,
                        std::int32_t out, std::size_t count, const GatedStep& gated) {
        Graph* g = m_Graph;
        const std::shared_ptr<AlignedFloats> rows = m_GatedRows;
        return addStep(bytes, [=]() -> std::function<void()> {
            const float* x = g->data(in);
            const float* r = residual >= 0 ? g->data(residual) : nullptr;
            float* y = g->data(out);
            const GatedInput gi{g->data(gated.gate), g->data(gated.plus), gated.lo, gated.hi, rows->data()};
            return [=] { kernel->run(x, y, count, r, &gi); };
        });
    }
    struct PointwiseStep {
        int step = -1;
        std::size_t modelOperator = 0;
        std::shared_ptr<const PointwiseConvolution> kernel;
        std::int32_t in = -1, out = -1;
        GatedStep gated;  // what it reads in place of `in`, if step >= 0
        std::string what; // its operators, for a fused step's label
    };
    PointwiseStep m_LastPointwise;    // the last pointwise convolution's step with no skip connection
    struct PairStep {
        int step = -1;
        std::size_t modelOperator = 0;
        std::shared_ptr<PointwiseDepthwise> kernel;
        std::int32_t source = -1, residual = -1, out = -1;
        GatedStep gated;  // what it reads in place of `source`, if step >= 0
        std::string what; // its operators, for a fused step's label
    };
    PairStep m_LastPair;              // the last pointwise and depthwise convolutions' step
    struct ResizeStep {
        int step = -1;
        std::size_t modelOperator = 0;
        std::shared_ptr<const ResizeBilinear> kernel;
        std::int32_t in = -1, out = -1;
    };
    ResizeStep m_LastResize;          // the last bilinear resize's step
    // A transposed convolution reading what the step before, a pointwise
    // and depthwise pair, wrote: the pair's rows go to it a band at a time
    // in one step, and the picture between them is never written whole.
    // False, and nothing changed, when they cannot.
    bool fuseAfterPair(std::int32_t in, const std::shared_ptr<TransposeConvolution>& transpose, std::int32_t out,
                       std::size_t images);
    // The bands such steps hand on, one set for all.
    std::shared_ptr<AlignedFloats> m_Bands = std::make_shared<AlignedFloats>();
    // The rows fused pointwise and depthwise steps keep, one set for all.
    std::shared_ptr<AlignedFloats> m_Rows = std::make_shared<AlignedFloats>();
    struct SumStep {
        int step = -1;
        std::size_t modelOperator = 0;
        std::int32_t a = -1, b = -1, out = -1;
    };
    SumStep m_LastSum;                // the last ADD of two same-shaped pictures, unclamped
};

bool GraphBuilder::checkShapes() {
    for (std::size_t t = 0; t < m_Model.tensors.size(); ++t) {
        std::size_t n = 1;
        for (std::int32_t d : m_Model.tensors[t].shape) {
            if (d < 1 || std::size_t(d) > Graph::kMaxTensorElements / n)
                return fail(tensorText(std::int32_t(t)) + ": shape " + shapeText(m_Model.tensors[t].shape) +
                            " is empty, dynamic or above " + std::to_string(Graph::kMaxTensorElements) +
                            " elements");
            n *= std::size_t(d);
        }
    }
    return true;
}

bool GraphBuilder::readConstants() {
    for (std::size_t i = 0; i < m_Model.tensors.size(); ++i) {
        const TensorDesc& t = m_Model.tensors[i];
        const BufferDesc& b = m_Model.buffers[t.buffer];
        if (t.buffer == 0 || b.size == 0)
            continue;
        const std::size_t n = elements(std::int32_t(i));
        const auto type = TensorType(t.type);
        const std::size_t width = type == TensorType::Float16 ? 2 : 4;
        if (type != TensorType::Float32 && type != TensorType::Float16 && type != TensorType::Int32)
            continue; // refused by the operator that reads it, if any does
        if (b.size != n * width)
            return fail(tensorText(std::int32_t(i)) + ": constant of " + std::to_string(b.size) +
                        " bytes for shape " + shapeText(t.shape) + " of " + std::to_string(width) + "-byte elements");
        if (type == TensorType::Int32) {
            m_Ints[i].resize(n);
            std::memcpy(m_Ints[i].data(), b.data, b.size);
        } else if (type == TensorType::Float32) {
            m_Constants[i].resize(n);
            std::memcpy(m_Constants[i].data(), b.data, b.size);
        } else {
            // Half-precision weights are widened once here; the kernels
            // then pack the float copy.
            m_Constants[i].resize(n);
            for (std::size_t k = 0; k < n; ++k) {
                std::uint16_t h;
                std::memcpy(&h, b.data + 2 * k, 2);
                m_Constants[i][k] = halfToFloat(h);
            }
        }
        m_Kind[i] = Kind::Constant;
    }
    return true;
}

bool GraphBuilder::tensorAt(const OperatorDesc& op, int slot, std::int32_t* t) {
    if (std::size_t(slot) >= op.inputs.size() || op.inputs[slot] < 0)
        return fail("input " + std::to_string(slot) + " is missing");
    *t = op.inputs[slot];
    return true;
}

bool GraphBuilder::activation(const OperatorDesc& op, int slot, std::int32_t* t) {
    if (!tensorAt(op, slot, t))
        return false;
    if (m_Kind[*t] != Kind::Activation)
        return fail("input " + std::to_string(slot) + " " + tensorText(*t) +
                    (m_Kind[*t] == Kind::Constant ? " is a constant, a computed tensor is expected"
                                                 : " is read before any operator writes it"));
    m_Last[*t] = stepIndex();
    return true;
}

bool GraphBuilder::activationNhwc(const OperatorDesc& op, int slot, std::int32_t* t, Nhwc* d) {
    if (!activation(op, slot, t))
        return false;
    const std::vector<std::int32_t>& s = m_Model.tensors[*t].shape;
    if (s.size() != 4)
        return fail("input " + std::to_string(slot) + " has shape " + shapeText(s) + ", expected NHWC");
    *d = Nhwc{s[0], s[1], s[2], s[3]};
    return true;
}

bool GraphBuilder::floatConstant(const OperatorDesc& op, int slot, std::int32_t* t) {
    if (!tensorAt(op, slot, t))
        return false;
    if (m_Kind[*t] != Kind::Constant || m_Constants[*t].empty())
        return fail("input " + std::to_string(slot) + " " + tensorText(*t) + " is not a float constant");
    return true;
}

bool GraphBuilder::optionalBias(const OperatorDesc& op, std::size_t channels, const float** bias) {
    *bias = nullptr;
    if (op.inputs.size() <= std::size_t(kBias) || op.inputs[kBias] < 0)
        return true;
    std::int32_t t;
    if (!floatConstant(op, kBias, &t))
        return false;
    if (m_Constants[t].size() != channels)
        return fail("bias " + shapeText(m_Model.tensors[t].shape) + " does not fit " + std::to_string(channels) +
                    " output channels");
    *bias = m_Constants[t].data();
    return true;
}

bool GraphBuilder::intConstant(const OperatorDesc& op, int slot, const std::vector<std::int32_t>** values) {
    std::int32_t t;
    if (!tensorAt(op, slot, &t))
        return false;
    if (m_Kind[t] != Kind::Constant || TensorType(m_Model.tensors[t].type) != TensorType::Int32)
        return fail("input " + std::to_string(slot) + " " + tensorText(t) + " is not an int32 constant");
    *values = &m_Ints[t];
    return true;
}

bool GraphBuilder::defineOutput(const OperatorDesc& op, const std::vector<std::int32_t>& shape, std::int32_t* t) {
    if (op.outputs.size() != 1)
        return fail(std::to_string(op.outputs.size()) + " outputs, expected 1");
    *t = op.outputs[kOutput];
    if (m_Kind[*t] != Kind::Unseen)
        return fail("output " + tensorText(*t) + " is already " +
                    (m_Kind[*t] == Kind::Constant ? "a constant" : "written by an earlier operator"));
    if (TensorType(m_Model.tensors[*t].type) != TensorType::Float32)
        return fail("output " + tensorText(*t) + " has type " + std::to_string(m_Model.tensors[*t].type) +
                    ", only float32 activations run here");
    if (m_Model.tensors[*t].shape != shape)
        return fail("output " + tensorText(*t) + " is declared " + shapeText(m_Model.tensors[*t].shape) +
                    " but the operator produces " + shapeText(shape));
    m_Kind[*t] = Kind::Activation;
    m_First[*t] = stepIndex();
    m_Last[*t] = stepIndex();
    return true;
}

bool GraphBuilder::addStep(std::size_t bytes, std::function<std::function<void()>()> bind) {
    Graph::Step step;
    step.modelOperator = m_Operator;
    step.label = m_Label;
    step.bind = std::move(bind);
    m_Graph->m_Steps.push_back(std::move(step));
    m_Graph->m_KernelBytes += bytes;
    return true;
}

void GraphBuilder::absorbFollowingClamp(std::int32_t out, float* lo, float* hi) {
    if (m_Operator + 1 >= m_Model.operators.size())
        return;
    const OperatorDesc& next = m_Model.operators[m_Operator + 1];
    // A clamp without exactly one output is refused at its own step; it
    // must not be folded into this one first.
    if ((next.builtinCode != builtin::kRelu && next.builtinCode != builtin::kRelu6) || next.inputs.size() != 1 ||
        next.outputs.size() != 1 || next.inputs[0] != out || m_Readers[out] != 1)
        return;
    *lo = std::max(*lo, 0.0f);
    if (next.builtinCode == builtin::kRelu6)
        *hi = std::min(*hi, 6.0f);
    m_Absorbed = out;
}

bool GraphBuilder::absorbFollowing(std::int32_t out, std::int32_t code) {
    if (m_Operator + 1 >= m_Model.operators.size() || m_Absorbed >= 0)
        return false;
    const OperatorDesc& next = m_Model.operators[m_Operator + 1];
    if (next.builtinCode != code || next.inputs.size() != 1 || next.outputs.size() != 1 ||
        next.inputs[0] != out || m_Readers[out] != 1)
        return false;
    m_Absorbed = out;
    return true;
}

bool GraphBuilder::addAbsorbedClamp(const OperatorDesc& op) {
    std::int32_t in, out;
    if (!activation(op, kInput, &in) || !defineOutput(op, m_Model.tensors[in].shape, &out))
        return false;
    // The producer's step writes straight into this operator's output.
    m_Graph->m_Alias[in] = out;
    m_First[out] = m_First[in];
    m_Absorbed = -1;
    return true;
}

bool GraphBuilder::addDequantize(const OperatorDesc& op) {
    // Only constant weights are dequantized; they are folded at load and the
    // output becomes a constant of its own.
    std::int32_t in;
    if (!floatConstant(op, kInput, &in))
        return false;
    if (op.outputs.size() != 1)
        return fail("expects 1 output");
    const std::int32_t out = op.outputs[kOutput];
    if (m_Kind[out] != Kind::Unseen || TensorType(m_Model.tensors[out].type) != TensorType::Float32 ||
        m_Model.tensors[out].shape != m_Model.tensors[in].shape)
        return fail("output " + tensorText(out) + " is not a fresh float32 tensor shaped like its input");
    m_Constants[out] = m_Constants[in];
    m_Kind[out] = Kind::Constant;
    return true;
}

bool GraphBuilder::addConvolution(const OperatorDesc& op, bool depthwise) {
    std::int32_t in, filter, out;
    Nhwc d;
    if (!activationNhwc(op, kInput, &in, &d) || !floatConstant(op, kFilter, &filter))
        return false;
    const std::vector<std::int32_t>& f = m_Model.tensors[filter].shape;
    if (f.size() != 4)
        return fail("filter shape " + shapeText(f) + " is not 4-D");
    // CONV_2D filters are [out][kh][kw][in]; depthwise ones [1][kh][kw][in * multiplier].
    const int kh = f[1], kw = f[2];
    const int outChannels = depthwise ? f[3] : f[0];
    if (depthwise ? (f[0] != 1 || outChannels % d.c != 0) : f[3] != d.c)
        return fail("filter shape " + shapeText(f) + " does not fit " + std::to_string(d.c) + " input channels");
    const OpOptions& o = op.options;
    AxisPlan ph, pw;
    if (!planWindowAxis(d.h, kh, o.strideH, o.dilationH, o.padding, &ph) ||
        !planWindowAxis(d.w, kw, o.strideW, o.dilationW, o.padding, &pw))
        return fail("a " + std::to_string(kh) + "x" + std::to_string(kw) + " window does not fit the input " +
                    shapeText(m_Model.tensors[in].shape));
    float lo, hi;
    if (!fusedRange(o.activation, &lo, &hi))
        return false;
    const float* bias;
    if (!optionalBias(op, std::size_t(outChannels), &bias) ||
        !defineOutput(op, {d.n, ph.output, pw.output, outChannels}, &out))
        return false;
    absorbFollowingClamp(out, &lo, &hi);
    const bool hardSwish = absorbFollowing(out, builtin::kHardSwish);
    if (!depthwise && kh == 1 && kw == 1 && o.strideH == 1 && o.strideW == 1)
        return addPointwise(in, filter, bias, out, lo, hi, hardSwish);
    const WindowGeometry w{d.h,       d.w,         d.c,         kh,         kw,
                           o.strideH, o.strideW,   o.dilationH, o.dilationW, int(ph.before),
                           int(pw.before), ph.output, pw.output};
    const std::size_t images = std::size_t(d.n);
    if (depthwise) {
        auto kernel = std::make_shared<DepthwiseConvolution>(m_Kernels, w, outChannels / d.c, m_Constants[filter].data(),
                                                             bias, lo, hi, hardSwish);
        const std::int32_t residual = residualSum(out);
        if (fuseAfterPointwise(in, kernel, residual, out))
            return true;
        return addKernel(kernel->bytes(), in, residual, out,
                         [kernel, images](const float* x, const float* r, float* y) { kernel->run(x, y, images, r); });
    }
    // The window of every output column of a row, gathered.
    const std::size_t patch = std::size_t(kh) * std::size_t(kw) * std::size_t(d.c);
    if (!kernelFits(patch, std::size_t(outChannels), std::size_t(pw.output), patch))
        return false;
    auto kernel = std::make_shared<PatchConvolution>(m_Kernels, w, std::size_t(outChannels), m_Constants[filter].data(), bias,
                                                     lo, hi, hardSwish);
    return addKernel(kernel->bytes(), in, out, [kernel, images](const float* x, float* y) { kernel->run(x, y, images); });
}

bool GraphBuilder::kernelFits(std::size_t reduction, std::size_t outputs, std::size_t rows, std::size_t rowFloats) {
    // Each factor is at most a tensor's element count (below 2^26); the
    // checks divide, so nothing overflows on 32-bit targets either.
    const std::size_t limit = Graph::kMaxKernelBytes / sizeof(float);
    const std::size_t width = m_Kernels.panel;
    const std::size_t panels = (outputs + width - 1) / width;
    const bool fits = reduction < limit && panels <= limit / width / (reduction + 1) &&
                      (rowFloats == 0 || rows <= (limit - panels * width * (reduction + 1)) / rowFloats);
    return fits || fail("packed weights and scratch rows would need more than " +
                        std::to_string(Graph::kMaxKernelBytes) + " bytes");
}

bool GraphBuilder::addPointwise(std::int32_t in, std::int32_t filter, const float* bias, std::int32_t out, float lo,
                                float hi, bool hardSwish) {
    const std::vector<std::int32_t>& s = m_Model.tensors[in].shape;
    const std::size_t pixels = std::size_t(s[0]) * std::size_t(s[1]) * std::size_t(s[2]);
    if (!kernelFits(std::size_t(s[3]), std::size_t(m_Model.tensors[filter].shape[0]), 0, 0))
        return false;
    auto kernel = std::make_shared<PointwiseConvolution>(m_Kernels, std::size_t(s[3]), std::size_t(m_Model.tensors[filter].shape[0]),
                                                         m_Constants[filter].data(), bias, lo, hi, hardSwish);
    // A gated sum that only this convolution reads, made by the step
    // before, is made as this one reads it instead.
    const GatedStep gated = m_LastGated;
    m_LastGated = {};
    std::string what = std::to_string(m_Operator) + " (CONV_2D)";
    const bool gatedIn = m_Fuse && gated.step >= 0 && gated.step + 1 == stepIndex() &&
                         (gated.out == in || m_Graph->m_Alias[gated.out] == in) && m_Readers[in] == 1;
    if (gatedIn) {
        absorbStepBefore(in, out, m_Operator, "operators " + std::to_string(gated.modelOperator) + " (MUL) and " + what);
        what = std::to_string(gated.modelOperator) + " (MUL), " + what;
        const std::size_t before = m_GatedRows->size();
        if (before < kernel->gatedFloats())
            m_GatedRows->resize(kernel->gatedFloats());
        m_Graph->m_KernelBytes += (m_GatedRows->size() - before) * sizeof(float);
    }
    const std::int32_t residual = residualSum(out);
    if (residual < 0)
        m_LastPointwise = {stepIndex(), m_Operator, kernel, gatedIn ? gated.x : in, out, gatedIn ? gated : GatedStep{},
                          what};
    if (!gatedIn)
        return addKernel(kernel->bytes(), in, residual, out,
                         [kernel, pixels](const float* x, const float* r, float* y) { kernel->run(x, y, pixels, r); });
    return addGatedKernel(kernel->bytes(), kernel, gated.x, residual, out, pixels, gated);
}

bool GraphBuilder::fuseAfterPointwise(std::int32_t in, const std::shared_ptr<const DepthwiseConvolution>& depthwise,
                                      std::int32_t residual, std::int32_t out) {
    // The step before is the pointwise convolution writing `in` (through
    // the activation it absorbed), and nothing but this operator (and the
    // skip connection this one sums on store) reads it.
    const PointwiseStep pw = m_LastPointwise;
    if (!m_Fuse || !pw.kernel || pw.step + 1 != stepIndex() || (pw.out != in && m_Graph->m_Alias[pw.out] != in) ||
        !depthwise->byRows())
        return false;
    const WindowGeometry& w = depthwise->geometry();
    const bool skip = residual == in;
    // The skip row is that of the window's output row, so it must be one of
    // the window's rows.
    if (m_Readers[in] != (skip ? 2 : 1) || (skip && (w.padTop < 0 || w.padTop > (w.kh - 1) * w.dilationH)))
        return false;
    const std::int32_t source = pw.in;
    const std::size_t images = std::size_t(m_Model.tensors[source].shape[0]);
    m_Graph->m_KernelBytes -= pw.kernel->bytes();
    const std::string what = pw.what + ", " + std::to_string(m_Operator) + " (DEPTHWISE_CONV_2D)";
    absorbStepBefore(in, out, pw.modelOperator,
                     "operators " + pw.what + " and " + std::to_string(m_Operator) + " (DEPTHWISE_CONV_2D)");
    const std::size_t ringBytes = m_Rows->size() * sizeof(float);
    auto kernel = std::make_shared<PointwiseDepthwise>(pw.kernel, depthwise, skip, m_Rows);
    m_Graph->m_KernelBytes += m_Rows->size() * sizeof(float) - ringBytes;
    m_LastPointwise = {};
    m_LastPair = {stepIndex(), pw.modelOperator, kernel, source, skip ? -1 : residual, out, pw.gated, what};
    if (pw.gated.step < 0)
        return addKernel(kernel->bytes(), source, skip ? -1 : residual, out,
                         [kernel, images](const float* x, const float* r, float* y) { kernel->run(x, y, images, r); });
    return addGatedKernel(kernel->bytes(), kernel, source, skip ? -1 : residual, out, images, pw.gated);
}

bool GraphBuilder::addKernel(std::size_t bytes, std::int32_t in, std::int32_t out,
                             std::function<void(const float*, float*)> kernel) {
    return addKernel(bytes, in, -1, out,
                     [kernel = std::move(kernel)](const float* x, const float*, float* y) { kernel(x, y); });
}

bool GraphBuilder::addKernel(std::size_t bytes, std::int32_t in, std::int32_t residual, std::int32_t out,
                             std::function<void(const float*, const float*, float*)> kernel) {
    Graph* g = m_Graph;
    return addStep(bytes, [=]() -> std::function<void()> {
        const float* x = g->data(in);
        const float* r = residual >= 0 ? g->data(residual) : nullptr;
        float* y = g->data(out);
        return [=] { kernel(x, r, y); };
    });
}

std::int32_t GraphBuilder::residualSum(std::int32_t out) {
    std::int32_t t = out;
    std::size_t next = m_Operator + 1;
    if (m_Absorbed == out) {
        // A skip connection is summed after the clamp, not after an
        // activation the kernel applies later.
        if (m_Model.operators[next].builtinCode != builtin::kRelu && m_Model.operators[next].builtinCode != builtin::kRelu6)
            return -1;
        t = m_Model.operators[next].outputs[kOutput];
        ++next;
    }
    if (next >= m_Model.operators.size() || m_Readers[t] != 1)
        return -1;
    const OperatorDesc& add = m_Model.operators[next];
    if (add.builtinCode != builtin::kAdd || add.inputs.size() != 2 || add.outputs.size() != 1 ||
        add.options.activation != Activation::None || (add.inputs[0] == t) == (add.inputs[1] == t))
        return -1;
    const std::int32_t y = add.inputs[0] == t ? add.inputs[1] : add.inputs[0];
    if (y < 0 || std::size_t(y) >= m_Kind.size() || m_Kind[y] != Kind::Activation ||
        m_Model.tensors[y].shape != m_Model.tensors[t].shape)
        return -1;
    m_Last[y] = stepIndex();
    m_Summed = t;
    return y;
}

bool GraphBuilder::addTransposeConvolution(const OperatorDesc& op) {
    TransposeConvParams p;
    std::string why;
    if (!parseTransposeConvOptions(op.customOptions, op.customOptionsSize, &p, &why))
        return fail(why);
    std::int32_t in, filter, out;
    Nhwc d;
    if (!activationNhwc(op, kInput, &in, &d) || !floatConstant(op, kFilter, &filter))
        return false;
    // Filters are [out][kh][kw][in].
    const std::vector<std::int32_t>& f = m_Model.tensors[filter].shape;
    if (f.size() != 4 || f[3] != d.c)
        return fail("filter shape " + shapeText(f) + " does not fit " + std::to_string(d.c) + " input channels");
    TransposeAxisPlan ph, pw;
    if (!planTransposeAxis(d.h, f[1], p.strideH, p.padding, &ph) ||
        !planTransposeAxis(d.w, f[2], p.strideW, p.padding, &pw))
        return fail("transposed window does not fit the input " + shapeText(m_Model.tensors[in].shape));
    const float* bias;
    if (!optionalBias(op, std::size_t(f[0]), &bias) || !defineOutput(op, {d.n, ph.output, pw.output, f[0]}, &out))
        return false;
    const TransposeGeometry geometry{d.h,       d.w,       d.c,             f[0],           f[1],      f[2],
                                     p.strideH, p.strideW, int(ph.before), int(pw.before), ph.output, pw.output};
    // Each input pixel's taps, for one input row.
    const std::size_t taps = std::size_t(f[0]) * std::size_t(f[1]) * std::size_t(f[2]);
    if (!kernelFits(std::size_t(d.c), taps, std::size_t(d.w), taps))
        return false;
    auto kernel = std::make_shared<TransposeConvolution>(m_Kernels, geometry, m_Constants[filter].data(), bias,
                                                         absorbFollowing(out, builtin::kLogistic));
    if (fuseAfterPair(in, kernel, out, std::size_t(d.n)))
        return true;
    return addKernel(kernel->bytes(), in, out,
                     [kernel, images = std::size_t(d.n)](const float* x, float* y) { kernel->run(x, y, images); });
}

bool GraphBuilder::fuseAfterPair(std::int32_t in, const std::shared_ptr<TransposeConvolution>& transpose,
                                  std::int32_t out, std::size_t images) {
    const PairStep pair = m_LastPair;
    m_LastPair = {};
    if (!m_Fuse || !pair.kernel || pair.step + 1 != stepIndex() ||
        (pair.out != in && m_Graph->m_Alias[pair.out] != in) || m_Readers[in] != 1)
        return false;
    // Bands of about 32 KB: they stay in L1 beside the ring and the
    // transposed convolution's row of blocks.
    constexpr std::size_t kBandFloats = 8192;
    const std::size_t rowFloats = pair.kernel->outRowFloats();
    const int rows = int(std::min<std::size_t>(std::size_t(pair.kernel->outRows()),
                                               std::max<std::size_t>(1, kBandFloats / rowFloats)));
    if (!kernelFits(0, 0, std::size_t(rows), rowFloats))
        return false;
    const std::string label = m_Label.substr(m_Label.find(' ') + 1);
    absorbStepBefore(in, out, pair.modelOperator, "operators " + pair.what + " and " + label);
    const std::size_t before = m_Bands->size();
    if (before < std::size_t(rows) * rowFloats)
        m_Bands->resize(std::size_t(rows) * rowFloats);
    m_Graph->m_KernelBytes += (m_Bands->size() - before) * sizeof(float);
    Graph* g = m_Graph;
    const std::shared_ptr<AlignedFloats> bands = m_Bands, gatedRows = m_GatedRows;
    const std::shared_ptr<PointwiseDepthwise> kernel = pair.kernel;
    const std::int32_t source = pair.source, residual = pair.residual;
    const GatedStep gated = pair.gated;
    return addStep(transpose->bytes(), [=]() -> std::function<void()> {
        const float* x = g->data(source);
        const float* r = residual >= 0 ? g->data(residual) : nullptr;
        float* y = g->data(out);
        float* band = bands->data();
        const RowBand rb{rows, [transpose, band, y](std::size_t n, int begin, int end) {
                             transpose->runRows(band, y, n, begin, end);
                         }};
        if (gated.step < 0)
            return [=] { kernel->run(x, band, images, r, nullptr, &rb); };
        const GatedInput gi{g->data(gated.gate), g->data(gated.plus), gated.lo, gated.hi, gatedRows->data()};
        return [=] { kernel->run(x, band, images, r, &gi, &rb); };
    });
}

bool GraphBuilder::addGlobalAverage(std::int32_t in, const Nhwc& d, std::int32_t out, Activation activation) {
    float lo, hi;
    if (!fusedRange(activation, &lo, &hi))
        return false;
    auto kernel = std::make_shared<GlobalAverage>(m_Kernels, std::size_t(d.h) * std::size_t(d.w), std::size_t(d.c), lo, hi);
    const auto images = std::size_t(d.n);
    // The step before summed two pictures that nothing but this average
    // reads: it averages their sum itself, and the sum is never written.
    const SumStep sum = m_LastSum;
    if (sum.step >= 0 && sum.step + 1 == stepIndex() && sum.out == in && m_Readers[in] == 1) {
        // And when the step before the sum is a pointwise convolution
        // making one of the two pictures, it takes the average as it goes.
        const PointwiseStep pw = m_LastPointwise;
        const auto makes = [&](std::int32_t t) { return pw.out == t || m_Graph->m_Alias[pw.out] == t; };
        const bool withPointwise = m_Fuse && pw.kernel && pw.step + 2 == stepIndex() && pw.gated.step < 0 &&
                                   (makes(sum.a) || makes(sum.b)) && sum.a != sum.b;
        const std::string what = withPointwise ? pw.what + ", " : std::string();
        absorbStepBefore(in, out, withPointwise ? pw.modelOperator : sum.modelOperator,
                         "operators " + what + std::to_string(sum.modelOperator) + " (ADD) and " +
                             m_Label.substr(m_Label.find(' ') + 1));
        m_LastSum = {};
        if (withPointwise) {
            m_Graph->m_Steps.pop_back();
            m_First[out] = stepIndex();
            m_Graph->m_KernelBytes -= pw.kernel->bytes();
            m_LastPointwise = {};
            const std::int32_t other = makes(sum.a) ? sum.b : sum.a, x = pw.in, made = pw.out;
            auto step = std::make_shared<PointwiseAverage>(m_Kernels, pw.kernel, std::size_t(d.h) * std::size_t(d.w), lo, hi);
            Graph* g = m_Graph;
            // And when the step before that resized the picture the
            // convolution reads, for it alone, the resize is made a band
            // of rows at a time as the convolution reads it.
            const ResizeStep resize = m_LastResize;
            m_LastResize = {};
            if (resize.step >= 0 && resize.step + 1 == stepIndex() && resize.out == x && m_Readers[x] == 1) {
                m_Graph->m_Steps.pop_back();
                m_Graph->m_KernelBytes -= resize.kernel->bytes();
                m_Scratch[x] = 1;
                m_First[out] = m_First[made] = stepIndex();
                if (m_Graph->m_Alias[made] >= 0)
                    m_First[m_Graph->m_Alias[made]] = stepIndex();
                m_Label = "operators " + std::to_string(resize.modelOperator) + " (RESIZE_BILINEAR), " +
                         m_Label.substr(m_Label.find(' ') + 1);
                const std::size_t before = m_Bands->size();
                if (before < step->bandFloats(*resize.kernel))
                    m_Bands->resize(step->bandFloats(*resize.kernel));
                m_Graph->m_KernelBytes += (m_Bands->size() - before) * sizeof(float);
                m_Operator = resize.modelOperator;
                const std::shared_ptr<AlignedFloats> bands = m_Bands;
                const std::shared_ptr<const ResizeBilinear> resized = resize.kernel;
                const std::int32_t source = resize.in;
                return addStep(step->bytes() + resized->bytes(), [=]() -> std::function<void()> {
                    const float *ps = g->data(source), *po = g->data(other);
                    float *pm = g->data(made), *pa = g->data(out);
                    float* rows = bands->data();
                    return [=] { step->run(ps, *resized, rows, po, pm, pa, images); };
                });
            }
            return addStep(step->bytes(), [=]() -> std::function<void()> {
                const float *px = g->data(x), *po = g->data(other);
                float *pm = g->data(made), *pa = g->data(out);
                return [=] { step->run(px, po, pm, pa, images); };
            });
        }
        return addKernel(0, sum.a, sum.b, out,
                         [kernel, images](const float* x, const float* p, float* y) { kernel->run(x, y, images, p); });
    }
    return addKernel(0, in, out, [kernel, images](const float* x, float* y) { kernel->run(x, y, images); });
}

bool GraphBuilder::addAveragePool(const OperatorDesc& op) {
    std::int32_t in, out;
    Nhwc d;
    if (!activationNhwc(op, kInput, &in, &d))
        return false;
    const OpOptions& o = op.options;
    AxisPlan ph, pw;
    if (!planWindowAxis(d.h, o.filterH, o.strideH, 1, o.padding, &ph) ||
        !planWindowAxis(d.w, o.filterW, o.strideW, 1, o.padding, &pw))
        return fail("a " + std::to_string(o.filterH) + "x" + std::to_string(o.filterW) +
                    " window does not fit the input " + shapeText(m_Model.tensors[in].shape));
    if (!defineOutput(op, {d.n, ph.output, pw.output, d.c}, &out))
        return false;
    // A window over the whole unpadded picture is a global average, which
    // has a vector kernel.
    if (o.filterH == d.h && o.filterW == d.w && ph.before + ph.after + pw.before + pw.after == 0)
        return addGlobalAverage(in, d, out, o.activation);
    float lo, hi;
    if (!fusedRange(o.activation, &lo, &hi))
        return false;
    const WindowGeometry w{d.h, d.w, d.c, o.filterH, o.filterW, o.strideH, o.strideW, 1, 1,
                           int(ph.before), int(pw.before), ph.output, pw.output};
    auto kernel = std::make_shared<AveragePool>(w, lo, hi);
    return addKernel(0, in, out,
                     [kernel, images = std::size_t(d.n)](const float* x, float* y) { kernel->run(x, y, images); });
}

bool GraphBuilder::addMean(const OperatorDesc& op) {
    std::int32_t in, out;
    Nhwc d;
    const std::vector<std::int32_t>* axes;
    if (!activationNhwc(op, kInput, &in, &d) || !intConstant(op, kMeanAxes, &axes))
        return false;
    // Only the spatial mean (axes 1 and 2, in either order or counted from
    // the end) is what these models use: a global average pool.
    bool h = false, w = false;
    for (std::int32_t a : *axes) {
        const std::int32_t axis = a < 0 ? a + 4 : a;
        h |= axis == 1;
        w |= axis == 2;
        if (axis != 1 && axis != 2)
            return fail("mean over axis " + std::to_string(a) + " is not supported, only over height and width");
    }
    if (!h || !w || axes->size() != 2)
        return fail("mean over " + shapeText(*axes) + " is not supported, only over height and width");
    const std::vector<std::int32_t> shape =
        op.options.keepDims ? std::vector<std::int32_t>{d.n, 1, 1, d.c} : std::vector<std::int32_t>{d.n, d.c};
    return defineOutput(op, shape, &out) && addGlobalAverage(in, d, out, Activation::None);
}

bool GraphBuilder::addBinary(const OperatorDesc& op) {
    std::int32_t t[2];
    for (int slot = 0; slot < 2; ++slot) {
        if (!tensorAt(op, slot, &t[slot]))
            return false;
        if (m_Kind[t[slot]] == Kind::Constant && !m_Constants[t[slot]].empty())
            m_Keep[t[slot]] = 1; // read at every run
        else if (!activation(op, slot, &t[slot]))
            return false;
    }
    if (m_Kind[t[0]] == Kind::Constant && m_Kind[t[1]] == Kind::Constant)
        return fail("both operands are constants");
    // NumPy-style broadcast, aligned at the innermost dimension.
    const std::vector<std::int32_t>& a = m_Model.tensors[t[0]].shape;
    const std::vector<std::int32_t>& b = m_Model.tensors[t[1]].shape;
    if (a.size() > 4 || b.size() > 4)
        return fail("operands " + shapeText(a) + " and " + shapeText(b) + " have more than 4 dimensions");
    const std::size_t rank = std::max(a.size(), b.size());
    std::vector<std::int32_t> shape(rank);
    for (std::size_t i = 0; i < rank; ++i) {
        const std::int32_t x = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
        const std::int32_t y = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
        if (x != y && x != 1 && y != 1)
            return fail("operands " + shapeText(a) + " and " + shapeText(b) + " do not broadcast");
        shape[i] = std::max(x, y);
    }
    float lo, hi;
    if (!fusedRange(op.options.activation, &lo, &hi))
        return false;
    if (m_Summed >= 0 && op.builtinCode == builtin::kAdd && (t[0] == m_Summed || t[1] == m_Summed))
        return addFusedSum(op);
    std::int32_t out;
    if (!defineOutput(op, shape, &out))
        return false;
    if (op.builtinCode == builtin::kMul && lo == -std::numeric_limits<float>::infinity() &&
        hi == std::numeric_limits<float>::infinity() && addGatedSum(t, out))
        return true;
    auto kernel = std::make_shared<BroadcastBinary>(
        m_Kernels, op.builtinCode == builtin::kAdd ? BroadcastBinary::Op::Add : BroadcastBinary::Op::Mul, a, b, lo, hi);
    const std::int32_t in0 = t[0], in1 = t[1];
    const bool plainSum = op.builtinCode == builtin::kAdd && lo == -std::numeric_limits<float>::infinity() &&
                          hi == std::numeric_limits<float>::infinity() && a == b && a.size() == 4 &&
                          m_Kind[in0] == Kind::Activation && m_Kind[in1] == Kind::Activation;
    m_LastSum = plainSum ? SumStep{stepIndex(), m_Operator, in0, in1, out} : SumStep{};
    Graph* g = m_Graph;
    return addStep(0, [=]() -> std::function<void()> {
        const float *x = g->data(in0), *y = g->data(in1);
        float* z = g->data(out);
        return [=] { kernel->run(x, y, z); };
    });
}

bool GraphBuilder::addGatedSum(const std::int32_t (&t)[2], std::int32_t out) {
    if (m_Operator + 1 >= m_Model.operators.size() || m_Readers[out] != 1)
        return false;
    const std::vector<std::int32_t>& shape = m_Model.tensors[out].shape;
    const std::size_t channels = std::size_t(shape.back());
    const int pictureSlot = m_Model.tensors[t[0]].shape == shape ? 0 : 1;
    const std::int32_t x = t[pictureSlot], gate = t[1 - pictureSlot];
    const std::vector<std::int32_t>& gs = m_Model.tensors[gate].shape;
    if (shape.size() != 4 || m_Kind[x] != Kind::Activation || m_Model.tensors[x].shape != shape || gs.empty() ||
        std::size_t(gs.back()) != channels || elements(gate) != channels)
        return false;
    const OperatorDesc& add = m_Model.operators[m_Operator + 1];
    if (add.builtinCode != builtin::kAdd || add.inputs.size() != 2 || add.outputs.size() != 1 ||
        (add.inputs[0] == out) == (add.inputs[1] == out))
        return false;
    const std::int32_t y = add.inputs[0] == out ? add.inputs[1] : add.inputs[0];
    float lo, hi;
    if (m_Kind[y] != Kind::Activation || m_Model.tensors[y].shape != shape ||
        !activationRange(add.options.activation, &lo, &hi))
        return false;
    m_Last[y] = stepIndex();
    m_Summed = out;
    m_LastGated = {stepIndex(), m_Operator, x, gate, y, out, lo, hi};
    auto kernel = std::make_shared<GatedSum>(m_Kernels, elements(out) / channels, channels, lo, hi);
    Graph* g = m_Graph;
    return addStep(0, [=]() -> std::function<void()> {
        const float *px = g->data(x), *pg = g->data(gate), *py = g->data(y);
        float* po = g->data(out);
        return [=] { kernel->run(px, pg, py, po); };
    });
}

bool GraphBuilder::addFusedSum(const OperatorDesc& add) {
    std::int32_t out;
    if (!defineOutput(add, m_Model.tensors[m_Summed].shape, &out))
        return false;
    // The producer's step writes straight into this operator's output,
    // also through a RELU it absorbed.
    for (std::int32_t& a : m_Graph->m_Alias)
        if (a == m_Summed)
            a = out;
    m_Graph->m_Alias[m_Summed] = out;
    m_First[out] = m_First[m_Summed];
    m_Summed = -1;
    return true;
}

bool GraphBuilder::addUnary(const OperatorDesc& op) {
    if (m_Absorbed >= 0 && !op.inputs.empty() && op.inputs[0] == m_Absorbed)
        return addAbsorbedClamp(op);
    std::int32_t in, out;
    if (!activation(op, kInput, &in) || !defineOutput(op, m_Model.tensors[in].shape, &out))
        return false;
    std::shared_ptr<Unary> kernel;
    switch (op.builtinCode) {
    case builtin::kHardSwish: kernel = std::make_shared<Unary>(m_Kernels, Unary::Kind::HardSwish, elements(in)); break;
    case builtin::kLogistic: kernel = std::make_shared<Unary>(m_Kernels, Unary::Kind::Sigmoid, elements(in)); break;
    default: { // RELU, RELU6: a clamp
        const float hi = op.builtinCode == builtin::kRelu6 ? 6.0f : std::numeric_limits<float>::infinity();
        kernel = std::make_shared<Unary>(m_Kernels, Unary::Kind::Clamp, elements(in), 0.0f, hi);
        break;
    }
    }
    return addKernel(0, in, out, [kernel](const float* x, float* y) { kernel->run(x, y); });
}

bool GraphBuilder::addResizeBilinear(const OperatorDesc& op) {
    std::int32_t in, out;
    Nhwc d;
    const std::vector<std::int32_t>* size;
    if (!activationNhwc(op, kInput, &in, &d) || !intConstant(op, kResizeSize, &size))
        return false;
    if (size->size() != 2 || (*size)[0] < 1 || (*size)[1] < 1 || (*size)[0] > (1 << 16) || (*size)[1] > (1 << 16))
        return fail("output size " + shapeText(*size) + " is not two positive extents");
    const OpOptions& o = op.options;
    if (o.alignCorners && o.halfPixelCenters)
        return fail("align_corners and half_pixel_centers are both set");
    const ResizeBilinear::Mode mode = o.alignCorners       ? ResizeBilinear::Mode::AlignCorners
                                      : o.halfPixelCenters ? ResizeBilinear::Mode::HalfPixel
                                                           : ResizeBilinear::Mode::Legacy;
    const int oh = (*size)[0], ow = (*size)[1];
    if (!defineOutput(op, {d.n, oh, ow, d.c}, &out))
        return false;
    auto kernel = std::make_shared<ResizeBilinear>(m_Kernels, d.h, d.w, d.c, oh, ow, mode);
    m_LastResize = {stepIndex(), m_Operator, kernel, in, out};
    return addKernel(kernel->bytes(), in, out,
                     [kernel, images = std::size_t(d.n)](const float* x, float* y) { kernel->run(x, y, images); });
}

bool GraphBuilder::addOperator(const OperatorDesc& op) {
    switch (op.builtinCode) {
    case builtin::kDequantize: return addDequantize(op);
    case builtin::kConv2d: return addConvolution(op, false);
    case builtin::kDepthwiseConv2d: return addConvolution(op, true);
    case builtin::kAveragePool2d: return addAveragePool(op);
    case builtin::kMean: return addMean(op);
    case builtin::kAdd:
    case builtin::kMul: return addBinary(op);
    case builtin::kHardSwish:
    case builtin::kLogistic:
    case builtin::kRelu:
    case builtin::kRelu6: return addUnary(op);
    case builtin::kResizeBilinear: return addResizeBilinear(op);
    case builtin::kCustom:
        if (op.customCode == kTransposeConvCustomCode)
            return addTransposeConvolution(op);
        return fail("custom operator is not supported");
    default: return fail("operator is not supported");
    }
}

bool GraphBuilder::planArena() {
    std::vector<Placement> buffers;
    for (std::size_t t = 0; t < m_Model.tensors.size(); ++t) {
        if (m_Kind[t] != Kind::Activation || m_Graph->m_Alias[t] >= 0 || m_Scratch[t])
            continue;
        std::size_t bytes = elements(std::int32_t(t)) * sizeof(float);
        bytes = (bytes + kArenaAlignment - 1) / kArenaAlignment * kArenaAlignment;
        buffers.push_back({std::int32_t(t), bytes, m_First[t], m_Last[t]});
    }
    m_Graph->m_ArenaOffset.assign(m_Model.tensors.size(), kNotInArena);
    const std::size_t total = placeBuffers(buffers, &m_Graph->m_ArenaOffset);
    if (total > Graph::kMaxArenaBytes)
        return fail("activations need " + std::to_string(total) + " bytes, above the limit of " +
                    std::to_string(Graph::kMaxArenaBytes));
    m_Graph->m_Arena = ActivationArena::make(total);
    if (m_Graph->m_Arena == nullptr)
        return fail("out of memory for " + std::to_string(total) + " bytes of activations");
    m_Graph->m_ArenaBytes = total;
    return true;
}

bool GraphBuilder::build() {
    if (!checkShapes() || !readConstants())
        return false;
    for (const OperatorDesc& op : m_Model.operators)
        for (std::int32_t t : op.inputs)
            if (t >= 0 && std::size_t(t) < m_Readers.size())
                ++m_Readers[t];
    for (std::int32_t t : m_Model.outputs)
        ++m_Readers[t];
    m_Graph->m_Alias.assign(m_Model.tensors.size(), -1);
    for (std::int32_t t : m_Model.inputs) {
        if (TensorType(m_Model.tensors[t].type) != TensorType::Float32 || m_Kind[t] != Kind::Unseen)
            return fail("input " + tensorText(t) + " is not a float32 tensor to fill");
        m_Kind[t] = Kind::Activation;
        m_First[t] = m_Last[t] = -1;
    }
    for (std::size_t i = 0; i < m_Model.operators.size(); ++i) {
        const OperatorDesc& op = m_Model.operators[i];
        m_Operator = i;
        m_Label = "operator " + std::to_string(i) + " (" +
                 (op.builtinCode == builtin::kCustom ? op.customCode : builtinName(op.builtinCode)) + ")";
        if (!addOperator(op))
            return false;
    }
    m_Label = "model";
    for (std::int32_t t : m_Model.outputs) {
        if (m_Kind[t] != Kind::Activation)
            return fail("output " + tensorText(t) + " is not computed by any operator");
        m_Last[t] = stepIndex();
    }
    if (!planArena())
        return false;
    // Weights went into the kernels' packed copies; only constants that
    // elementwise operators read at run time stay.
    m_Graph->m_Constants.resize(m_Model.tensors.size());
    for (std::size_t t = 0; t < m_Model.tensors.size(); ++t)
        if (m_Keep[t])
            m_Graph->m_Constants[t] = std::move(m_Constants[t]);
    m_Graph->bindSteps();
    m_Graph->m_Shapes.reserve(m_Model.tensors.size());
    for (const TensorDesc& t : m_Model.tensors)
        m_Graph->m_Shapes.push_back(t.shape);
    m_Graph->m_Inputs = m_Model.inputs;
    m_Graph->m_Outputs = m_Model.outputs;
    return true;
}

Graph::Graph() = default;

Graph::~Graph() = default;

void Graph::bindSteps() {
    for (Step& step : m_Steps)
        step.kernel = step.bind();
}

bool Graph::shareArena(const std::shared_ptr<ActivationArena>& arena) {
    if (!arena || arena->bytes() < m_ArenaBytes)
        return false;
    if (arena == m_Arena)
        return true;
    m_Arena = arena;
    bindSteps();
    return true;
}

std::unique_ptr<Graph> Graph::build(const ModelDesc& model, const Options& options, std::string* error) {
    std::unique_ptr<Graph> g(new Graph());
    g->m_Path = kernelTable(options.kernels).path;
    GraphBuilder builder(model, options, g.get(), error);
    // Sizes are checked before each allocation; running out of memory
    // below those limits is refused the same way, never thrown at the caller.
    try {
        if (!builder.build())
            return nullptr;
    } catch (const std::bad_alloc&) {
        *error = "out of memory preparing the model";
        return nullptr;
    }
    return g;
}

float* Graph::data(std::int32_t tensor) {
    if (m_Alias[tensor] >= 0)
        tensor = m_Alias[tensor];
    if (m_ArenaOffset[tensor] != kNotInArena)
        return m_Arena->data() + m_ArenaOffset[tensor] / sizeof(float);
    return m_Constants[tensor].empty() ? nullptr : m_Constants[tensor].data();
}

bool Graph::run(std::string* error) {
    for (std::size_t i = 0; i < m_Steps.size(); ++i)
        if (!runStep(i, error))
            return false;
    return true;
}

bool Graph::runStep(std::size_t step, std::string*) {
    m_Steps[step].kernel();
    return true;
}

std::size_t Graph::stepCount() const { return m_Steps.size(); }
std::size_t Graph::stepOperator(std::size_t step) const { return m_Steps[step].modelOperator; }
const std::string& Graph::stepLabel(std::size_t step) const { return m_Steps[step].label; }

std::size_t Graph::memoryBytes() const {
    std::size_t bytes = m_ArenaBytes + m_KernelBytes;
    for (const std::vector<float>& c : m_Constants)
        bytes += c.size() * sizeof(float);
    return bytes;
}

} // namespace awseg
