// The reference portrait engine behind aw_portrait_sdk.h: what its eleven
// functions do, their result codes and their threads. The plugin relies on
// none of it (another portrait library may answer otherwise); the engine
// and the tools that explain its results to a user share these codes here.
//
// Frames
//   I420, as the RTC capture delivers them: a Y plane of width x height
//   bytes, then a U and a V plane of ceil(width/2) x ceil(height/2) bytes
//   each, no padding between rows or planes. Frames are edited in place. Any
//   width and height from 1 to 8192 works, odd ones included. Colours are
//   BT.601 limited range.
//
// Pictures (aw_effect_bg_pic)
//   PNG or JPEG, recognised by content; at most 16384 x 16384. A picture is
//   scaled to fill the frame, centred, cropping what sticks out. A picture
//   of more than 4096 x 4096 pixels is reduced while it is decoded, by the
//   smallest whole factor that brings it within that count, aspect ratio
//   kept, so a huge file never needs its full size in memory. A refused
//   picture keeps the previous one.
//
// Functions
//   aw_effect_bg_init(dir, n)      loads dir/selfie_segmentation_landscape.tflite
//                                  (n = 144, model input 256 x 144) or
//                                  dir/selfie_segmentation.tflite (n = 256,
//                                  256 x 256). Again replaces the model.
//   aw_effect_bg_release()         frees the model and every frame buffer; the
//                                  chosen background stays chosen. Safe in any
//                                  order, any number of times.
//   aw_effect_bg_pic / _mem        choose the background (also before init).
//   aw_effect_bg_replace           person kept, background replaced: needs init
//                                  and a background. With the square model
//                                  beside the landscape one, each person is
//                                  followed with a crop of their own; where
//                                  the whole-frame model is sure of a
//                                  person, the matte never drops them for a
//                                  late crop, and a cut is followed in its
//                                  own frame (the rule in
//                                  platform/portrait/person_matte.h).
//   aw_effect_bg_greenscreen(n)    chroma key of a green backdrop, no model
//                                  needed. n (1..255) is the tolerance in 8-bit
//                                  chroma steps: pixels within n/4 of the
//                                  backdrop's chroma become background, beyond
//                                  3n/4 stay figure, linear between (72: 18 to
//                                  54). The backdrop colour is measured in each
//                                  frame. Detail finer than the chroma planes
//                                  (hair) is kept where its luma departs from
//                                  the backdrop's; green spill on the figure is
//                                  removed. Composited over the background, or
//                                  over neutral grey when none is chosen. A
//                                  figure's dark shadow on the backdrop, close
//                                  to the figure, may be kept as figure.
//   aw_effect_bg_bokeh(level)      background blur, level 1 (light) to 8
//                                  (strong): about a Gaussian of sigma
//                                  3.5 x level pixels at 720 rows, scaled with
//                                  larger frames; 0 leaves the frame as it is.
//                                  Background pixels are blurred from
//                                  background pixels only, so the person casts
//                                  no halo. Needs init.
//   aw_effect_is_supported()       bit 1: portable path (the pixel kernels)
//                                  works; bit 0: fast path (SIMD rows for
//                                  this CPU) is available.
//   aw_effect_get_version()        static string, never null.
//   aw_effect_log(sink, level)     messages of level >= level go to sink
//                                  (null: nowhere). Levels below. The sink is
//                                  called on the thread that hit the message,
//                                  capture or control, so it must be safe on
//                                  both.
//
// aw_effect_set_params(a, b, c, d, e, f), each clamped to its range:
//   a  int    edge refinement radius, in model pixels, of the guided filter
//             that fits the mask to the frame's edges; 0 = plain bilinear
//             upscaling. 0..8, default 2.
//   b  bool   fast path: blend with the engine's SIMD rows; false uses the
//             portable C rows (same result). Default true.
//   c  bool   matte view: the frame shows the person matte in grey instead of
//             the composite (for tuning). Default false.
//   d  int    model cadence: run the model every d-th frame and reuse the
//             smoothed mask between. 1..8, default 1.
//   e  bool   temporal smoothing of the mask against flicker. Default true.
//   f  float  smoothing noise level in probability units: mask changes well
//             below f between frames are damped, changes well above are
//             followed at once. 0..0.5, default 0.07 (NaN: default).
//   The plugin sends (2, fast path supported, false, 1, true, 0.07).
//
// Threads
//   The frame functions run on the capture thread, the others on a control
//   thread, at the same time. A frame holds its background for the whole
//   frame (a new picture takes effect from the next frame: no torn picture).
//   Frame calls, init and release are serialised by the engine's frame lock,
//   so the model and buffers are never freed under a running frame. The lock
//   is handed over fairly: init and release wait for at most the frame
//   already running, however fast frames follow each other, and hold it only
//   to swap the model and buffers in or out (the model is read before, the
//   old one freed after). Picture decoding runs outside that lock, and so
//   does scaling a new picture to the last frame's size, so the first frame
//   with it need not scale it.
//
// Memory
//   Buffers are sized on the first frame of a size and reused; frames of an
//   unchanged size allocate nothing. A picture chosen after frames have run
//   also keeps a copy of itself scaled to the last frame's size.
#ifndef AW_PORTRAIT_ENGINE_H
#define AW_PORTRAIT_ENGINE_H

namespace awpe {

// Results: 0 on success, one negative code per kind of failure.
enum Result : int {
    kOk = 0,
    kErrNullPointer = -1,      // a data or path pointer is null
    kErrBadSize = -2,          // width or height below 1 or above 8192
    kErrNotInitialised = -3,   // needs aw_effect_bg_init first
    kErrNoBackground = -4,     // needs aw_effect_bg_pic or aw_effect_bg_mem first
    kErrBadArgument = -5,      // n or level outside its range
    kErrFileNotFound = -6,     // resource directory, model or picture missing
    kErrBadPicture = -7,       // picture corrupt, truncated, unsupported or too large
    kErrBadModel = -8,         // model file not a usable segmentation model
    kErrOutOfMemory = -9,      // an allocation failed
    kErrInference = -10,       // the model failed on a frame
    kErrInternal = -11,        // anything else that went wrong inside
};

// Log levels passed to the sink.
enum LogLevel : int { kLogDebug = 0, kLogInfo = 1, kLogWarning = 2, kLogError = 3 };

constexpr int kMaxFrameSide = 8192;
constexpr int kMaxPictureSide = 16384;

} // namespace awpe

#endif // AW_PORTRAIT_ENGINE_H
