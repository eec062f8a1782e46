/*
 * Sets a clock from the first frame passed to admit, which then waits or drops frames against it;
 * done counts late finishes on the same clock, so admit must run first.
 */
#include "pacing.h"

#include <chrono>
#include <thread>

namespace avhost {

Pacer::Pacer(double frameSeconds, bool waitForDue, std::function<double()> now, std::function<void(double)> sleep)
    : m_FrameSeconds(frameSeconds), m_Wait(waitForDue), m_Now(std::move(now)), m_Sleep(std::move(sleep)) {}

Pacer::Pacer(double frameSeconds, bool waitForDue)
    : Pacer(
          frameSeconds, waitForDue,
          [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); },
          [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }) {}

bool Pacer::admit(double t) {
    const double now = m_Now();
    if (!m_Started) {
        m_Started = true;
        // A first frame with t = 0.5 at clock 100 gives 99.5, so t = 0.54 is due at 100.04.
        m_Start = now - t;
        return true;
    }
    const double due = m_Start + t;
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
