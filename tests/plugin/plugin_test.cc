// The plugin as a host sees it: loaded through the manager, created through
// the registered factory, called through the ICRTCAvPlugin vtable.
#include "plugin_fixture.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <memory>

namespace testhost {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The match is exact, with spelling, spaces and trailing newlines, so these strings must change
// together with the plugin's log texts. The Enter and Exit lines come in two nested pairs on a
// first creation, while later calls log a single pair. The mask line fixes the number 3, so a test
// using this list must first make the fake report 3.
const std::vector<std::string> kFirstCreateLines = {
    "P|createCNRVAvPlugin Enter >>>>",
    "P|createCNRVAvPlugin Enter >>>>",
    "P|cretae : set config <key,value> = <\"function\",\"background_matting\"> ",
    "P|createCNRVAvPlugin m_IsSupportedMask = 3",
    "P|createCNRVAvPlugin Exit <<<<<\n",
    "P|createCNRVAvPlugin Exit <<<<<\n",
};

// Reads the lines the host set aside in its constructor, so the outcome does not depend on which
// test runs first. It needs no plugin instance and therefore no fixture.
TEST(Attach, RegistersTheFactoryWithOneLogLine) {
    PluginHost& host = PluginHost::get();
    ASSERT_EQ(host.loadResult(), 0);
    EXPECT_THAT(tagged(host.attachLines()), ElementsAre("D|cv_rtc_plugin dllmain"));
    ASSERT_EQ(host.manager()->pluginCount(), 1);
    EXPECT_STREQ(host.manager()->pluginName(0), "KivoAVPlugin");
}

using Factory = PluginTest;

TEST_F(Factory, FirstCallConstructsLaterCallsReturnTheSameObject) {
    fakeportrait::setResult(Fn::IsSupported, 3);
    // Goes to the host directly, because create() would forget the very lines and library call
    // checked below. Storing the result in plugin still lets TearDown delete it.
    plugin = host->createPlugin();
    ASSERT_NE(plugin, nullptr);
    EXPECT_THAT(logs(), ElementsAreArray(kFirstCreateLines));
    EXPECT_THAT(calls(), ElementsAre("aw_effect_is_supported()"));
    forget();

    EXPECT_EQ(host->createPlugin(), plugin);
    corvan::nrv::CreatePluginFn exported = host->exportedFactory();
    ASSERT_NE(exported, nullptr);
    EXPECT_EQ(exported(), plugin);   // the export is the registered factory
    // Two calls, one through the manager and one through the export, give two pairs. The config
    // and mask lines are absent because nothing is constructed again.
    EXPECT_THAT(logs(), ElementsAre("P|createCNRVAvPlugin Enter >>>>", "P|createCNRVAvPlugin Exit <<<<<\n",
                                    "P|createCNRVAvPlugin Enter >>>>", "P|createCNRVAvPlugin Exit <<<<<\n"));
    EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(Factory, DestructionLogsReleasesAndLetsTheFactoryBuildAnew) {
    create();
    destroy();
    // The release pair lies between the destructor's own lines, which shows that the destructor
    // runs release itself.
    EXPECT_THAT(logs(), ElementsAre("P|~CRTCAvPluginImp() Enter >>>>", "P|release Enter >>>>",
                                    "P|release Exit <<<<<\n", "P|~CRTCAvPluginImp() Exit <<<<<\n"));
    EXPECT_THAT(calls(), IsEmpty());   // neither unload nor library calls

    fakeportrait::setResult(Fn::IsSupported, 3);
    plugin = host->createPlugin();
    // The full first-creation list proves that a new object was built. Had the factory kept the
    // deleted pointer, only one Enter and Exit pair would appear.
    EXPECT_THAT(logs(), ElementsAreArray(kFirstCreateLines));
}

TEST_F(Factory, LogsTheSupportMaskAsANumber) {
    fakeportrait::setResult(Fn::IsSupported, 6);
    plugin = host->createPlugin();
    std::vector<std::string> lines = logs();
    ASSERT_EQ(lines.size(), 6u);
    // Index 3 is the mask line, in the same place as in kFirstCreateLines. The value 6 differs
    // from the 3 used elsewhere, so a fixed number in the log text would fail here.
    EXPECT_EQ(lines[3], "P|createCNRVAvPlugin m_IsSupportedMask = 6");
}

// ---- interfaces ------------------------------------------------------------

struct IdCase {
    uint32_t id;
    bool known;
};

class CheckInterface : public PluginTest, public ::testing::WithParamInterface<IdCase> {};

// Asks the same question before and after release(), and expects the same answer both times.
// Unknown ids must log the same pair of lines as known ones.
TEST_P(CheckInterface, AnswersByIdAloneAndLogsEveryPath) {
    create();
    EXPECT_EQ(plugin->checkInterface(GetParam().id), GetParam().known);
    EXPECT_THAT(logs(), ElementsAre("P|checkInterface Enter >>>>", "P|checkInterface Exit <<<<<\n"));
    plugin->release();   // the answer does not depend on the observers existing
    forget();
    EXPECT_EQ(plugin->checkInterface(GetParam().id), GetParam().known);
}

// The two known ids are bracketed by their neighbours 0xF5AF0000 and 0xF5AF0003, so a comparison
// that is off by one fails. 0 and 0xFFFFFFFF cover the ends of the range.
INSTANTIATE_TEST_SUITE_P(Ids, CheckInterface,
                         ::testing::Values(IdCase{0xF5AF0001, true}, IdCase{0xF5AF0002, true}, IdCase{0, false},
                                           IdCase{0xF5AF0000, false}, IdCase{0xF5AF0003, false},
                                           IdCase{0xFFFFFFFF, false}),
                         [](const ::testing::TestParamInfo<IdCase>& info) {
                             // A name such as "IdF5AF0001" takes 10 characters plus the
                             // terminator, so 16 bytes are enough for any 32-bit id. gtest accepts
                             // no punctuation in these names, which is why the id is written
                             // without "0x" or separators of other kinds.
                             char name[16];
                             std::snprintf(name, sizeof name, "Id%08X", static_cast<unsigned>(info.param.id));
                             return std::string(name);
                         });

using Interfaces = PluginTest;

TEST_F(Interfaces, QueryHandsOutBothObserversAndNullForOtherIds) {
    create();
    // Calls queryInterface directly, since the fixture's observer() would drop the log lines
    // counted below.
    void* replace = plugin->queryInterface(kReplaceId);
    void* blur = plugin->queryInterface(kBlurId);
    void* other = plugin->queryInterface(0);
    EXPECT_NE(replace, nullptr);
    EXPECT_NE(blur, nullptr);   // created at construction beside the replacement observer
    EXPECT_NE(replace, blur);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(plugin->queryInterface(kReplaceId), replace);   // the same object every time
    std::vector<std::string> lines = logs();
    // Four queries at two lines each make 8. The query for id 0 is among them, so a refused id has
    // to log the same pair as a successful one.
    ASSERT_EQ(lines.size(), 8u);
    for (size_t i = 0; i < lines.size(); i += 2) {
        EXPECT_EQ(lines[i], "P|queryInterface Enter >>>>");
        EXPECT_EQ(lines[i + 1], "P|queryInterface Exit <<<<<\n");
    }
}

TEST_F(Interfaces, ReleaseTakesTheObserversAwayButTheInstanceStillWorks) {
    create();
    plugin->release();
    EXPECT_THAT(logs(), ElementsAre("P|release Enter >>>>", "P|release Exit <<<<<\n"));
    EXPECT_EQ(plugin->queryInterface(kReplaceId), nullptr);
    EXPECT_EQ(plugin->queryInterface(kBlurId), nullptr);
    EXPECT_EQ(plugin->activate(true), 0);
    EXPECT_EQ(plugin->load("res"), 0);
    EXPECT_EQ(plugin->setParameter("green_screen_mode", "on"), 0);
    EXPECT_EQ(plugin->queryInterface(kReplaceId), nullptr);   // nothing brings them back
    // Both calls come from load(): activate() and the green screen setting reach no library
    // function, as the tests for those two check on their own.
    EXPECT_THAT(calls(), ElementsAre("aw_effect_set_params(2, true, false, 1, true, 0x3d8f5c29)",
                                     "aw_effect_bg_init(res, 144)"));
}

TEST_F(Interfaces, ActivateLogsAndSucceedsBothWays) {
    create();
    for (bool on : {true, false, true}) {
        EXPECT_EQ(plugin->activate(on), 0);
        EXPECT_THAT(logs(), ElementsAre("P|activate Enter >>>>", "P|activate Exit <<<<<\n"));
        EXPECT_THAT(calls(), IsEmpty());
        // Has to come last in the round, because effect() drops the log lines and calls recorded
        // so far. With no setting made, an activated plugin is in picture mode, hence "replace".
        EXPECT_EQ(effect(), on ? "replace" : "none");
    }
}

struct MaskCase {
    unsigned mask;
    bool supported;
};

class IsSupported : public PluginTest, public ::testing::WithParamInterface<MaskCase> {};

// The instance is created while the fake reports 3, and the answer is changed afterwards. A plugin
// that reused the mask from its creation would answer true for 0, 4 and 0xFC, and fail.
TEST_P(IsSupported, AsksTheLibraryAfreshWithoutLogging) {
    create(3);
    fakeportrait::setResult(Fn::IsSupported, static_cast<int>(GetParam().mask));
    EXPECT_EQ(plugin->isSupported(), GetParam().supported);
    EXPECT_THAT(calls(), ElementsAre("aw_effect_is_supported()"));
    EXPECT_THAT(logs(), IsEmpty());
}

// The answer is true when bit 0 or bit 1 is set: 5 is 4 + 1 and passes, while 4 and 0xFC have
// neither bit. 0xFFFFFFFF reaches the fake as the int -1, so the result must be read as bits and
// not as a negative error code.
INSTANTIATE_TEST_SUITE_P(Masks, IsSupported,
                         ::testing::Values(MaskCase{0, false}, MaskCase{1, true}, MaskCase{2, true},
                                           MaskCase{3, true}, MaskCase{4, false}, MaskCase{0xFC, false},
                                           MaskCase{5, true}, MaskCase{0xFFFFFFFF, true}),
                         [](const ::testing::TestParamInfo<MaskCase>& info) {
                             return "Mask" + std::to_string(info.param.mask);
                         });

// ---- observers -----------------------------------------------------------

struct FrameCase {
    const char* name;
    uint32_t observerId;
    bool activated;
    const char* key;     // setting made before the frame, or null
    const char* value;
    // Negative values count as failure; 0 and positive values such as 7 both count as success.
    int libraryResult;   // what the frame function returns
    bool expected;
    const char* call;    // the one library call expected ("" for none); %s = frame args
};

class Observers : public PluginTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Observers, FollowActivationModeAndLibraryResult) {
    const FrameCase& c = GetParam();
    create();
    ICRTCAvPluginVideoCaptureObserver* o = observer(c.observerId);
    ASSERT_NE(o, nullptr);
    // Without a key the plugin stays in the picture mode it has after creation.
    if (c.key) plugin->setParameter(c.key, c.value);
    plugin->activate(c.activated);
    // All three frame functions get the same result, so a frame sent to the wrong one is told
    // apart by the recorded call and not by the return value.
    for (Fn fn : {Fn::BgReplace, Fn::BgGreenscreen, Fn::BgBokeh}) fakeportrait::setResult(fn, c.libraryResult);
    forget();

    EXPECT_EQ(o->onVideoFrame(&frame), c.expected);
    std::string expectedCall = c.call;
    size_t at = expectedCall.find("%s");
    // The pixel address is known only at run time, so the table leaves a gap for it.
    // "aw_effect_bg_bokeh(%s, 5)" becomes the same call with the address, 64, 48 and then 5 as
    // arguments.
    if (at != std::string::npos) expectedCall.replace(at, 2, fakeportrait::ptr(pixels) + ", 64, 48");
    if (expectedCall.empty()) {
        EXPECT_THAT(calls(), IsEmpty());
    } else {
        EXPECT_THAT(calls(), ElementsAre(expectedCall));
    }
    EXPECT_THAT(logs(), IsEmpty());   // the frame path never logs, not even on failure
    o->onCaptureEvent();
    // The calls were not cleared after the frame, so finding the same list again shows that
    // onCaptureEvent() added none.
    EXPECT_THAT(calls(), ElementsAreArray(expectedCall.empty() ? std::vector<std::string>{}
                                                               : std::vector<std::string>{expectedCall}));
}

// A setting picks one mode for both observers: after blur_level the replacement observer refuses
// frames, and after green_screen_mode "off" both refuse. BlurLevel0 sets the library result to -9
// and still expects true, because level 0 accepts the frame without asking the library.
INSTANTIATE_TEST_SUITE_P(
    Frames, Observers,
    ::testing::Values(
        FrameCase{"ReplaceInactive", kReplaceId, false, nullptr, nullptr, 0, false, ""},
        FrameCase{"ReplacePicture", kReplaceId, true, nullptr, nullptr, 0, true, "aw_effect_bg_replace(%s)"},
        FrameCase{"ReplacePositiveResult", kReplaceId, true, nullptr, nullptr, 7, true, "aw_effect_bg_replace(%s)"},
        FrameCase{"ReplaceLibraryFails", kReplaceId, true, nullptr, nullptr, -1, false, "aw_effect_bg_replace(%s)"},
        FrameCase{"ReplaceGreenOn", kReplaceId, true, "green_screen_mode", "on", 0, true,
                  "aw_effect_bg_greenscreen(%s, 72)"},
        FrameCase{"ReplaceGreenFails", kReplaceId, true, "green_screen_mode", "on", -5, false,
                  "aw_effect_bg_greenscreen(%s, 72)"},
        FrameCase{"ReplaceGreenOff", kReplaceId, true, "green_screen_mode", "off", 0, false, ""},
        FrameCase{"ReplaceInBlurMode", kReplaceId, true, "blur_level", "3", 0, false, ""},
        FrameCase{"BlurInactive", kBlurId, false, "blur_level", "3", 0, false, ""},
        FrameCase{"BlurInPictureMode", kBlurId, true, nullptr, nullptr, 0, false, ""},
        FrameCase{"BlurInGreenMode", kBlurId, true, "green_screen_mode", "on", 0, false, ""},
        FrameCase{"BlurInGreenOffMode", kBlurId, true, "green_screen_mode", "off", 0, false, ""},
        FrameCase{"BlurLevel0", kBlurId, true, "blur_level", "0", -9, true, ""},
        FrameCase{"BlurLevel1", kBlurId, true, "blur_level", "1", 0, true, "aw_effect_bg_bokeh(%s, 1)"},
        FrameCase{"BlurLevel8", kBlurId, true, "blur_level", "8", 0, true, "aw_effect_bg_bokeh(%s, 8)"},
        FrameCase{"BlurLibraryFails", kBlurId, true, "blur_level", "5", -2, false, "aw_effect_bg_bokeh(%s, 5)"}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

struct BadFrame {
    const char* name;
    bool nullFrame;
    bool nullData;
    int32_t width;
    int32_t height;
};

class BadFrames : public PluginTest, public ::testing::WithParamInterface<BadFrame> {};

// Sends the same bad frame in picture, green screen, blur 0 and blur 4 mode. Blur 0 matters most:
// it accepts good frames without a library call, so only a check of the frame itself can refuse a
// bad one there.
TEST_P(BadFrames, AreRefusedWithoutReachingTheLibrary) {
    const BadFrame& b = GetParam();
    create();
    plugin->activate(true);
    VideoCaptureFrame bad{0, b.width, b.height, b.nullData ? nullptr : pixels};
    VideoCaptureFrame* arg = b.nullFrame ? nullptr : &bad;
    ICRTCAvPluginVideoCaptureObserver* replace = observer(kReplaceId);
    ICRTCAvPluginVideoCaptureObserver* blur = observer(kBlurId);
    // The observers are fetched beforehand and stay in use while the settings change, so a mode
    // switch has to act on observers already handed out.
    forget();
    EXPECT_FALSE(replace->onVideoFrame(arg));
    plugin->setParameter("green_screen_mode", "on");
    EXPECT_FALSE(replace->onVideoFrame(arg));
    plugin->setParameter("blur_level", "0");
    EXPECT_FALSE(blur->onVideoFrame(arg));
    plugin->setParameter("blur_level", "4");
    EXPECT_FALSE(blur->onVideoFrame(arg));
    EXPECT_EQ(fakeportrait::count(Fn::BgReplace) + fakeportrait::count(Fn::BgGreenscreen) +
                  fakeportrait::count(Fn::BgBokeh),
              0);
}

// Each case spoils one thing and keeps the rest usable, so a refusal points to one check. Negative
// sizes are listed beside zero because a test for zero alone would let them through.
INSTANTIATE_TEST_SUITE_P(Frames, BadFrames,
                         ::testing::Values(BadFrame{"NullFrame", true, false, 64, 48},
                                           BadFrame{"NullData", false, true, 64, 48},
                                           BadFrame{"ZeroWidth", false, false, 0, 48},
                                           BadFrame{"ZeroHeight", false, false, 64, 0},
                                           BadFrame{"NegativeWidth", false, false, -64, 48},
                                           BadFrame{"NegativeHeight", false, false, 64, -1}),
                         [](const ::testing::TestParamInfo<BadFrame>& info) { return std::string(info.param.name); });

// ---- parameters ----------------------------------------------------------

struct ParamCase {
    const char* name;
    std::vector<Setting> before;   // settings made first (lines and calls forgotten)
    const char* key;
    const char* value;
    int pictureResult;             // aw_effect_bg_pic's answer
    // What the plugin returns. A refused picture passes on the library's own code, here -3, while
    // unsupported keys and bad values give -1. A 0 does not prove a change: "ON" for
    // green_screen_mode returns 0 and leaves the earlier blur running.
    int32_t result;
    std::vector<std::string> lines;   // after "setParameter Enter >>>>"
    std::vector<std::string> libraryCalls;
    // Written in the form effect() returns. A refused picture leaves the mode alone, so
    // "greenscreen" stays, whereas a refused blur level does change what a frame gets.
    std::string effect;            // what a frame gets afterwards
    // Can differ from value, because the table keeps the first text stored for a key: setting
    // blur_level to "5" and then "3" blurs at level 3 but still reads back "5". Keys the plugin
    // refuses, such as "colour", are stored all the same.
    const char* stored;            // getParameter(key) afterwards; null: absent
};

class SetParameter : public PluginTest, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(SetParameter, ResultLinesEffectAndTable) {
    const ParamCase& c = GetParam();
    create();
    plugin->activate(true);
    // Runs before forget(), so the lines and calls of these earlier settings stay out of the
    // comparison. The instance is already active, so effect() can show the mode they lead to.
    for (const Setting& s : c.before) plugin->setParameter(s.key, s.value);
    fakeportrait::setResult(Fn::BgPic, c.pictureResult);
    forget();

    EXPECT_EQ(plugin->setParameter(c.key, c.value), c.result);
    std::vector<std::string> expected = {"P|setParameter Enter >>>>"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    // Lines and calls have to be compared before effect() runs, since it clears both.
    EXPECT_THAT(logs(), ElementsAreArray(expected));
    EXPECT_THAT(calls(), ElementsAreArray(c.libraryCalls));
    EXPECT_EQ(effect(), c.effect);
    // Skipped for the null key, which names no entry to look up.
    if (c.key) {
        const char* got = plugin->getParameter(c.key);
        if (c.stored) {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.stored);
        } else {
            EXPECT_EQ(got, nullptr);
        }
    }
}

const char kNormal[] = "P|Normal Exit <<<<<\n";
const char kBlurError[] = "P|blur level set error, need set value : [ 0 - 8]";

// Blur values are read as a leading integer: " 7px" gives 7 and "+3" gives 3, while "abc" and the
// empty text are refused. Numbers outside the int range are refused as well and must not wrap into
// 0 to 8; -2147483649 is one below the lowest 32-bit int. A refused level still selects blur, at
// level 0: after "4", the value "9" returns -1, a frame gets "blur 0" and the table keeps "4".
INSTANTIATE_TEST_SUITE_P(
    Keys, SetParameter,
    ::testing::Values(
        ParamCase{"PictureAccepted", {{"green_screen_mode", "on"}}, "background_picture", "/pics/beach.png", 0, 0,
                  {"P|key == background_picture", "A|setBgPictureLib3thPlugin Enter >>>>", kNormal},
                  {"aw_effect_bg_pic(/pics/beach.png)"}, "replace", "/pics/beach.png"},
        ParamCase{"PictureRefusedKeepsMode", {{"green_screen_mode", "on"}}, "background_picture", "broken.png", -3, -3,
                  {"P|key == background_picture", "A|setBgPictureLib3thPlugin Enter >>>>", "P|Abnormal Exit <<<<<\n"},
                  {"aw_effect_bg_pic(broken.png)"}, "greenscreen", "broken.png"},
        ParamCase{"GreenOn", {}, "green_screen_mode", "on", 0, 0, {"P|key == green_screen_mode", kNormal}, {},
                  "greenscreen", "on"},
        ParamCase{"GreenOff", {}, "green_screen_mode", "off", 0, 0, {"P|key == green_screen_mode", kNormal}, {},
                  "none", "off"},
        ParamCase{"GreenCapitalsAreNotOn", {{"blur_level", "2"}}, "green_screen_mode", "ON", 0, 0,
                  {"P|key == green_screen_mode", "P|Abnormal Set<<<<<\n", kNormal}, {}, "blur 2", "ON"},
        ParamCase{"VideoRefusedButStored", {}, "background_video", "clip.mp4", 0, -1,
                  {"P|key == background_video", "P|key == background_video, not support!!!"}, {}, "replace",
                  "clip.mp4"},
        ParamCase{"Blur5", {}, "blur_level", "5", 0, 0, {"P|key == blur_level", kNormal}, {}, "blur 5", "5"},
        ParamCase{"Blur0", {}, "blur_level", "0", 0, 0, {"P|key == blur_level", kNormal}, {}, "blur 0", "0"},
        ParamCase{"Blur8", {}, "blur_level", "8", 0, 0, {"P|key == blur_level", kNormal}, {}, "blur 8", "8"},
        ParamCase{"BlurAgainSetsLevelKeepsFirstText", {{"blur_level", "5"}}, "blur_level", "3", 0, 0,
                  {"P|has been exist", "P|key == blur_level", kNormal}, {}, "blur 3", "5"},
        ParamCase{"Blur9", {{"blur_level", "4"}}, "blur_level", "9", 0, -1, {"P|has been exist", "P|key == blur_level", kBlurError}, {},
                  "blur 0", "4"},
        ParamCase{"BlurMinus1", {}, "blur_level", "-1", 0, -1, {"P|key == blur_level", kBlurError}, {}, "blur 0", "-1"},
        ParamCase{"BlurTrailingLetters", {}, "blur_level", " 7px", 0, 0, {"P|key == blur_level", kNormal}, {},
                  "blur 7", " 7px"},
        ParamCase{"BlurPlusSign", {}, "blur_level", "+3", 0, 0, {"P|key == blur_level", kNormal}, {}, "blur 3", "+3"},
        ParamCase{"BlurNotANumber", {{"blur_level", "6"}}, "blur_level", "abc", 0, -1,
                  {"P|has been exist", "P|key == blur_level", kBlurError}, {}, "blur 0", "6"},
        ParamCase{"BlurEmpty", {}, "blur_level", "", 0, -1, {"P|key == blur_level", kBlurError}, {}, "blur 0", ""},
        ParamCase{"BlurTooBigForInt", {}, "blur_level", "99999999999", 0, -1, {"P|key == blur_level", kBlurError}, {},
                  "blur 0", "99999999999"},
        ParamCase{"BlurBelowIntRange", {}, "blur_level", "-2147483649", 0, -1, {"P|key == blur_level", kBlurError},
                  {}, "blur 0", "-2147483649"},
        ParamCase{"FunctionIsNotSettable", {}, "function", "anything", 0, -1, {"P|has been exist"}, {}, "replace",
                  "background_matting"},
        ParamCase{"KeysAreCaseSensitive", {{"blur_level", "5"}}, "Blur_Level", "2", 0, -1, {}, {}, "blur 5", "2"},
        ParamCase{"UnknownKeyStored", {}, "colour", "red", 0, -1, {}, {}, "replace", "red"},
        ParamCase{"NullKey", {}, nullptr, "on", 0, -1, {"P|Abnormal Exit <<<<<\n"}, {}, "replace", nullptr},
        ParamCase{"NullValue", {}, "green_screen_mode", nullptr, 0, -1, {"P|Abnormal Exit <<<<<\n"}, {}, "replace",
                  nullptr}),
    [](const ::testing::TestParamInfo<ParamCase>& info) { return std::string(info.param.name); });

using GetParameter = PluginTest;

TEST_F(GetParameter, ReadsTheTableWithItsTwoExitTexts) {
    create();
    const char* function = plugin->getParameter("function");
    ASSERT_NE(function, nullptr);
    EXPECT_STREQ(function, "background_matting");
    EXPECT_EQ(plugin->getParameter("blur_level"), nullptr);
    EXPECT_EQ(plugin->getParameter(nullptr), nullptr);
    // Three calls give three pairs in call order. Only the lookup that finds its key ends with the
    // plain "Exit" text; the absent key and the null key share the longer one.
    EXPECT_THAT(logs(), ElementsAre("P|getParameter Enter >>>>", "P|Exit <<<<<\n", "P|getParameter Enter >>>>",
                                    "P|getParameter Exit <<<<<\n", "P|getParameter Enter >>>>",
                                    "P|getParameter Exit <<<<<\n"));
    EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(GetParameter, ReturnedTextStaysValidWhileTheTableGrows) {
    create();
    plugin->setParameter("colour", "red");
    const char* red = plugin->getParameter("colour");
    // The many new keys force the table to grow while red still points into it. A container that
    // moved its strings could leave that pointer dangling, above all for short text, which
    // std::string usually keeps inside the object itself.
    for (int i = 0; i < 2000; ++i) plugin->setParameter(("k" + std::to_string(i)).c_str(), "v");
    plugin->release();   // release keeps the table
    EXPECT_STREQ(red, "red");
    EXPECT_STREQ(plugin->getParameter("colour"), "red");
}

TEST_F(GetParameter, KeepsCopiesNotTheHostsStrings) {
    create();
    std::string key = "colour", value = "red";
    plugin->setParameter(key.c_str(), value.c_str());
    // The new texts are as long as the old ones, six and three characters, so the strings are
    // overwritten in place. If the plugin had kept the host's pointers, it would now see the x's
    // and the lookup of "colour" would fail.
    key.assign("xxxxxx");
    value.assign("xxx");
    EXPECT_STREQ(plugin->getParameter("colour"), "red");
}

} // namespace
} // namespace testhost
