/*
 * Turns the bytes of a TFLite flatbuffer into a ModelDesc and checks the indices that link its
 * tables on the way. One fb::Reader goes through all the helpers and carries the error state: a
 * helper records a problem with r.fail(), the loops stop on r.failed(), and parseModel throws the
 * half-filled description away at the end. The order of reading matters. Operator codes and
 * buffers come first, then tensors, then operators, because each step checks its indices against
 * the counts left by the earlier ones.
 */
#include "model.h"

#include <cstring>

#include "flatbuffer.h"

namespace awseg {

namespace {

// Field ids of the TFLite schema tables read here.
namespace model_field { enum { kVersion = 0, kOperatorCodes = 1, kSubgraphs = 2, kBuffers = 4 }; }
namespace opcode_field { enum { kDeprecatedBuiltinCode = 0, kCustomCode = 1, kBuiltinCode = 3 }; }
namespace subgraph_field { enum { kTensors = 0, kInputs = 1, kOutputs = 2, kOperators = 3 }; }
namespace tensor_field { enum { kShape = 0, kType = 1, kBuffer = 2, kName = 3 }; }
namespace buffer_field { enum { kData = 0, kOffset = 1, kSize = 2 }; }
namespace operator_field {
enum { kOpcodeIndex = 0, kInputs = 1, kOutputs = 2, kBuiltinOptionsType = 3, kBuiltinOptions = 4, kCustomOptions = 5 };
}

// BuiltinOptions union member ids of the option tables read here.
namespace options_type {
// readOptions compares the stored type with these before it reads a field, because the same field
// id means different things in different tables: id 3 is the activation of a convolution but the
// depth multiplier of a depthwise one.
constexpr std::uint8_t kConv2d = 1, kDepthwiseConv2d = 2, kPool2d = 5, kAdd = 11, kResizeBilinear = 15,
                       kMul = 21, kReducer = 27;
}

// Tensors per model, operators per subgraph and dimensions per tensor are
// bounded by the file size already; these caps keep a hostile file from
// spending minutes of load time on millions of tiny entries.
constexpr std::size_t kMaxTensors = 1 << 16;
constexpr std::size_t kMaxOperators = 1 << 16;
constexpr std::size_t kMaxRank = 8;
constexpr std::size_t kMaxOperatorArity = 16;

// Copies the vector's int32 entries. The loop ends at the first failure, and a reader that had
// failed before gives an empty result, so the size may be less than v.count and only r.failed()
// tells whether the indices are complete.
std::vector<std::int32_t> readIndices(fb::Reader& r, const fb::Vector& v) {
    std::vector<std::int32_t> out;
    out.reserve(v.count);
    for (std::size_t i = 0; i < v.count && !r.failed(); ++i)
        out.push_back(r.i32At(v, i));
    return out;
}

// Accepts 1 to 65536, the same upper bound as kMaxExtent in ops.cc, so a stride or dilation that
// loads also passes the range test of the axis planners. A refused value is still returned; it
// goes no further because parseModel drops the description.
int positive(fb::Reader& r, const fb::Table& t, int field, const char* name) {
    const std::int32_t v = r.i32(t, field, name, 1);
    if (v < 1 || v > (1 << 16))
        r.fail(t.path + "." + name + ": value " + std::to_string(v) + " is out of range");
    return v;
}

// The three option tables read with this helper keep padding at field 0. The enum has the stored
// values, so a plain cast is enough once the byte is known to be 0 or 1.
Padding padding(fb::Reader& r, const fb::Table& t) {
    const std::uint8_t v = r.u8(t, 0, "padding");
    if (v > 1)
        r.fail(t.path + ".padding: unknown padding " + std::to_string(v));
    return Padding(v);
}

// The field id is a parameter because its place differs: 3 in CONV_2D, 4 in DEPTHWISE_CONV_2D, 5
// in pooling, 0 in ADD and MUL. Tanh and SignBit (4 and 5) are accepted here although they are no
// clamp; activationRange returns false for them.
Activation activation(fb::Reader& r, const fb::Table& t, int field) {
    const std::uint8_t v = r.u8(t, field, "fused_activation_function");
    if (v > 5)
        r.fail(t.path + ".fused_activation_function: unknown activation " + std::to_string(v));
    return Activation(v);
}

// Reads the options table of the operators that have one. An absent table
// means all defaults; a table of another type than the operator's is refused.
void readOptions(fb::Reader& r, const fb::Table& op, std::int32_t code, OperatorDesc* out) {
    const std::uint8_t type = r.u8(op, operator_field::kBuiltinOptionsType, "builtin_options_type");
    const fb::Table t = r.table(op, operator_field::kBuiltinOptions, "builtin_options");
    // Without options the fields keep the defaults of OpOptions. For an average pool that leaves a
    // 0 x 0 filter, a size planWindowAxis turns down.
    if (r.failed() || !t.present)
        return;
    // Records the mismatch and returns false, so that the cases below leave before they read
    // fields by the ids of the wrong table.
    auto expect = [&](std::uint8_t want) {
        if (type != want)
            r.fail(op.path + ".builtin_options_type: " + std::to_string(type) + " does not fit " +
                   builtinName(code) + " (expects " + std::to_string(want) + ")");
        return type == want;
    };
    OpOptions& o = out->options;
    switch (code) {
    case builtin::kConv2d:
        if (!expect(options_type::kConv2d))
            return;
        o.padding = padding(r, t);
        // Width is field 1 and height field 2. Swapping them would go unnoticed with square
        // strides such as 2 x 2.
        o.strideW = positive(r, t, 1, "stride_w");
        o.strideH = positive(r, t, 2, "stride_h");
        o.activation = activation(r, t, 3);
        o.dilationW = positive(r, t, 4, "dilation_w_factor");
        o.dilationH = positive(r, t, 5, "dilation_h_factor");
        break;
    case builtin::kDepthwiseConv2d:
        if (!expect(options_type::kDepthwiseConv2d))
            return;
        o.padding = padding(r, t);
        o.strideW = positive(r, t, 1, "stride_w");
        o.strideH = positive(r, t, 2, "stride_h");
        // The multiplier takes field 3, which moves the activation and the dilations one id
        // further than in CONV_2D.
        o.depthMultiplier = positive(r, t, 3, "depth_multiplier");
        o.activation = activation(r, t, 4);
        o.dilationW = positive(r, t, 5, "dilation_w_factor");
        o.dilationH = positive(r, t, 6, "dilation_h_factor");
        break;
    case builtin::kAveragePool2d:
        if (!expect(options_type::kPool2d))
            return;
        o.padding = padding(r, t);
        o.strideW = positive(r, t, 1, "stride_w");
        o.strideH = positive(r, t, 2, "stride_h");
        o.filterW = positive(r, t, 3, "filter_width");
        o.filterH = positive(r, t, 4, "filter_height");
        o.activation = activation(r, t, 5);
        break;
    case builtin::kAdd:
        if (expect(options_type::kAdd))
            o.activation = activation(r, t, 0);
        break;
    case builtin::kMul:
        if (expect(options_type::kMul))
            o.activation = activation(r, t, 0);
        break;
    case builtin::kResizeBilinear:
        if (!expect(options_type::kResizeBilinear))
            return;
        // The flags start at field 2, since ids 0 and 1 belong to the schema's retired output size
        // fields.
        o.alignCorners = r.u8(t, 2, "align_corners") != 0;
        o.halfPixelCenters = r.u8(t, 3, "half_pixel_centers") != 0;
        break;
    // The axes of MEAN are an input tensor, not an option, so keep_dims is all there is to read.
    case builtin::kMean:
        if (expect(options_type::kReducer))
            o.keepDims = r.u8(t, 0, "keep_dims") != 0;
        break;
    default:
        break; // options of operators the runtime does not run are not read
    }
}

// One entry of the model's operator code list. Operators refer to an entry by its position, so the
// list must keep the file's order and skip nothing.
struct OpCode {
    std::int32_t builtin;
    std::string custom;
};

std::vector<OpCode> readOpCodes(fb::Reader& r, const fb::Table& root) {
    const fb::Vector v = r.vector(root, model_field::kOperatorCodes, "operator_codes", 4);
    std::vector<OpCode> codes;
    for (std::size_t i = 0; i < v.count && !r.failed(); ++i) {
        const fb::Table t = r.tableAt(v, i);
        // Codes above 127 live only in the newer int field; older writers
        // filled only the byte. The larger of the two is the real one.
        const std::int32_t deprecated = std::int8_t(r.u8(t, opcode_field::kDeprecatedBuiltinCode, "deprecated_builtin_code"));
        const std::int32_t current = r.i32(t, opcode_field::kBuiltinCode, "builtin_code");
        // An older file with 3 in the byte and 0 in the int gives 3, CONV_2D. For a code such as
        // 150 the byte holds the placeholder 127, and the int wins. The result is negative only if
        // both fields are.
        const std::int32_t code = deprecated > current ? deprecated : current;
        if (code < 0)
            r.fail(t.path + ".builtin_code: negative code " + std::to_string(code));
        codes.push_back({code, r.string(t, opcode_field::kCustomCode, "custom_code")});
    }
    return codes;
}

// Must run before readTensors, which checks buffer indices against m->buffers. An empty buffer
// gets an entry too, with null data and size 0, as positions must match the file's; tensors
// without constant data refer to such buffers.
void readBuffers(fb::Reader& r, const fb::Table& root, ModelDesc* m) {
    const fb::Vector v = r.vector(root, model_field::kBuffers, "buffers", 4);
    m->buffers.reserve(v.count);
    for (std::size_t i = 0; i < v.count && !r.failed(); ++i) {
        const fb::Table t = r.tableAt(v, i);
        const fb::Vector bytes = r.vector(t, buffer_field::kData, "data", 1);
        BufferDesc b;
        if (bytes.count) {
            b.data = r.data() + bytes.pos;
            b.size = bytes.count;
        } else {
            // Large models keep buffers after the flatbuffer, located by
            // offset and size from the start of the file.
            const std::uint64_t offset = r.u64(t, buffer_field::kOffset, "offset");
            const std::uint64_t size = r.u64(t, buffer_field::kSize, "size");
            // Offsets 0 and 1 do not count as a location, and a size of 0 leaves the buffer empty.
            if (offset > 1 && size) {
                // The size is compared with what remains after the offset because offset + size
                // could wrap around in 64 bits. In a file of 1000 bytes, offset 900 allows a size
                // of up to 100. The first test keeps the subtraction from going below zero.
                if (offset > r.size() || size > r.size() - offset)
                    r.fail(t.path + ": external data at offset " + std::to_string(offset) + " of " +
                           std::to_string(size) + " bytes lies outside the file");
                else {
                    b.data = r.data() + offset;
                    // The cast loses nothing: the size was just found to be no larger than the
                    // file.
                    b.size = std::size_t(size);
                }
            }
        }
        m->buffers.push_back(b);
    }
}

void readTensors(fb::Reader& r, const fb::Table& sg, ModelDesc* m) {
    const fb::Vector v = r.vector(sg, subgraph_field::kTensors, "tensors", 4);
    // Tested before the reserve below, so an excessive count allocates nothing here.
    if (v.count > kMaxTensors) {
        r.fail(v.path + ": " + std::to_string(v.count) + " tensors, more than " + std::to_string(kMaxTensors));
        return;
    }
    m->tensors.reserve(v.count);
    for (std::size_t i = 0; i < v.count && !r.failed(); ++i) {
        const fb::Table t = r.tableAt(v, i);
        TensorDesc d;
        const fb::Vector shape = r.vector(t, tensor_field::kShape, "shape", 4);
        if (shape.count > kMaxRank)
            r.fail(shape.path + ": rank " + std::to_string(shape.count) + " is above " + std::to_string(kMaxRank));
        // After a rank failure this returns an empty shape, as readIndices does not start on a
        // failed reader.
        d.shape = readIndices(r, shape);
        d.type = r.u8(t, tensor_field::kType, "type");
        d.buffer = r.u32(t, tensor_field::kBuffer, "buffer");
        d.name = r.string(t, tensor_field::kName, "name");
        // Skipped after an earlier failure, when d.buffer may not be a value from the file. With
        // 10 buffers, 9 is the last valid index.
        if (!r.failed() && d.buffer >= m->buffers.size())
            r.fail(t.path + ".buffer: index " + std::to_string(d.buffer) + " but the model has " +
                   std::to_string(m->buffers.size()) + " buffers");
        m->tensors.push_back(std::move(d));
    }
}

// allowOmitted lets -1 through, which stands for an optional operand left out, such as a bias. It
// is set for operator inputs only; operator outputs and the graph's own inputs and outputs must
// name a real tensor.
void checkTensorIndices(fb::Reader& r, const std::vector<std::int32_t>& ids, const std::string& path,
                        std::size_t tensorCount, bool allowOmitted) {
    for (std::size_t i = 0; i < ids.size() && !r.failed(); ++i) {
        const std::int32_t id = ids[i];
        if ((id == -1 && allowOmitted) || (id >= 0 && std::size_t(id) < tensorCount))
            continue;
        r.fail(path + "[" + std::to_string(i) + "]: tensor index " + std::to_string(id) + " but the subgraph has " +
               std::to_string(tensorCount) + " tensors");
    }
}

void readOperators(fb::Reader& r, const fb::Table& sg, const std::vector<OpCode>& codes, ModelDesc* m) {
    const fb::Vector v = r.vector(sg, subgraph_field::kOperators, "operators", 4);
    if (v.count > kMaxOperators) {
        r.fail(v.path + ": " + std::to_string(v.count) + " operators, more than " + std::to_string(kMaxOperators));
        return;
    }
    m->operators.reserve(v.count);
    for (std::size_t i = 0; i < v.count && !r.failed(); ++i) {
        const fb::Table t = r.tableAt(v, i);
        OperatorDesc op;
        const std::uint32_t index = r.u32(t, operator_field::kOpcodeIndex, "opcode_index");
        // codes[index] below is a plain vector access, so neither an index beyond the list nor one
        // from a failed read may get that far.
        if (!r.failed() && index >= codes.size()) {
            r.fail(t.path + ".opcode_index: " + std::to_string(index) + " but the model has " +
                   std::to_string(codes.size()) + " operator codes");
            break;
        }
        if (r.failed())
            break;
        op.builtinCode = codes[index].builtin;
        op.customCode = codes[index].custom;
        const fb::Vector in = r.vector(t, operator_field::kInputs, "inputs", 4);
        const fb::Vector out = r.vector(t, operator_field::kOutputs, "outputs", 4);
        if (in.count > kMaxOperatorArity || out.count > kMaxOperatorArity)
            r.fail(t.path + ": " + std::to_string(in.count) + " inputs and " + std::to_string(out.count) +
                   " outputs, more than any known operator has");
        op.inputs = readIndices(r, in);
        op.outputs = readIndices(r, out);
        checkTensorIndices(r, op.inputs, in.path, m->tensors.size(), true);
        checkTensorIndices(r, op.outputs, out.path, m->tensors.size(), false);
        readOptions(r, t, op.builtinCode, &op);
        const fb::Vector custom = r.vector(t, operator_field::kCustomOptions, "custom_options", 1);
        if (custom.count) {
            // Kept as raw bytes inside the caller's file, not copied; parseTransposeConvOptions
            // decodes such a block.
            op.customOptions = r.data() + custom.pos;
            op.customOptionsSize = custom.count;
        }
        m->operators.push_back(std::move(op));
    }
}

} // namespace

// The position in the table is the code, so adding or dropping an entry in the middle renames all
// that follow: 3 must stay CONV_2D and 40 MEAN.
std::string builtinName(std::int32_t code) {
    // The builtin codes 0..41 in schema order; later ones by need.
    static const char* const kNames[] = {
        "ADD", "AVERAGE_POOL_2D", "CONCATENATION", "CONV_2D", "DEPTHWISE_CONV_2D", "DEPTH_TO_SPACE",
        "DEQUANTIZE", "EMBEDDING_LOOKUP", "FLOOR", "FULLY_CONNECTED", "HASHTABLE_LOOKUP", "L2_NORMALIZATION",
        "L2_POOL_2D", "LOCAL_RESPONSE_NORMALIZATION", "LOGISTIC", "LSH_PROJECTION", "LSTM", "MAX_POOL_2D",
        "MUL", "RELU", "RELU_N1_TO_1", "RELU6", "RESHAPE", "RESIZE_BILINEAR", "RNN", "SOFTMAX",
        "SPACE_TO_DEPTH", "SVDF", "TANH", "CONCAT_EMBEDDINGS", "SKIP_GRAM", "CALL", "CUSTOM",
        "EMBEDDING_LOOKUP_SPARSE", "PAD", "UNIDIRECTIONAL_SEQUENCE_RNN", "GATHER", "BATCH_TO_SPACE_ND",
        "SPACE_TO_BATCH_ND", "TRANSPOSE", "MEAN", "SUB",
    };
    if (code >= 0 && std::size_t(code) < sizeof kNames / sizeof kNames[0])
        return kNames[code];
    if (code == builtin::kHardSwish)
        return "HARD_SWISH";
    return "builtin operator " + std::to_string(code);
}

std::unique_ptr<ModelDesc> parseModel(const std::uint8_t* data, std::size_t size, std::string* error) {
    fb::Reader r(data, size);
    // The identifier occupies bytes 4 to 7, after the root offset. Shorter input skips the
    // comparison, which would read past its end.
    if (size >= 8 && std::memcmp(data + 4, "TFL3", 4) != 0) {
        *error = "model file: no TFL3 identifier, not a TFLite model";
        return nullptr;
    }
    const fb::Table root = r.root("Model");
    auto m = std::make_unique<ModelDesc>();
    const std::vector<OpCode> codes = readOpCodes(r, root);
    readBuffers(r, root, m.get());
    const fb::Vector subgraphs = r.vector(root, model_field::kSubgraphs, "subgraphs", 4);
    if (!r.failed() && subgraphs.count == 0)
        r.fail("Model.subgraphs: the model has no subgraph");
    if (!r.failed()) {
        // Only the main subgraph runs; the models served have just one.
        const fb::Table sg = r.tableAt(subgraphs, 0);
        readTensors(r, sg, m.get());
        const fb::Vector in = r.vector(sg, subgraph_field::kInputs, "inputs", 4);
        const fb::Vector out = r.vector(sg, subgraph_field::kOutputs, "outputs", 4);
        m->inputs = readIndices(r, in);
        m->outputs = readIndices(r, out);
        checkTensorIndices(r, m->inputs, in.path, m->tensors.size(), false);
        checkTensorIndices(r, m->outputs, out.path, m->tensors.size(), false);
        readOperators(r, sg, codes, m.get());
    }
    // The one place where failures of the helpers above become a null result. Whatever they had
    // filled in by then is freed with m.
    if (r.failed()) {
        *error = "model file: " + r.error();
        return nullptr;
    }
    return m;
}

} // namespace awseg
