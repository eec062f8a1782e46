#include "pacing.h"

#include "platform.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace avhost {

bool sleepUnlessInterrupted(double seconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(seconds));
    while (!interruptRequested()) {
        const Clock::time_point now = Clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(kWaitSliceMs)));
    }
    return false;
}

Pacer::Pacer(double frameSeconds, bool waitForDue, std::function<double()> now, std::function<void(double)> sleep)
    : m_FrameSeconds(frameSeconds), m_Wait(waitForDue), m_Now(std::move(now)), m_Sleep(std::move(sleep)) {}

Pacer::Pacer(double frameSeconds, bool waitForDue)
    : Pacer(
          frameSeconds, waitForDue,
          [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); },
          [](double s) { sleepUnlessInterrupted(s); }) {}

bool Pacer::admit(double t) {
    const double now = m_Now();
    if (!m_Started) {
        m_Started = true;
        m_Start = now - t;
        return true;
    }
    const double due = m_Start + t;
    if (due - now > kLongestWait) {
        // The frame is due now instead, and the ones after it keep their
        // spacing from it.
        ++m_Gaps;
        m_GapSeconds += due - now;
        m_Start -= due - now;
        return true;
    }
    if (now < due) {
        if (m_Wait) m_Sleep(due - now);
        return true;
    }
    if (now > due + kDropAfterFrames * m_FrameSeconds) {
        ++m_Dropped;
        return false;
    }
    return true;
}

void Pacer::done(double t) {
    if (m_Now() > m_Start + t + m_FrameSeconds) ++m_Late;
}

} // namespace avhost
