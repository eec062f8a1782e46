// The names avhost gives and recognises: extensions, whatever their case,
// and the PNG frames of a folder. Shared by the sources, the sinks and the
// checks of outputs (frame_sources.cc, frame_sinks.cc, output_kinds.cc).
#ifndef AVHOST_FRAME_NAMES_H
#define AVHOST_FRAME_NAMES_H

#include <cstdint>
#include <string>

namespace avhost {

// True when s ends with suffix (lower case), in any case.
bool endsWithNoCase(const std::string& s, const char* suffix);
// DIR/frame_000001.png for index 1.
std::string pngFramePath(const std::string& dir, int64_t index);
// True for the names avhost gives PNG frames: frame_ and six or more digits.
bool isFrameName(const std::string& name);

} // namespace avhost

#endif // AVHOST_FRAME_NAMES_H
