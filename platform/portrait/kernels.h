// Pixel kernels of the portrait engine: plain loops the compiler vectorises,
// one row (or one small plane) at a time. The effect files (composite.cc,
// greenscreen.cc, bokeh.cc) pick and chain them; scale.h does scaling and
// blending.
#ifndef AW_PORTRAIT_KERNELS_H
#define AW_PORTRAIT_KERNELS_H

#include <cstddef>
#include <cstdint>

// The hottest row kernels are built twice, for AVX2 and the baseline, and
// the loader picks one for the CPU at hand. Sanitizer runtimes are not ready
// when the loader runs the picking code, so sanitized builds keep one copy.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define AW_SANITIZED_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define AW_SANITIZED_BUILD 1
#endif
#if defined(__x86_64__) && !defined(AW_SANITIZED_BUILD) && \
    (defined(__clang__) ? __clang_major__ >= 14 : defined(__GNUC__))
#define AW_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define AW_SIMD_CLONES
#endif

namespace awpe {

// Chroma of the backdrop, in 8-bit U/V steps.
struct ChromaKey {
    float u;
    float v;
};

// Studio "chroma key green" RGB(0, 177, 64) in BT.601 limited range, used
// when a frame shows too little green to measure the backdrop.
constexpr ChromaKey kDefaultGreenKey = {104.6f, 58.4f};

// Finds the backdrop's chroma as the most common green-quadrant colour of a
// chroma plane pair (sampling every fourth row and column). False, key
// untouched, when under a twentieth of the samples are green.
bool estimateGreenKey(const uint8_t* u, const uint8_t* v, int width, int height, int stride,
                      ChromaKey* key);

// Matte thresholds, as chroma distances from the key: at or below inner the
// pixel is backdrop (alpha 0), at or above outer it is figure (alpha 255).
struct KeyRange {
    float inner;
    float outer;
};

// alpha[i] = 255 * clamp((|(u,v) - key| - inner) / (outer - inner)).
void chromaKeyMatteRow(const uint8_t* u, const uint8_t* v, uint8_t* alpha, int n, ChromaKey key,
                       KeyRange range);

// One pass of the green-screen chroma work on a row of the chroma planes:
// the matte of chromaKeyMatteRow, and the spill suppression of
// suppressSpillRow applied to u and v in place.
void keyAndDespillRow(uint8_t* u, uint8_t* v, uint8_t* matte, int n, ChromaKey key, KeyRange range);

// Final green-screen alpha from a chroma matte and the luma: where the chroma
// matte is 0 the pixel is backdrop; elsewhere the alpha is the larger of the
// chroma matte rescaled from chromaFloor..255 to 0..255, and the luma key: a
// luma departing from the clean plate (the backdrop's luma with the figure
// filled in) by lo or less adds nothing, by hi or more makes figure. The luma
// key catches detail too fine for the half-resolution chroma (hair). The
// clean plate is smooth, so it comes at half width: pixel x reads x / 2.
void refineWithLumaRow(const uint8_t* luma, const uint8_t* cleanHalf, const uint8_t* chromaMatte, uint8_t* alpha,
                       int n, int chromaFloor, int lo, int hi);

// Removes the part of each pixel's chroma that points towards the key (green
// light bounced onto the figure); chroma pointing elsewhere is kept.
void suppressSpillRow(uint8_t* u, uint8_t* v, int n, ChromaKey key);

// weight = 255 - alpha, premultiplied = round(src * weight / 255): a plane
// weighted by its background share, ready to be blurred.
void premultiplyByInverseRow(const uint8_t* src, const uint8_t* alpha, uint8_t* premultiplied, uint8_t* weight,
                             int n);

// dst = (src0 * alpha + src1 * (255 - alpha) + 255) >> 8, the rounding of
// blendPlanes (scale.h) so either can serve.
void blendRow(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha, uint8_t* dst, int n);

// Box mean over a (2r+1) window per axis, borders averaged over the pixels
// inside the plane. src and dst are width x height floats, tightly packed;
// dst may not alias src; tmp holds at least width floats.
void boxMean(const float* src, float* dst, float* tmp, int width, int height, int radius);

// out = clamp(round(premultiplied / weight)) where weight > minWeight, else
// fallback. Undoes premultiplication after a blur.
void unpremultiplyRow(const float* premultiplied, const float* weight, const uint8_t* fallback,
                      uint8_t* out, int n, float minWeight);

// One row of I420 to packed RGB, BT.601 limited range; u and v are at half
// width (pixel x reads x / 2).
void yuvToRgbRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* rgb, int width);

// Bytes to floats scaled by scale.
void bytesToFloatRow(const uint8_t* src, float* dst, int n, float scale);

// The guided filter's inputs from a guide in bytes: I = guide * scale, and
// the products I * p and I * I with the mask p, to be box-averaged.
void guideProductsRow(const uint8_t* guide, const float* mask, float* i, float* ip, float* ii, int n, float scale);

// The guided filter's linear model from its box means: a = cov / (var +
// eps), cov = corrIP - meanI * meanP, var = corrII - meanI^2, and b = meanP
// - a * meanI.
void guidedModelRow(const float* meanI, const float* meanP, const float* corrIP, const float* corrII, float eps,
                    float* a, float* b, int n);

// The guided filter's model in one sweep of the rows: a and b of
// guidedModelRow from the box means (as boxMean) of the inputs that
// guideProductsRow makes from guide, mask and scale; the inputs and each
// row of the means are made as the sweep needs them and never stored
// whole. guide, mask, a and b are width x height; tmp holds at least
// kGuidedTmpRows rows of guidedTmpRow(width) floats.
constexpr int kGuidedTmpRows = 8;
constexpr int guidedTmpRow(int width) { return width + 16; }
void guidedFit(const uint8_t* guide, const float* mask, float scale, float eps, float* a, float* b, float* tmp,
               int width, int height, int radius);

// The fitted model made ready for output rows, in one sweep: meanA = the
// box mean of a, meanB = 255 * that of b (so alpha = meanA * guide + meanB
// with the guide in bytes), and the sure cells of sureCellsRow, all width
// x height. tmp holds as much as for guidedFit.
void guidedOutputModel(const float* a, const float* b, float* meanA, float* meanB, uint8_t* zero, uint8_t* full,
                       float* tmp, int width, int height, int radius);

// Where a row of the guided filter's model, alpha = a * guide + b in 0..255
// for guides in 0..255, gives exactly 0 (zero[x] = 1) or 255 (full[x] = 1)
// whatever the guide: |a| * 255 is the most the guide can add or take.
void sureCellsRow(const float* a, const float* b, uint8_t* zero, uint8_t* full, int n);

// dst = clamp((src - lo) / (hi - lo), 0, 1): stretches a probability map so
// the last faint traces near 0 and 1 become exactly 0 and 1.
void stretchRow(const float* src, float* dst, int n, float lo, float hi);

// Temporal smoothing of a probability map: each value moves towards the new
// one by k = d^2 / (d^2 + noise^2), d the change, so small frame-to-frame
// jitter (d << noise) is damped and real motion (d >> noise) is followed at
// once. noise <= 0 copies cur.
void smoothTemporalRow(float* state, const float* cur, int n, float noise);

// A matte settling over frames with a steepened edge, per pixel: state
// moves towards alpha by d * d^2 / (d^2 + noise^2), d = alpha - state,
// rounded (jitter well below noise is held, larger changes are followed at
// once); then alpha = the new state through a slope of gain around the
// middle, clamped.
// (The kernel path's pixel row, pixel_rows.h.)
void settleAndSteepenRow(uint8_t* state, uint8_t* alpha, int n, float noise, float gain);

// alpha = round(alpha * gate / 255): a matte scaled by a gate.
void gateRow(uint8_t* alpha, const uint8_t* gate, int n);

// The edge's colour check (ColourChoke), at half the model's size.
//
// A colour is (Y, w u, w v), w = ChokeTerms::chromaWeight; |c| its length.
// The sides of a row of n cells, each cell the 2x2 (fewer at an odd
// width's end) of two rows s0, s1 of probabilities, width wide (n = (width
// + 1) / 2): person[j] = 1 where all its probabilities are >= kChokeSure,
// background[j] = 1 where all are <= 1 - kChokeSure, else 0.
constexpr float kChokeSure = 0.99f;
void chokeSidesRow(const float* s0, const float* s1, uint8_t* person, uint8_t* background, int n, int width);

// The check's ten planes of a row of cells: sides[0..4] = person, person *
// (y, u, v), person * |c|^2, sides[5..9] the same of the background, with
// the colour c = (y, u, v) at the cell.
constexpr int kChokePlanes = 10;
constexpr int kChokeRadius = 4;  // of the window, cells either side
struct ChokeRow {
    const uint8_t *person, *background;  // chokeSidesRow's
    const uint8_t *y, *u, *v;
};
// sums += planes(enter) - planes(leave), n cells: a window's sums down the
// columns moved a row. A row that is not there has no side (zero bytes).
// Every plane's values are whole numbers, so the sums are exact (under
// 2^24) whatever their order.
void chokeSlideRow(float* const sums[kChokePlanes], ChokeRow enter, ChokeRow leave, int n, float chromaWeight);

// The same for the sides' counts alone, in bytes (at most 2 kChokeRadius
// + 1 rows of a column): person += enter.person - leave.person, and the
// background's.
void chokeCountRow(uint8_t* person, uint8_t* background, ChokeRow enter, ChokeRow leave, int n);

// Which cells of a row are near both sides: with the counts down the
// columns padded by kChokeRadius zeros either side (person[-kChokeRadius ..
// n + kChokeRadius - 1], the background's the same), near[j] = 1 where
// both counts over the window's columns j - kChokeRadius .. j +
// kChokeRadius are >= least[j], else 0.
void chokeNearRow(const uint8_t* person, const uint8_t* background, const uint8_t* least, uint8_t* near, int n);

// The window's means across of chokeSlideRow's sums for cells c0 <= j <
// c1 of a row width wide, into means[p][j - c0]: the value
// PixelRows::boxAcross of sums[p] with radius kChokeRadius gives for the
// whole row at j (the same sums in the same order).
void chokeBoxSpan(const float* const sums[kChokePlanes], float* const means[kChokePlanes], int c0, int c1, int width);

// How the colour check weighs a cell's colour against the two sides'.
struct ChokeTerms {
    float minShare;      // each side at least this share of the window, or nothing is decided
    float chromaWeight;  // u and v count this many times the luma
    float separation;    // distance of the sides' mean chroma (weighted) at which they are fully trusted
    float slope;         // of the target around q = 1/2
    float minSpread;     // the least spread of a side's colours, so a flat side is not too sure
};
// Per cell (a row's, or the cells of rows gathered), from the window's
// means of chokeSlideRow's planes (means; any common scale will do,
// minShare is in it): per side its share (means[0], means[5]), mean
// colour m and spread s =
// sqrt(max(mean |c|^2 - |m|^2, minSpread^2)); with d = |c - m| / s for the
// cell's colour c = (y, u, v), q = db / (dp + db), target = clamp(1/2 +
// slope (q - 1/2), 0, 1), trust = sqrt(min(1, w^2 |chroma(mp - mb)|^2 /
// separation^2)), or 0 where a side's share is under minShare.
void chokeTargetRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, const float* const means[kChokePlanes],
                    float* target, float* trust, int n, ChokeTerms terms);

} // namespace awpe

#endif // AW_PORTRAIT_KERNELS_H
