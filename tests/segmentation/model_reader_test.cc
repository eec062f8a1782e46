// The model file reader on the served models and on damaged copies of
// them: every damaged file is refused with a message, never crashes, and a
// file that still loads still runs.
#include <cstring>

#include <gtest/gtest.h>

#include "flatbuffer.h"
#include "model.h"
#include "segmenter.h"
#include "test_support.h"

namespace awseg::test {
namespace {

const char* const kLandscape = "models/selfie_segmentation_landscape.tflite";

// Where field `field` of table `t` is stored, to patch it in a copy.
std::size_t fieldPosition(const std::vector<std::uint8_t>& file, const fb::Table& t, int field) {
    std::uint16_t off = 0;
    std::memcpy(&off, file.data() + t.vtable + 4 + 2 * field, 2);
    return t.pos + off;
}

void put32(std::vector<std::uint8_t>& file, std::size_t pos, std::uint32_t v) { std::memcpy(file.data() + pos, &v, 4); }

// Field ids of the schema, as the reader's tests see them.
constexpr int kModelOperatorCodes = 1, kModelSubgraphs = 2, kSubgraphTensors = 0, kTensorBuffer = 2,
              kOpcodeBuiltin = 3, kOpcodeDeprecatedBuiltin = 0;

class ServedModelFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_File = readAsset(kLandscape);
        ASSERT_FALSE(m_File.empty());
    }
    std::unique_ptr<ModelDesc> parse(const std::vector<std::uint8_t>& bytes, std::string* error) {
        return parseModel(bytes.data(), bytes.size(), error);
    }
    std::string refusal(const std::vector<std::uint8_t>& bytes) {
        std::string error;
        EXPECT_FALSE(Segmenter::loadFromMemory(bytes.data(), bytes.size(), &error)) << "damaged file loaded";
        EXPECT_FALSE(error.empty());
        return error;
    }
    std::vector<std::uint8_t> m_File;
};

TEST_F(ServedModelFileTest, ReadsTensorsOperatorsAndCustomOptions) {
    std::string error;
    auto m = parse(m_File, &error);
    ASSERT_TRUE(m) << error;
    EXPECT_EQ(m->tensors.size(), 370u);
    EXPECT_EQ(m->operators.size(), 246u);
    ASSERT_EQ(m->inputs.size(), 1u);
    EXPECT_EQ(m->tensors[m->inputs[0]].shape, (std::vector<std::int32_t>{1, 144, 256, 3}));
    EXPECT_EQ(m->tensors[m->inputs[0]].name, "input_1");
    // The one custom operator is the final upsampling, with its parameters
    // as a raw struct: SAME (1), stride 2 by 2.
    const OperatorDesc& up = m->operators[244];
    EXPECT_EQ(up.builtinCode, builtin::kCustom);
    EXPECT_EQ(up.customCode, "Convolution2DTransposeBias");
    const std::vector<std::uint8_t> want{1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0};
    ASSERT_EQ(up.customOptionsSize, want.size());
    EXPECT_EQ(std::vector<std::uint8_t>(up.customOptions, up.customOptions + up.customOptionsSize), want);
    // Options tables: the first convolution is 3x3 stride 2 SAME.
    EXPECT_EQ(m->operators[2].builtinCode, builtin::kConv2d);
    EXPECT_EQ(m->operators[2].options.strideW, 2);
    EXPECT_EQ(m->operators[2].options.padding, Padding::Same);
    EXPECT_EQ(m->operators[167].builtinCode, builtin::kResizeBilinear);
    EXPECT_TRUE(m->operators[167].options.halfPixelCenters);
}

TEST_F(ServedModelFileTest, RefusesEveryTruncation) {
    // Flatbuffers are written back to front, so the constants a model needs
    // sit at its end: every cut loses something. All short prefixes, then a
    // spread of longer ones.
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n < 96; ++n)
        lengths.push_back(n);
    for (std::size_t n = 96; n < m_File.size(); n += 997)
        lengths.push_back(n);
    lengths.push_back(m_File.size() - 1);
    for (std::size_t n : lengths) {
        const std::vector<std::uint8_t> prefix(m_File.begin(), m_File.begin() + std::ptrdiff_t(n));
        SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
        refusal(prefix);
    }
}

TEST_F(ServedModelFileTest, FlippedBytesNeverCrash) {
    Random rng(2024);
    int refused = 0;
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<std::uint8_t> copy = m_File;
        const int flips = 1 + int(rng.next() % 4);
        // Most of the file is weights, where a flip only changes a number;
        // aim half the trials at the first 16 KB, where tables and offsets are.
        const std::size_t span = trial % 2 ? copy.size() : std::min<std::size_t>(copy.size(), 16384);
        for (int f = 0; f < flips; ++f)
            copy[rng.next() % span] ^= std::uint8_t(1u << (rng.next() % 8));
        std::string error;
        auto s = Segmenter::loadFromMemory(copy.data(), copy.size(), &error);
        if (!s) {
            EXPECT_FALSE(error.empty());
            ++refused;
            continue;
        }
        std::fill(s->input(), s->input() + std::size_t(s->width()) * s->height() * 3, 0.5f);
        EXPECT_TRUE(s->run(&error)) << error;
    }
    EXPECT_GT(refused, 0); // the structure was hit at least sometimes
}

TEST_F(ServedModelFileTest, RootOffsetOutsideTheFile) {
    put32(m_File, 0, 0xfffffff0u);
    EXPECT_NE(refusal(m_File).find("outside the file"), std::string::npos);
}

TEST_F(ServedModelFileTest, HugeTensorCountIsRefusedBeforeAllocating) {
    fb::Reader r(m_File.data(), m_File.size());
    const fb::Table root = r.root("Model");
    const fb::Table sg = r.tableAt(r.vector(root, kModelSubgraphs, "subgraphs", 4), 0);
    const fb::Vector tensors = r.vector(sg, kSubgraphTensors, "tensors", 4);
    ASSERT_FALSE(r.failed()) << r.error();
    put32(m_File, tensors.pos - 4, 0xffffffffu);
    const std::string error = refusal(m_File);
    EXPECT_NE(error.find("Model.subgraphs[0].tensors"), std::string::npos) << error;
    EXPECT_NE(error.find("more than the file holds"), std::string::npos) << error;
}

TEST_F(ServedModelFileTest, BufferIndexOutOfRange) {
    fb::Reader r(m_File.data(), m_File.size());
    const fb::Table root = r.root("Model");
    const fb::Table sg = r.tableAt(r.vector(root, kModelSubgraphs, "subgraphs", 4), 0);
    const fb::Table t1 = r.tableAt(r.vector(sg, kSubgraphTensors, "tensors", 4), 1);
    ASSERT_FALSE(r.failed()) << r.error();
    put32(m_File, fieldPosition(m_File, t1, kTensorBuffer), 100000);
    const std::string error = refusal(m_File);
    EXPECT_NE(error.find("Model.subgraphs[0].tensors[1].buffer: index 100000"), std::string::npos) << error;
}

TEST_F(ServedModelFileTest, UnknownOperatorIsRefusedByName) {
    // Operator code 2 of the file is RELU; turning it into RESHAPE (22)
    // makes a model this runtime cannot run.
    fb::Reader r(m_File.data(), m_File.size());
    const fb::Table root = r.root("Model");
    const fb::Table code = r.tableAt(r.vector(root, kModelOperatorCodes, "operator_codes", 4), 2);
    ASSERT_FALSE(r.failed()) << r.error();
    ASSERT_EQ(r.i32(code, kOpcodeBuiltin, "builtin_code"), builtin::kRelu);
    put32(m_File, fieldPosition(m_File, code, kOpcodeBuiltin), 22);
    m_File[fieldPosition(m_File, code, kOpcodeDeprecatedBuiltin)] = 22;
    const std::string error = refusal(m_File);
    EXPECT_NE(error.find("(RESHAPE): operator is not supported"), std::string::npos) << error;
}

TEST_F(ServedModelFileTest, OtherFileKindsAreRefused) {
    std::vector<std::uint8_t> png = readAsset("images/astronaut.png");
    EXPECT_NE(refusal(png).find("not a TFLite model"), std::string::npos);
    EXPECT_NE(refusal({}).find("too short"), std::string::npos);
}

TEST(SegmenterLoadTest, MissingFileNamesThePath) {
    std::string error;
    EXPECT_FALSE(Segmenter::load("no/such/model.tflite", &error));
    EXPECT_NE(error.find("no/such/model.tflite"), std::string::npos) << error;
}

} // namespace
} // namespace awseg::test
