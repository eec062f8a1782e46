// Counted load and unload of the portrait library's background resources.
#include "plugin_fixture.h"

#include <gmock/gmock.h>

namespace testhost {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Calls are compared as whole strings, so a change in one argument fails the tests. The two set-up
// strings differ only in the second argument, the one that follows the support mask.
const char kSetParamsTrue[] = "aw_effect_set_params(2, true, false, 1, true, 0x3d8f5c29)";
const char kSetParamsFalse[] = "aw_effect_set_params(2, false, false, 1, true, 0x3d8f5c29)";
const char kInit[] = "aw_effect_bg_init(/opt/res, 144)";
const char kRelease[] = "aw_effect_bg_release()";

// A load that initialises logs its steps in this order: parameters first, then the background
// initialisation, which has an Enter line but no Exit line of its own.
const std::vector<std::string> kLoadInitLines = {
    "P|load Enter >>>>", "A|setParamsLib3thPlugin Enter >>>>", "A|setParamsLib3thPlugin Exit <<<<<\n",
    "A|initBgLib3thPlugin Enter >>>>", "P|load Exit <<<<<\n"};
// A load that is only counted still sets the parameters again; the initialisation line is all that
// drops out.
const std::vector<std::string> kLoadCountLines = {
    "P|load Enter >>>>", "A|setParamsLib3thPlugin Enter >>>>", "A|setParamsLib3thPlugin Exit <<<<<\n",
    "P|load Exit <<<<<\n"};
// Only an unload that releases logs the middle line, so these texts show from the log alone
// whether the count had run out.
const std::vector<std::string> kUnloadReleaseLines = {"P|unload Enter >>>>", "A|releaseLib3thPlugin Enter >>>>",
                                                      "P|unload Exit <<<<<\n"};
const std::vector<std::string> kUnloadCountLines = {"P|unload Enter >>>>", "P|unload Exit <<<<<\n"};

struct MaskFlag {
    unsigned mask;
    const char* setParams;   // null: the library is left alone
};

class LoadMask : public PluginTest, public ::testing::WithParamInterface<MaskFlag> {};

// Bit 0 decides first: masks 1 and 3 both give true. With bit 0 clear and bit 1 set, as in 2 or
// 0xFFFFFFFE, the flag is false. Masks 0, 4 and 0xF0 have neither bit, so load makes no library
// call, yet still returns 0.
TEST_P(LoadMask, ChoosesTheSetUpFlagOrDoesNothing) {
    create(GetParam().mask);
    EXPECT_EQ(plugin->load("/opt/res"), 0);
    if (GetParam().setParams) {
        EXPECT_THAT(logs(), ElementsAreArray(kLoadInitLines));
        EXPECT_THAT(calls(), ElementsAre(GetParam().setParams, kInit));
    } else {
        // On this path load returns before its Exit line, so the Enter line stands alone.
        EXPECT_THAT(logs(), ElementsAre("P|load Enter >>>>"));
        EXPECT_THAT(calls(), IsEmpty());
    }
    // Drops what load recorded, so the expectations below see only what unload adds.
    forget();
    // The early return let go of the lock: unload goes through, and with
    // nothing counted it releases.
    EXPECT_EQ(plugin->unload(), 0);
    EXPECT_THAT(logs(), ElementsAreArray(kUnloadReleaseLines));
    EXPECT_THAT(calls(), ElementsAre(kRelease));
}

INSTANTIATE_TEST_SUITE_P(Masks, LoadMask,
                         ::testing::Values(MaskFlag{1, kSetParamsTrue}, MaskFlag{3, kSetParamsTrue},
                                           MaskFlag{2, kSetParamsFalse}, MaskFlag{0xFFFFFFFE, kSetParamsFalse},
                                           MaskFlag{0, nullptr}, MaskFlag{4, nullptr}, MaskFlag{0xF0, nullptr}),
                         [](const ::testing::TestParamInfo<MaskFlag>& info) {
                             // The decimal mask keeps each test name unique and purely
                             // alphanumeric, as GoogleTest requires; 0xF0 becomes Mask240.
                             return "Mask" + std::to_string(info.param.mask);
                         });

// A script of operations and what the library sees: 'L' load, 'U' unload,
// 'R' release, 'F' the library refuses the next initialisation (-2),
// 'P' the next initialisation answers 5.
struct Script {
    const char* name;
    const char* ops;
    // R, F, P and O add no entry here, so "FLOLU" has three results: -2, 0 and 0.
    std::vector<int32_t> results;   // of each L and U, in order
    std::vector<std::string> libraryCalls;
};

class LoadCounting : public PluginTest, public ::testing::WithParamInterface<Script> {};

// For "LLUU" the first load sets parameters and initialises (count 1), the second only sets
// parameters (count 2), the first unload makes no library call (count 1) and the second releases
// (count 0). For "ULLU" the early unload releases but leaves the count at 0, so two loads bring it
// to 2 and the last unload must not release.
TEST_P(LoadCounting, InitialisesOnceAndReleasesWhenTheLastLoadIsUndone) {
    const Script& s = GetParam();
    create(3);
    std::vector<int32_t> results;
    for (const char* op = s.ops; *op; ++op) {
        switch (*op) {
        case 'L': results.push_back(plugin->load("/opt/res")); break;
        case 'U': results.push_back(plugin->unload()); break;
        case 'R': plugin->release(); break;
        // The answer stays in force until another letter changes it: in "FLLOL" both loads before
        // the O get -2.
        case 'F': fakeportrait::setResult(Fn::BgInit, -2); break;
        case 'P': fakeportrait::setResult(Fn::BgInit, 5); break;
        // O makes initialisation succeed again, which lets a script show that a refused load left
        // nothing counted.
        case 'O': fakeportrait::setResult(Fn::BgInit, 0); break;
        }
    }
    EXPECT_THAT(results, ElementsAreArray(s.results));
    // The library calls of the whole script are compared as one sequence, so a call made by the
    // wrong operation shows up as a wrong order or an extra entry.
    EXPECT_THAT(calls(), ElementsAreArray(s.libraryCalls));
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, LoadCounting,
    ::testing::Values(
        Script{"TwoLoadsOneUnload", "LLU", {0, 0, 0}, {kSetParamsTrue, kInit, kSetParamsTrue}},
        Script{"TwoLoadsTwoUnloads", "LLUU", {0, 0, 0, 0}, {kSetParamsTrue, kInit, kSetParamsTrue, kRelease}},
        Script{"RepeatedUnloadsReleaseEachTime", "LUUU", {0, 0, 0, 0},
               {kSetParamsTrue, kInit, kRelease, kRelease, kRelease}},
        // The count never goes below zero: unmatched unloads don't swallow
        // later loads.
        Script{"UnloadOnFreshInstanceThenTwoLoads", "ULLU", {0, 0, 0, 0},
               {kRelease, kSetParamsTrue, kInit, kSetParamsTrue}},
        // A releasing unload forgets the initialisation: the next load makes it again.
        Script{"LoadAfterReleasingUnloadInitialisesAgain", "LUL", {0, 0, 0},
               {kSetParamsTrue, kInit, kRelease, kSetParamsTrue, kInit}},
        Script{"RefusedInitIsTriedAgain", "FLLOL", {-2, -2, 0},
               {kSetParamsTrue, kInit, kSetParamsTrue, kInit, kSetParamsTrue, kInit}},
        Script{"RefusedInitCountsNothing", "FLOLU", {-2, 0, 0},
               {kSetParamsTrue, kInit, kSetParamsTrue, kInit, kRelease}},
        Script{"PositiveInitResultIsSuccess", "PLLU", {5, 0, 0}, {kSetParamsTrue, kInit, kSetParamsTrue}},
        // release resets the count and the initialisation without a library call.
        Script{"ReleaseResetsCountAndInit", "LLRLU", {0, 0, 0, 0},
               {kSetParamsTrue, kInit, kSetParamsTrue, kSetParamsTrue, kInit, kRelease}}),
    [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

using LoadUnload = PluginTest;

// Each expectation covers just the call before it, because logs() hands over only the lines
// written since it was last asked. The same two methods thus show both their forms: initialise
// then count, count then release.
TEST_F(LoadUnload, LinesOfCountingAndReleasingCalls) {
    create(3);
    plugin->load("/opt/res");
    EXPECT_THAT(logs(), ElementsAreArray(kLoadInitLines));
    plugin->load("/opt/res");
    EXPECT_THAT(logs(), ElementsAreArray(kLoadCountLines));
    plugin->unload();
    EXPECT_THAT(logs(), ElementsAreArray(kUnloadCountLines));
    plugin->unload();
    EXPECT_THAT(logs(), ElementsAreArray(kUnloadReleaseLines));
}

// The log of a refused initialisation is identical to that of a successful one; only the returned
// -2 tells them apart.
TEST_F(LoadUnload, RefusedInitialisationKeepsItsResultAndLines) {
    create(3);
    fakeportrait::setResult(Fn::BgInit, -2);
    EXPECT_EQ(plugin->load("/opt/res"), -2);
    EXPECT_THAT(logs(), ElementsAreArray(kLoadInitLines));
}

// The path is checked before the parameters are set, so the library sees nothing. Unlike the
// unsupported-mask case, this refusal returns -1 and does write the Exit line.
TEST_F(LoadUnload, NullPathIsRefusedWithoutTouchingTheLibrary) {
    create(3);
    EXPECT_EQ(plugin->load(nullptr), -1);
    EXPECT_THAT(logs(), ElementsAre("P|load Enter >>>>", "P|load Exit <<<<<\n"));
    EXPECT_THAT(calls(), IsEmpty());
    EXPECT_EQ(plugin->load("/opt/res"), 0);   // nothing was counted
    // Initialisation here proves the refused call left the count at zero; a counted one would have
    // left only the set-up call.
    EXPECT_THAT(calls(), ElementsAre(kSetParamsTrue, kInit));
}

// Spaces, backslashes and the trailing separator must all arrive as given: no normalising, quoting
// or trimming. Mask 2 is used, so the set-up call carries false.
TEST_F(LoadUnload, PathReachesTheLibraryUnchanged) {
    create(2);
    const char path[] = "C:\\Program Files\\res dir\\";
    plugin->load(path);
    EXPECT_THAT(calls(), ElementsAre(kSetParamsFalse, std::string("aw_effect_bg_init(") + path + ", 144)"));
}

} // namespace
} // namespace testhost

namespace testhost {
namespace {

// isSupported asks the library afresh and now gives true, while load still goes by the mask of 0
// stored at construction. A plugin built without support therefore stays without set-up for its
// lifetime.
TEST_F(LoadUnload, SetUpFollowsTheMaskReadAtConstruction) {
    create(0);
    fakeportrait::setResult(Fn::IsSupported, 1);   // the library changes its mind later
    EXPECT_TRUE(plugin->isSupported());
    forget();
    EXPECT_EQ(plugin->load("/opt/res"), 0);
    EXPECT_THAT(logs(), ElementsAre("P|load Enter >>>>"));
    EXPECT_THAT(calls(), IsEmpty());
}

} // namespace
} // namespace testhost
