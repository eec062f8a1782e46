// Allocation failure inside host calls. This program replaces the global
// operator new with one that throws std::bad_alloc on the Nth allocation,
// and runs a call under it for N = 1, 2, ... until the call allocates fewer
// than N times. The plugin lets the standard allocation error through to the
// host; what it must not do is keep half an object: after each failure the
// factory builds anew (or hands out the instance it completed), the table
// holds either the whole pair or nothing, and the next call without failure
// behaves as written.
#include "plugin_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_Allocations{0};
std::atomic<long> g_FailAt{0};   // 0: no failure armed

void* allocate(std::size_t size) {
    long failAt = g_FailAt.load(std::memory_order_relaxed);
    if (failAt > 0 && g_Allocations.fetch_add(1, std::memory_order_relaxed) + 1 == failAt) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace testhost {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::IsNull;
using ::testing::StrEq;

// Runs call with the Nth allocation failing; true when it threw.
// *reached says whether the call made N allocations at all.
template <typename Call>
bool failNth(long n, bool* reached, Call call) {
    g_Allocations.store(0);
    g_FailAt.store(n);
    bool threw = false;
    try {
        call();
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    g_FailAt.store(0);
    *reached = g_Allocations.load() >= n;
    return threw;
}

constexpr long kMaxAllocations = 200;   // far more than any one call makes

class AllocationFailure : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        // Neither the fake nor the test host may allocate on the plugin's
        // behalf while a failure is armed: only the plugin and the host's
        // log formatting are under test.
        fakeportrait::setRecording(false);
        host->setDropLines(true);
    }
    void TearDown() override {
        host->setDropLines(false);
        fakeportrait::setRecording(true);
        PluginTest::TearDown();
    }
    // The effect a frame gets, read with recording on and no failure armed.
    std::string effectNow() {
        fakeportrait::setRecording(true);
        std::string e = effect();
        fakeportrait::setRecording(false);
        return e;
    }
};

const std::vector<std::string> kFirstCallLines = {
    "P|createCNRVAvPlugin Enter >>>>",
    "P|createCNRVAvPlugin Enter >>>>",
    "P|cretae : set config <key,value> = <\"function\",\"background_matting\"> ",
    "P|createCNRVAvPlugin m_IsSupportedMask = 3",
    "P|createCNRVAvPlugin Exit <<<<<\n",
    "P|createCNRVAvPlugin Exit <<<<<\n"};

TEST_F(AllocationFailure, FactoryLeavesNoHalfInstance) {
    long failures = 0;
    for (long n = 1; n <= kMaxAllocations; ++n) {
        ICRTCAvPlugin* made = nullptr;
        bool reached = false;
        bool threw = failNth(n, &reached, [&] { made = host->createPlugin(); });
        if (!reached) {
            ASSERT_FALSE(threw);
            ASSERT_NE(made, nullptr);
            plugin = made;
            break;
        }
        ASSERT_TRUE(threw) << "allocation " << n << " failed without reaching the host";
        ++failures;
        // Either construction never finished and the next call builds anew,
        // or the instance was complete and the next call hands it out.
        host->setDropLines(false);
        plugin = host->createPlugin();
        std::vector<std::string> lines = logs();
        host->setDropLines(true);
        ASSERT_NE(plugin, nullptr);
        EXPECT_THAT(lines, AnyOf(Eq(kFirstCallLines),
                                 ElementsAre("P|createCNRVAvPlugin Enter >>>>", "P|createCNRVAvPlugin Exit <<<<<\n")))
            << "allocation " << n;
        EXPECT_THAT(plugin->getParameter("function"), StrEq("background_matting"));
        EXPECT_NE(observer(kReplaceId), nullptr);
        EXPECT_NE(observer(kBlurId), nullptr);
        destroy();
    }
    EXPECT_GT(failures, 0) << "the factory allocated nothing: the injection is not reaching it";
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(effectNow(), "none");   // a fresh instance: not activated
}

struct KeyCase {
    const char* name;
    const char* key;
    const char* value;
    int32_t result;       // on the call without failure that follows
    const char* effect;   // what a frame gets afterwards
};

class SetParameterAllocation : public AllocationFailure, public ::testing::WithParamInterface<KeyCase> {};

// Key and value long enough that neither fits a short-string buffer.
TEST_P(SetParameterAllocation, TableHoldsTheWholePairOrNothing) {
    const KeyCase& s = GetParam();
    long failures = 0;
    for (long n = 1; n <= kMaxAllocations; ++n) {
        create();
        plugin->activate(true);
        bool reached = false;
        bool threw = failNth(n, &reached, [&] { plugin->setParameter(s.key, s.value); });
        if (!reached) {
            EXPECT_FALSE(threw);
            break;
        }
        ASSERT_TRUE(threw) << "allocation " << n;
        ++failures;
        EXPECT_THAT(plugin->getParameter(s.key), AnyOf(IsNull(), StrEq(s.value))) << "allocation " << n;
        EXPECT_THAT(plugin->getParameter("function"), StrEq("background_matting"));
        EXPECT_EQ(plugin->setParameter(s.key, s.value), s.result) << "allocation " << n;
        EXPECT_THAT(plugin->getParameter(s.key), StrEq(s.value));
        EXPECT_EQ(effectNow(), s.effect) << "allocation " << n;
        destroy();
    }
    EXPECT_GT(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SetParameterAllocation,
    ::testing::Values(
        KeyCase{"GreenScreen", "green_screen_mode", "on", 0, "greenscreen"},
        KeyCase{"BlurLevel", "blur_level", "6", 0, "blur 6"},
        KeyCase{"Picture", "background_picture", "/a/picture/path/long/enough/to/allocate.png", 0, "replace"},
        KeyCase{"Unrecognised", "an_unrecognised_key_long_enough", "a value long enough to allocate too", -1,
                "replace"}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace testhost
