// Sequences of host calls built from the fuzz input, against the plugin
// loaded through the stand-in manager and bound to the recording fake
// (recording off, counters only). Beside crashes and sanitizer reports, a
// small model of the written rules checks every result, which library
// function each call reached, and that every value getParameter handed out
// still reads the same when the instance ends.
#include "fake_portrait.h"
#include "fuzz_require.h"
#include "plugin_host.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace corvan::nrv;
using fakeportrait::Fn;

constexpr uint32_t kReplaceId = kBgReplaceObserverId;
constexpr uint32_t kBlurId = kBgBlurringObserverId;
enum Mode { Picture, GreenScreenOn, GreenScreenOff, Blur };   // the plugin's EffectMode values

#define CHECK(cond) FUZZ_REQUIRE(cond, #cond)

// Reads the fuzz input front to back; past the end every read gives zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_Data(data), m_Size(size) {}
    bool empty() const { return m_Size == 0; }
    uint8_t byte() {
        if (m_Size == 0) return 0;
        --m_Size;
        return *m_Data++;
    }
    uint32_t u32() {
        uint32_t v = 0;
        // The first byte read ends up highest: 01 02 03 04 gives 0x01020304. If the input ends
        // after 01, the rest reads as zeros and the value is 0x01000000.
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
    // Up to 32 bytes as a C string: the host's string ends at the first NUL.
    std::string text() {
        size_t len = byte() % 33;
        std::string s;
        for (size_t i = 0; i < len && !empty(); ++i) s.push_back(static_cast<char>(byte()));
        // The plugin gets this text through c_str(), so the model must hold the same shortened
        // string or the two would disagree about keys and values.
        return std::string(s.c_str());
    }
    template <typename T, size_t N>
    const T& pick(const T (&table)[N]) {
        return table[byte() % N];
    }

private:
    const uint8_t* m_Data;
    size_t m_Size;
};

// Blur_Level differs from blur_level in case alone. The model compares keys exactly, so it is an
// unknown key there, for which setParameter must give -1.
const char* const kKeys[] = {"background_picture", "green_screen_mode", "background_video", "blur_level",
                             "function", "Blur_Level", ""};
// Chosen around the accepted levels 0 to 8 and the habits of std::stoi: it skips leading blanks
// and stops at the first character that is no digit, so " 7px" is level 7 and "+3" is level 3,
// while 2147483648 is one past a 32-bit int and throws.
const char* const kValues[] = {"on", "off", "ON", "0", "8", "9", "-1", " 7px", "abc", "", "99999999999",
                               "+3", "2147483648", "-2147483649"};
const int kResults[] = {0, 1, 7, -1, -3, INT_MIN, INT_MAX};
const Fn kResultFns[] = {Fn::BgPic, Fn::BgReplace, Fn::BgGreenscreen, Fn::BgBokeh, Fn::BgInit, Fn::IsSupported};

// The written rules for one instance: what each call must do.
struct Model {
    // The support bits given when the instance was created. load() is judged by this copy,
    // isSupported() by the fake's present result, so a later change of the result moves one and
    // not the other.
    unsigned mask = 3;
    bool activated = false;
    int mode = Picture;
    int level = 0;
    int loadCount = 0;
    bool bgInited = false;
    bool observers = true;
    std::map<std::string, std::string> table{{"function", "background_matting"}};
};

// The standard conversion the blur level follows; false where it throws.
bool standardLevel(const std::string& value, int* out) {
    // std::stoi throws invalid_argument for text without a number and out_of_range for one too
    // large. Both derive from std::logic_error, so the one handler takes both.
    try {
        *out = std::stoi(value);
        return true;
    } catch (const std::logic_error&) {
        return false;
    }
}

// The results last given to the fake, which keeps no reader of its own.
int g_Results[static_cast<int>(Fn::Count_)];

int result(Fn fn) { return g_Results[static_cast<int>(fn)]; }

// The model predicts from g_Results and the plugin sees the fake's copy, so both must change
// together; a bare setResult() would make correct calls look wrong.
void chooseResult(Fn fn, int r) {
    g_Results[static_cast<int>(fn)] = r;
    fakeportrait::setResult(fn, r);
}

class Session {
public:
    explicit Session(Input& in) : m_In(in), m_Host(testhost::PluginHost::get()) {
        fakeportrait::reset();
        // Has to follow reset(), which switches recording on again.
        fakeportrait::setRecording(false);
        m_Host.setDropLines(true);
        for (int& r : g_Results) r = 0;
        g_Results[static_cast<int>(Fn::IsSupported)] = 3;
        // Masks 0 to 7 cover the two bits the model tests and one it ignores: 4 counts as
        // unsupported, since 4 & 3 is 0.
        create(m_In.byte() % 8);
    }

    ~Session() {
        if (m_Plugin) {
            m_Plugin->activate(false);
            destroy();
        }
    }

    // step() takes at least the byte that chooses the action, so the loop ends for every input;
    // operands beyond the end read as zeros.
    void run() {
        while (!m_In.empty()) step();
    }

private:
    void create(unsigned mask) {
        // Set before the plugin is made, so a query during its construction already gets the mask
        // the model stores.
        chooseResult(Fn::IsSupported, static_cast<int>(mask));
        m_Plugin = m_Host.createPlugin();
        CHECK(m_Plugin != nullptr);
        m_Model = Model{};
        m_Model.mask = mask;
        m_Replace = observer(kReplaceId);
        m_Blur = observer(kBlurId);
        CHECK(m_Replace && m_Blur);
        const char* function = m_Plugin->getParameter("function");
        CHECK(function && std::strcmp(function, "background_matting") == 0);
    }

    // Values handed out must outlive every later call of the instance.
    void destroy() {
        // Reads through pointers into the plugin's own storage, so it must come before the delete.
        // A value that was overwritten or moved in the meantime shows up here.
        for (const auto& [value, expected] : m_HandedOut) CHECK(std::strcmp(value, expected.c_str()) == 0);
        m_HandedOut.clear();
        delete m_Plugin;
        m_Plugin = nullptr;
    }

    ICRTCAvPluginVideoCaptureObserver* observer(uint32_t id) {
        return static_cast<ICRTCAvPluginVideoCaptureObserver*>(m_Plugin->queryInterface(id));
    }

    void step() {
        // Frames have two of the twelve numbers and so come up twice as often as the other
        // actions.
        switch (m_In.byte() % 12) {
        case 0: setParameter(); break;
        case 1: getParameter(); break;
        case 2:
            m_Model.activated = m_In.byte() & 1;
            CHECK(m_Plugin->activate(m_Model.activated) == 0);
            break;
        case 3: load(); break;
        case 4: unload(); break;
        case 5:
        case 6: frame(); break;
        case 7: chooseResult(m_In.pick(kResultFns), m_In.pick(kResults)); break;
        case 8: interfaces(); break;
        case 9: release(); break;
        case 10:
            // Ends the instance in whatever state the sequence left it, without the
            // activate(false) that the destructor of Session calls first. create() then replaces
            // the observers, which belonged to the old instance.
            destroy();
            create(m_In.byte() % 8);
            break;
        case 11: CHECK(m_Plugin->isSupported() == ((static_cast<unsigned>(result(Fn::IsSupported)) & 3u) != 0)); break;
        }
    }

    std::string key() { return m_In.byte() & 1 ? m_In.text() : m_In.pick(kKeys); }
    std::string value() { return m_In.byte() & 1 ? m_In.text() : m_In.pick(kValues); }

    void setParameter() {
        // 0 passes a null key, 1 a null value, and 2 to 7 pass both strings. A null must give -1
        // and leaves the model untouched.
        uint8_t nulls = m_In.byte() % 8;
        std::string k = key(), v = value();
        if (nulls == 0 || nulls == 1) {
            CHECK(m_Plugin->setParameter(nulls == 0 ? nullptr : k.c_str(), nulls == 1 ? nullptr : v.c_str()) == -1);
            return;
        }
        long pictures = fakeportrait::count(Fn::BgPic);
        int32_t got = m_Plugin->setParameter(k.c_str(), v.c_str());
        // emplace leaves an existing entry alone, so the first value set for a key is the one
        // getParameter must keep giving: after blur_level 3 and then 5 it still reads 3, though
        // the level in use is 5. The entry is made even where the call returns -1.
        m_Model.table.emplace(k, v);
        int32_t want = -1;
        if (k == "background_picture") {
            // A negative library result is passed on and the mode stays; a positive one such as 7
            // becomes 0.
            want = result(Fn::BgPic) < 0 ? result(Fn::BgPic) : 0;
            if (want == 0) m_Model.mode = Picture;
            CHECK(fakeportrait::count(Fn::BgPic) == pictures + 1);
        } else if (k == "green_screen_mode") {
            // Any other value, ON included, changes no mode and still returns 0.
            if (v == "on") m_Model.mode = GreenScreenOn;
            if (v == "off") m_Model.mode = GreenScreenOff;
            want = 0;
        } else if (k == "blur_level") {
            // The mode changes before the value is judged: 9 returns -1, yet leaves the instance
            // in Blur mode with level 0.
            m_Model.mode = Blur;
            int level = 0;
            bool inRange = standardLevel(v, &level) && level >= 0 && level <= 8;
            m_Model.level = inRange ? level : 0;
            want = inRange ? 0 : -1;
        }
        if (k != "background_picture") CHECK(fakeportrait::count(Fn::BgPic) == pictures);
        CHECK(got == want);
    }

    void getParameter() {
        if (m_In.byte() % 8 == 0) {
            CHECK(m_Plugin->getParameter(nullptr) == nullptr);
            return;
        }
        std::string k = key();
        const char* got = m_Plugin->getParameter(k.c_str());
        auto it = m_Model.table.find(k);
        if (it == m_Model.table.end()) {
            CHECK(got == nullptr);
            return;
        }
        CHECK(got && it->second == got);
        m_HandedOut.emplace_back(got, it->second);
    }

    void load() {
        chooseResult(Fn::BgInit, m_In.pick(kResults));
        const bool nullPath = m_In.byte() % 8 == 0;
        std::string path = m_In.text();
        long inits = fakeportrait::count(Fn::BgInit), setups = fakeportrait::count(Fn::SetParams);
        int32_t got = m_Plugin->load(nullPath ? nullptr : path.c_str());
        int32_t want = 0;
        long wantInits = 0, wantSetups = 0;
        // A null path or an unsupported mask must reach no library function, giving -1 and 0.
        // Otherwise parameters are set on every load, but BgInit runs only until it has succeeded.
        // Two loads with result 0 make one BgInit call and a count of 2; a result of -3 is
        // returned as it is, the count stays, and the next load tries again. Positive results also
        // come back unchanged.
        if (nullPath) {
            want = -1;
        } else if (m_Model.mask & 3u) {
            wantSetups = 1;
            if (m_Model.bgInited) {
                ++m_Model.loadCount;
            } else {
                wantInits = 1;
                want = result(Fn::BgInit);
                m_Model.bgInited = want >= 0;
                if (m_Model.bgInited) ++m_Model.loadCount;
            }
        }
        CHECK(got == want);
        CHECK(fakeportrait::count(Fn::BgInit) == inits + wantInits);
        CHECK(fakeportrait::count(Fn::SetParams) == setups + wantSetups);
    }

    void unload() {
        long releases = fakeportrait::count(Fn::BgRelease);
        CHECK(m_Plugin->unload() == 0);
        if (m_Model.loadCount > 0) --m_Model.loadCount;
        // Judged after the decrement, which stops at zero. Of two loads, the first unload releases
        // nothing and the second does; an unload with nothing loaded still calls the release.
        long wantReleases = m_Model.loadCount < 1 ? 1 : 0;
        if (wantReleases) m_Model.bgInited = false;
        CHECK(fakeportrait::count(Fn::BgRelease) == releases + wantReleases);
    }

    void frame() {
        const bool blur = m_In.byte() & 1;
        ICRTCAvPluginVideoCaptureObserver* obs = blur ? m_Blur : m_Replace;
        if (!obs) return;   // released: a host no longer holds it
        // 1 passes no frame, 2 a frame without data, 3 a width and 4 a height of zero or less. The
        // other values give a good frame.
        const uint8_t shape = m_In.byte() % 8;
        int32_t width = 1 + m_In.byte(), height = 1 + m_In.byte();
        // Masked to 31 bits, so the value fits and its negation cannot overflow; the result runs
        // from 0 down to -2147483647.
        if (shape == 3) width = -static_cast<int32_t>(m_In.u32() & 0x7fffffff);
        if (shape == 4) height = -static_cast<int32_t>(m_In.u32() & 0x7fffffff);
        // A real I420 buffer of the announced size, so a library that read it
        // would stay inside.
        size_t chroma = static_cast<size_t>((width + 1) / 2) * static_cast<size_t>((height + 1) / 2);
        // Chroma sides round up: 5 x 3 needs 15 + 2 x (3 x 2) = 27 bytes. Shapes 3 and 4 get one
        // byte, because a negative side would turn into a huge size_t.
        std::vector<uint8_t> pixels(shape == 3 || shape == 4 ? 1 : static_cast<size_t>(width) * height + 2 * chroma);
        VideoCaptureFrame f{m_In.u32(), width, height, shape == 2 ? nullptr : pixels.data()};
        const bool usable = shape >= 2 ? shape > 4 : true;

        const long before[] = {fakeportrait::count(Fn::BgReplace), fakeportrait::count(Fn::BgGreenscreen),
                               fakeportrait::count(Fn::BgBokeh)};
        bool got = obs->onVideoFrame(shape == 1 ? nullptr : &f);
        bool frameOk = usable && shape != 1 && m_Model.activated;
        // Count_ means that no library function may be called. That still holds with blur at level
        // 0, where the frame succeeds untouched, and with the green screen off, where it must give
        // false.
        Fn wantFn = Fn::Count_;
        bool want = false;
        if (frameOk && !blur && m_Model.mode == Picture) wantFn = Fn::BgReplace;
        if (frameOk && !blur && m_Model.mode == GreenScreenOn) wantFn = Fn::BgGreenscreen;
        if (frameOk && blur && m_Model.mode == Blur) {
            if (m_Model.level == 0) want = true;
            else wantFn = Fn::BgBokeh;
        }
        if (wantFn != Fn::Count_) want = result(wantFn) >= 0;
        CHECK(got == want);
        const Fn fns[] = {Fn::BgReplace, Fn::BgGreenscreen, Fn::BgBokeh};
        // All three counters are compared, so a call that reached the wrong function is caught as
        // well as a missing one.
        for (int i = 0; i < 3; ++i) CHECK(fakeportrait::count(fns[i]) == before[i] + (fns[i] == wantFn ? 1 : 0));
    }

    void interfaces() {
        uint32_t id = m_In.byte() % 4 == 0 ? m_In.u32() : (m_In.byte() & 1 ? kReplaceId : kBlurId);
        const bool known = id == kReplaceId || id == kBlurId;
        CHECK(m_Plugin->checkInterface(id) == known);
        void* got = m_Plugin->queryInterface(id);
        // After release() a known id still passes checkInterface, but queryInterface must give
        // null for it.
        CHECK((got != nullptr) == (known && m_Model.observers));
        if (id == kReplaceId) CHECK(got == m_Replace);
        if (id == kBlurId) CHECK(got == m_Blur);
    }

    void release() {
        m_Plugin->release();
        // Mode, level and table keep their values over a release, and the instance may be loaded
        // and activated again; the observers do not come back.
        m_Model.loadCount = 0;
        m_Model.activated = false;
        m_Model.bgInited = false;
        m_Model.observers = false;
        m_Replace = m_Blur = nullptr;
    }

    Input& m_In;
    testhost::PluginHost& m_Host;
    ICRTCAvPlugin* m_Plugin = nullptr;
    ICRTCAvPluginVideoCaptureObserver* m_Replace = nullptr;
    ICRTCAvPluginVideoCaptureObserver* m_Blur = nullptr;
    Model m_Model;
    std::vector<std::pair<const char*, std::string>> m_HandedOut;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    Session session(in);
    session.run();
    return 0;
}
