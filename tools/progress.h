// What avhost tells the user while and after it runs: the time each frame
// spends in onVideoFrame, and a one-line progress bar on a terminal.
#ifndef AVHOST_PROGRESS_H
#define AVHOST_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace avhost {

// Milliseconds per frame; summarised as mean and a nearest-rank percentile.
class FrameTimes {
public:
    void add(double ms) { m_Ms.push_back(ms); }
    std::size_t count() const { return m_Ms.size(); }
    double mean() const;
    // The smallest time that at least p percent of the frames do not exceed
    // (nearest rank); 0 when there are no frames.
    double percentile(double p) const;

private:
    std::vector<double> m_Ms;
};

// "[#######.....]  30/60 frames  24.1 fps  0:01 left", redrawn in place on
// stream at most ten times a second. Silent when disabled (not a terminal).
class ProgressBar {
public:
    ProgressBar(std::FILE* stream, bool enabled, int64_t total);
    void update(int64_t done);
    // Draws the final state and ends the line.
    void finish(int64_t done);

    // The line for done of total frames after elapsed seconds (total < 1:
    // unknown, no bar and no time left).
    static std::string format(int64_t done, int64_t total, double elapsedSeconds, int width);

private:
    void draw(int64_t done);

    std::FILE* m_Stream;
    bool m_Enabled;
    int64_t m_Total;
    std::chrono::steady_clock::time_point m_Start;
    std::chrono::steady_clock::time_point m_LastDraw;
    bool m_Drawn = false;
};

} // namespace avhost

#endif // AVHOST_PROGRESS_H
