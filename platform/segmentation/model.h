// Description of a TFLite model as read from its file: tensors, constant
// buffers and operators with their options, nothing interpreted yet. Buffers
// point into the caller's bytes, which must outlive the description.
#ifndef AW_SEGMENTATION_MODEL_H
#define AW_SEGMENTATION_MODEL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace awseg {

// TFLite TensorType values this runtime can meet.
enum class TensorType : std::uint8_t { Float32 = 0, Float16 = 1, Int32 = 2 };

// TFLite BuiltinOperator values of the operators the runtime knows.
namespace builtin {
constexpr std::int32_t kAdd = 0;
constexpr std::int32_t kAveragePool2d = 1;
constexpr std::int32_t kConv2d = 3;
constexpr std::int32_t kDepthwiseConv2d = 4;
constexpr std::int32_t kDequantize = 6;
constexpr std::int32_t kLogistic = 14;
constexpr std::int32_t kMul = 18;
constexpr std::int32_t kRelu = 19;
constexpr std::int32_t kRelu6 = 21;
constexpr std::int32_t kResizeBilinear = 23;
constexpr std::int32_t kCustom = 32;
constexpr std::int32_t kMean = 40;
constexpr std::int32_t kHardSwish = 117;
} // namespace builtin

// Name of a builtin operator code for messages ("CONV_2D"), or
// "builtin operator <code>" for codes without a name here.
std::string builtinName(std::int32_t code);

enum class Padding : std::uint8_t { Same = 0, Valid = 1 };

// TFLite ActivationFunctionType.
enum class Activation : std::uint8_t { None = 0, Relu = 1, ReluN1To1 = 2, Relu6 = 3, Tanh = 4, SignBit = 5 };

// Union of the builtin options the known operators carry; each operator
// fills the fields of its own options table, the rest keep defaults.
struct OpOptions {
    Padding padding = Padding::Same;
    int strideW = 1, strideH = 1;
    int dilationW = 1, dilationH = 1;
    int depthMultiplier = 1;
    int filterW = 0, filterH = 0;
    Activation activation = Activation::None;
    bool keepDims = false;
    bool alignCorners = false;
    bool halfPixelCenters = false;
};

struct TensorDesc {
    std::vector<std::int32_t> shape;
    std::uint8_t type = 0;   // TensorType value as stored, may be unknown
    std::uint32_t buffer = 0;
    std::string name;
};

struct BufferDesc {
    const std::uint8_t* data = nullptr; // null when the buffer is empty
    std::size_t size = 0;
};

struct OperatorDesc {
    std::int32_t builtinCode = 0;
    std::string customCode;              // for builtin::kCustom
    std::vector<std::int32_t> inputs;    // tensor indices, -1 for an omitted optional input
    std::vector<std::int32_t> outputs;
    OpOptions options;
    const std::uint8_t* customOptions = nullptr;
    std::size_t customOptionsSize = 0;
};

struct ModelDesc {
    std::vector<TensorDesc> tensors;
    std::vector<BufferDesc> buffers;
    std::vector<OperatorDesc> operators;
    std::vector<std::int32_t> inputs;
    std::vector<std::int32_t> outputs;
};

// Reads a TFLite flatbuffer. Everything in `data` is untrusted: returns null
// and sets *error to a message naming the table, field and offset at fault.
// Indices between tables (tensor, buffer, opcode) are checked here too.
std::unique_ptr<ModelDesc> parseModel(const std::uint8_t* data, std::size_t size, std::string* error);

} // namespace awseg

#endif // AW_SEGMENTATION_MODEL_H
