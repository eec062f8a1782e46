// The way up of a still picture: a camera stores a JPEG as its sensor saw
// it and says in the EXIF orientation tag how to turn it for the viewer. The
// engine needs the person upright, so avhost turns the picture first.
#ifndef AVHOST_ORIENTATION_H
#define AVHOST_ORIENTATION_H

#include "image_io.h"

#include <cstddef>
#include <cstdint>

namespace avhost {

// The EXIF orientation (1 to 8, TIFF's numbering) of a JPEG's first bytes;
// 1 (as stored) when there is none or it cannot be read.
int exifOrientation(const uint8_t* data, std::size_t size);

// Turns and mirrors image as EXIF orientation says, so that it shows as the
// viewer sees it; 5 to 8 swap width and height.
void applyOrientation(awimg::Image* image, int orientation);

} // namespace avhost

#endif // AVHOST_ORIENTATION_H
