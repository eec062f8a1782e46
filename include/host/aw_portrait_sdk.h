// The portrait-matting library as the plugin sees it: eleven free functions
// with C++ linkage. The mangled names are part of the contract, so the
// parameter types must stay exactly as written.
//
// Frames are I420: a Y plane of width x height bytes, then the U and V planes
// of ceil(width/2) x ceil(height/2) bytes each, without padding, edited in
// place. Results are 0 or more on success and negative on failure.
#ifndef HOST_AW_PORTRAIT_SDK_H
#define HOST_AW_PORTRAIT_SDK_H

#if defined(_WIN32) && defined(AW_PORTRAIT_EXPORTS_BY_DEF)
#  define AW_PORTRAIT_API   // a GCC build: a .def exports MSVC's names (cmake/portrait-msvc-names.cmake)
#elif defined(_WIN32)
#  if defined(AW_PORTRAIT_BUILDING)
#    define AW_PORTRAIT_API __declspec(dllexport)
#  else
#    define AW_PORTRAIT_API __declspec(dllimport)
#  endif
#else
#  define AW_PORTRAIT_API __attribute__((visibility("default")))
#endif

namespace AWPortraitCVX {
using LogSink = void (*)(const char* message, int level);

AW_PORTRAIT_API unsigned int aw_effect_is_supported();
AW_PORTRAIT_API void         aw_effect_set_params(int a, bool b, bool c, int d, bool e, float f);
AW_PORTRAIT_API int          aw_effect_bg_init(const char* path, int n);
AW_PORTRAIT_API int          aw_effect_bg_pic(const char* path);
AW_PORTRAIT_API int          aw_effect_bg_mem(unsigned char* data, int width, int height);
AW_PORTRAIT_API int          aw_effect_bg_bokeh(unsigned char* data, int width, int height, int level);
AW_PORTRAIT_API int          aw_effect_bg_replace(unsigned char* data, int width, int height);
AW_PORTRAIT_API int          aw_effect_bg_greenscreen(unsigned char* data, int width, int height, int n);
AW_PORTRAIT_API int          aw_effect_bg_release();
AW_PORTRAIT_API const char*  aw_effect_get_version();
AW_PORTRAIT_API void         aw_effect_log(LogSink sink, int level);
}

#endif // HOST_AW_PORTRAIT_SDK_H
