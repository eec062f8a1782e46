// Frames on a clock, as a live host sees them: each frame is due at its
// timestamp after the first one. A file played with --realtime waits for
// that moment; a frame that comes more than kDropAfterFrames frame times
// after it is dropped (a camera's queue has newer frames by then), and one
// finished more than a frame time after it is late. A gap in the
// timestamps longer than kLongestWait (a clip joined from two, a camera
// that paused) is not waited through: the clock moves on to the next frame,
// and the gap is counted.
#ifndef AVHOST_PACING_H
#define AVHOST_PACING_H

#include <cstdint>
#include <functional>

namespace avhost {

// Sleeps seconds, in slices of kWaitSliceMs; false when a stop request
// (interruptRequested) cut the sleep short.
bool sleepUnlessInterrupted(double seconds);

class Pacer {
public:
    static constexpr double kDropAfterFrames = 2.0;
    static constexpr double kLongestWait = 10.0; // seconds

    // now: seconds on a steady clock; sleep: waits that many seconds.
    Pacer(double frameSeconds, bool waitForDue, std::function<double()> now, std::function<void(double)> sleep);
    // The steady clock and a sleep that a stop request cuts short.
    Pacer(double frameSeconds, bool waitForDue);

    // Before frame at t seconds (from the first frame) is processed: waits
    // until it is due when asked to; false when the frame is dropped.
    bool admit(double t);
    // After the frame admitted at t was written.
    void done(double t);

    int64_t late() const { return m_Late; }
    int64_t dropped() const { return m_Dropped; }
    // Gaps above kLongestWait that were not waited through, and their length.
    int64_t gaps() const { return m_Gaps; }
    double gapSeconds() const { return m_GapSeconds; }

private:
    double m_FrameSeconds;
    bool m_Wait;
    std::function<double()> m_Now;
    std::function<void(double)> m_Sleep;
    bool m_Started = false;
    double m_Start = 0.0;
    int64_t m_Late = 0, m_Dropped = 0, m_Gaps = 0;
    double m_GapSeconds = 0.0;
};

} // namespace avhost

#endif // AVHOST_PACING_H
