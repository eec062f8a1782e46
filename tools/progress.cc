/*
 * Summarises frame times and draws a one-line progress display. mean() and percentile() work from
 * the stored samples at each call, so they can be asked at any point of a run. The bar measures
 * its rate from its own construction, so time spent between building it and the first frame lowers
 * the figure shown. update() limits how often draw() runs, while finish() draws regardless and
 * ends the line.
 */
#include "progress.h"

#include <algorithm>
#include <cmath>

namespace avhost {

double FrameTimes::mean() const {
    if (m_Ms.empty()) return 0.0;
    double sum = 0.0;
    for (double v : m_Ms) sum += v;
    return sum / double(m_Ms.size());
}

double FrameTimes::percentile(double p) const {
    if (m_Ms.empty()) return 0.0;
    std::vector<double> sorted = m_Ms;
    std::sort(sorted.begin(), sorted.end());
    // The rank counts from 1: 100 samples and p = 99 give rank 99, index 98. p = 0 gives rank 0,
    // which the next line maps to the smallest sample.
    const double rank = std::ceil(std::clamp(p, 0.0, 100.0) / 100.0 * double(sorted.size()));
    const std::size_t index = rank < 1.0 ? 0 : std::size_t(rank) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

ProgressBar::ProgressBar(std::FILE* stream, bool enabled, int64_t total)
    : m_Stream(stream), m_Enabled(enabled), m_Total(total),
      m_Start(std::chrono::steady_clock::now()), m_LastDraw(m_Start) {}

std::string ProgressBar::format(int64_t done, int64_t total, double elapsedSeconds, int width) {
    char text[160];
    const double fps = elapsedSeconds > 0.0 ? double(done) / elapsedSeconds : 0.0;
    std::string line;
    if (total > 0) {
        // 30 of 60 at width 10 fills 5 cells. Capping done at total keeps width - filled from
        // going negative and turning into a huge string length.
        const int filled = int(std::lround(double(width) * double(std::min(done, total)) / double(total)));
        line = "[" + std::string(std::size_t(filled), '#') + std::string(std::size_t(width - filled), '.') + "] ";
        const double left = fps > 0.0 ? double(std::max<int64_t>(0, total - done)) / fps : 0.0;
        const long secs = std::lround(left);
        std::snprintf(text, sizeof(text), "%lld/%lld frames  %.1f fps  %ld:%02ld left", static_cast<long long>(done),
                      static_cast<long long>(total), fps, secs / 60, secs % 60);
    } else {
        std::snprintf(text, sizeof(text), "%lld frames  %.1f fps", static_cast<long long>(done), fps);
    }
    return line + text;
}

void ProgressBar::draw(int64_t done) {
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - m_Start).count();
    // \r and a clear-to-end keep the line in place however its length changes.
    std::fprintf(m_Stream, "\r%s\x1b[K", format(done, m_Total, elapsed, 30).c_str());
    std::fflush(m_Stream);
    m_LastDraw = now;
    m_Drawn = true;
}

void ProgressBar::update(int64_t done) {
    if (!m_Enabled) return;
    // The first update draws at once; later ones inside 100 ms are dropped, so the line can lag
    // until finish().
    if (m_Drawn && std::chrono::steady_clock::now() - m_LastDraw < std::chrono::milliseconds(100)) return;
    draw(done);
}

void ProgressBar::finish(int64_t done) {
    if (!m_Enabled) return;
    draw(done);
    std::fputc('\n', m_Stream);
    std::fflush(m_Stream);
}

} // namespace avhost
