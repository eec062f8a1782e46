// The test picture through libpng (Linux).
#include <cstring>

#include <png.h>

#include "test_support.h"

namespace awseg::test {

// Decodes in two libpng steps: the header gives the size, then the pixels fill a buffer resized to
// match. If either step fails, it returns false with libpng's message.
bool readPng(const std::string& path, Picture* out, std::string* error) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        *error = path + ": " + image.message + " (run scripts/fetch-assets.sh)";
        return false;
    }
    // Must be set before PNG_IMAGE_SIZE, which derives the bytes per pixel from it.
    image.format = PNG_FORMAT_RGB;
    out->width = int(image.width);
    out->height = int(image.height);
    out->rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out->rgb.data(), 0, nullptr)) {
        *error = path + ": " + image.message;
        return false;
    }
    return true;
}

} // namespace awseg::test
