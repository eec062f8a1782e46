// Chooses one background picture through the engine's library function, as
// the plugin does when a host sets background_picture, and says how long it
// took. Exit 0 when the engine took the picture, 1 when it refused it; the
// parent measures the peak memory.
#include "aw_portrait_sdk.h"

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: picture_memory_probe PICTURE\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const int result = AWPortraitCVX::aw_effect_bg_pic(argv[1]);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("result %d in %.0f ms\n", result, ms);
    return result == 0 ? 0 : 1;
}
