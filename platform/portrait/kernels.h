// The effects' row kernels of the portrait engine: plain loops the compiler
// vectorises, one row (or one small plane) at a time. The effect files
// (composite.cc, greenscreen.cc, bokeh.cc) pick and chain them; scale.h does
// scaling and blending.
//
// One body (kernels.inc) is compiled once per instruction set into a table
// of its own (EffectRows); the process's kernel path (kernel_path.h)
// chooses the table once, with the pixel rows' (pixel_rows.h). The
// functions below call the table in use.
#ifndef AW_PORTRAIT_KERNELS_H
#define AW_PORTRAIT_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "pixel_rows.h"

namespace awpe {

// Chroma of the backdrop, in 8-bit U/V steps.
struct ChromaKey {
    float u;
    float v;
};

// Studio "chroma key green" RGB(0, 177, 64) in BT.601 limited range, used
// when a frame shows too little green to measure the backdrop.
constexpr ChromaKey kDefaultGreenKey = {104.6f, 58.4f};

// Matte thresholds, as chroma distances from the key: at or below inner the
// pixel is backdrop (alpha 0), at or above outer it is figure (alpha 255).
struct KeyRange {
    float inner;
    float outer;
};

// The scratch of guidedFit and guidedOutputModel: kGuidedTmpRows rows of
// guidedTmpRow(width) floats.
constexpr int kGuidedTmpRows = 8;
constexpr int guidedTmpRow(int width) { return width + 16; }

// The edge's colour check (ColourChoke), at half the model's size.
//
// A colour is (Y, w u, w v), w = ChokeTerms::chromaWeight; |c| its length.
// A cell is the 2x2 (fewer at an odd width's end) of two rows of
// probabilities; its side is person where all its probabilities are >=
// kChokeSure, background where all are <= 1 - kChokeSure.
constexpr float kChokeSure = 0.99f;
// The check's ten planes of a row of cells: sides[0..4] = person, person *
// (y, u, v), person * |c|^2, sides[5..9] the same of the background, with
// the colour c = (y, u, v) at the cell.
constexpr int kChokePlanes = 10;
constexpr int kChokeRadius = 4;  // of the window, cells either side
struct ChokeRow {
    const uint8_t *person, *background;  // chokeSidesRow's
    const uint8_t *y, *u, *v;
};

// How the colour check weighs a cell's colour against the two sides'.
struct ChokeTerms {
    float minShare;      // each side at least this share of the window, or nothing is decided
    float chromaWeight;  // u and v count this many times the luma
    float separation;    // distance of the sides' mean colours at which they are fully trusted
    float slope;         // of the target around q = 1/2
    float minSpread;     // the least spread of a side's colours, so a flat side is not too sure
};

// The effect rows of one instruction set: each entry is the function of
// its name below.
struct EffectRows {
    bool (*estimateGreenKey)(const uint8_t* u, const uint8_t* v, int width, int height, int stride, ChromaKey* key);
    void (*keyAndDespillRow)(uint8_t* u, uint8_t* v, uint8_t* matte, int n, ChromaKey key, KeyRange range);
    void (*refineWithLumaRow)(const uint8_t* luma, const uint8_t* cleanHalf, const uint8_t* chromaMatte,
                              uint8_t* alpha, int n, int chromaFloor, int lo, int hi);
    void (*premultiplyByInverseRow)(const uint8_t* src, const uint8_t* alpha, uint8_t* premultiplied, uint8_t* weight,
                                    int n);
    void (*blendRow)(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha, uint8_t* dst, int n);
    void (*boxMean)(const float* src, float* dst, float* tmp, int width, int height, int radius);
    void (*unpremultiplyRow)(const float* premultiplied, const float* weight, const uint8_t* fallback, uint8_t* out,
                             int n, float minWeight);
    void (*yuvToRgbRow)(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* rgb, int width);
    void (*bytesToFloatRow)(const uint8_t* src, float* dst, int n, float scale);
    void (*guidedFit)(const uint8_t* guide, const float* mask, float scale, float eps, float* a, float* b, float* tmp,
                      int width, int height, int radius);
    void (*guidedOutputModel)(const float* a, const float* b, float* meanA, float* meanB, uint8_t* zero,
                              uint8_t* full, float* tmp, int width, int height, int radius);
    void (*stretchRow)(const float* src, float* dst, int n, float lo, float hi);
    void (*smoothTemporalRow)(float* state, const float* cur, int n, float noise);
    void (*gateRow)(uint8_t* alpha, const uint8_t* gate, int n);
    void (*chokeSidesRow)(const float* s0, const float* s1, uint8_t* person, uint8_t* background, int n, int width);
    void (*chokeSlideRow)(float* const sums[kChokePlanes], ChokeRow enter, ChokeRow leave, int n, float chromaWeight);
    void (*chokeCountRow)(uint8_t* person, uint8_t* background, ChokeRow enter, ChokeRow leave, int n);
    void (*chokeNearRow)(const uint8_t* person, const uint8_t* background, const uint8_t* least, uint8_t* near, int n);
    void (*chokeBoxSpan)(const float* const sums[kChokePlanes], float* const means[kChokePlanes], int c0, int c1,
                         int width);
    void (*chokeTargetRow)(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                           const float* const means[kChokePlanes], float* target, float* trust, int n,
                           ChokeTerms terms);
};

// The rows of one path (of the best path below it that has a body of its
// own), or null where the process does not run that path.
const EffectRows* effectRowsFor(KernelPath path);

// The rows of the process's kernel path, chosen at the first call.
const EffectRows& effectRows();

// Finds the backdrop's chroma as the most common green-quadrant colour of a
// chroma plane pair (sampling every fourth row and column). False, key
// untouched, when under a twentieth of the samples are green.
inline bool estimateGreenKey(const uint8_t* u, const uint8_t* v, int width, int height, int stride,
                             ChromaKey* key) {
    return effectRows().estimateGreenKey(u, v, width, height, stride, key);
}

// One pass of the green-screen chroma work on a row of the chroma planes:
// the matte, matte[i] = 255 * clamp((|(u,v) - key| - inner) / (outer -
// inner)), and the spill suppression applied to u and v in place: the part
// of each pixel's chroma that points towards the key (green light bounced
// onto the figure) is removed, chroma pointing elsewhere is kept.
inline void keyAndDespillRow(uint8_t* u, uint8_t* v, uint8_t* matte, int n, ChromaKey key, KeyRange range) {
    effectRows().keyAndDespillRow(u, v, matte, n, key, range);
}

// Final green-screen alpha from a chroma matte and the luma: where the chroma
// matte is 0 the pixel is backdrop; elsewhere the alpha is the larger of the
// chroma matte rescaled from chromaFloor..255 to 0..255, and the luma key: a
// luma departing from the clean plate (the backdrop's luma with the figure
// filled in) by lo or less adds nothing, by hi or more makes figure. The luma
// key catches detail too fine for the half-resolution chroma (hair). The
// clean plate is smooth, so it comes at half width: pixel x reads x / 2.
inline void refineWithLumaRow(const uint8_t* luma, const uint8_t* cleanHalf, const uint8_t* chromaMatte,
                              uint8_t* alpha, int n, int chromaFloor, int lo, int hi) {
    effectRows().refineWithLumaRow(luma, cleanHalf, chromaMatte, alpha, n, chromaFloor, lo, hi);
}

// weight = 255 - alpha, premultiplied = round(src * weight / 255): a plane
// weighted by its background share, ready to be blurred.
inline void premultiplyByInverseRow(const uint8_t* src, const uint8_t* alpha, uint8_t* premultiplied,
                                    uint8_t* weight, int n) {
    effectRows().premultiplyByInverseRow(src, alpha, premultiplied, weight, n);
}

// dst = (src0 * alpha + src1 * (255 - alpha) + 255) >> 8, the rounding of
// blendPlanes (scale.h) so either can serve.
inline void blendRow(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha, uint8_t* dst, int n) {
    effectRows().blendRow(src0, src1, alpha, dst, n);
}

// Box mean over a (2r+1) window per axis, borders averaged over the pixels
// inside the plane. src and dst are width x height floats, tightly packed;
// dst may not alias src; tmp holds at least width floats.
inline void boxMean(const float* src, float* dst, float* tmp, int width, int height, int radius) {
    effectRows().boxMean(src, dst, tmp, width, height, radius);
}

// out = clamp(round(premultiplied / weight)) where weight > minWeight, else
// fallback. Undoes premultiplication after a blur.
inline void unpremultiplyRow(const float* premultiplied, const float* weight, const uint8_t* fallback,
                             uint8_t* out, int n, float minWeight) {
    effectRows().unpremultiplyRow(premultiplied, weight, fallback, out, n, minWeight);
}

// One row of I420 to packed RGB, BT.601 limited range; u and v are at half
// width (pixel x reads x / 2).
inline void yuvToRgbRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* rgb, int width) {
    effectRows().yuvToRgbRow(y, u, v, rgb, width);
}

// Bytes to floats scaled by scale.
inline void bytesToFloatRow(const uint8_t* src, float* dst, int n, float scale) {
    effectRows().bytesToFloatRow(src, dst, n, scale);
}

// The guided filter's linear model in one sweep of the rows, from a guide
// in bytes and a mask p: with I = guide * scale and the box means (as
// boxMean) of I, p, I * p and I * I, a = cov / (var + eps), cov = mean(I
// p) - mean(I) mean(p), var = mean(I I) - mean(I)^2, and b = mean(p) - a
// mean(I). The inputs and each row of the means are made as the sweep
// needs them and never stored whole. guide, mask, a and b are width x
// height; tmp holds kGuidedTmpRows rows of guidedTmpRow(width) floats.
inline void guidedFit(const uint8_t* guide, const float* mask, float scale, float eps, float* a, float* b,
                      float* tmp, int width, int height, int radius) {
    effectRows().guidedFit(guide, mask, scale, eps, a, b, tmp, width, height, radius);
}

// The fitted model made ready for output rows, in one sweep: meanA = the
// box mean of a, meanB = 255 * that of b (so alpha = meanA * guide + meanB
// with the guide in bytes), and the sure cells, all width x height: where
// alpha in 0..255 is exactly 0 (zero[x] = 1) or 255 (full[x] = 1) whatever
// the guide in 0..255, as |meanA| * 255 is the most the guide can add or
// take. tmp holds as much as for guidedFit.
inline void guidedOutputModel(const float* a, const float* b, float* meanA, float* meanB, uint8_t* zero,
                              uint8_t* full, float* tmp, int width, int height, int radius) {
    effectRows().guidedOutputModel(a, b, meanA, meanB, zero, full, tmp, width, height, radius);
}

// dst = clamp((src - lo) / (hi - lo), 0, 1): stretches a probability map so
// the last faint traces near 0 and 1 become exactly 0 and 1.
inline void stretchRow(const float* src, float* dst, int n, float lo, float hi) {
    effectRows().stretchRow(src, dst, n, lo, hi);
}

// Temporal smoothing of a probability map: each value moves towards the new
// one by k = d^2 / (d^2 + noise^2), d the change, so small frame-to-frame
// jitter (d << noise) is damped and real motion (d >> noise) is followed at
// once. noise <= 0 copies cur.
inline void smoothTemporalRow(float* state, const float* cur, int n, float noise) {
    effectRows().smoothTemporalRow(state, cur, n, noise);
}

// alpha = round(alpha * gate / 255): a matte scaled by a gate.
inline void gateRow(uint8_t* alpha, const uint8_t* gate, int n) { effectRows().gateRow(alpha, gate, n); }

// The sides of a row of n cells from two rows s0, s1 of probabilities,
// width wide (n = (width + 1) / 2): person[j] = 1 where the cell is the
// person's side, background[j] = 1 where it is the background's, else 0.
inline void chokeSidesRow(const float* s0, const float* s1, uint8_t* person, uint8_t* background, int n,
                          int width) {
    effectRows().chokeSidesRow(s0, s1, person, background, n, width);
}

// sums += planes(enter) - planes(leave), n cells: a window's sums down the
// columns moved a row. A row that is not there has no side (zero bytes).
// Every plane's values are whole numbers, so the sums are exact (under
// 2^24) whatever their order.
inline void chokeSlideRow(float* const sums[kChokePlanes], ChokeRow enter, ChokeRow leave, int n,
                          float chromaWeight) {
    effectRows().chokeSlideRow(sums, enter, leave, n, chromaWeight);
}

// The same for the sides' counts alone, in bytes (at most 2 kChokeRadius
// + 1 rows of a column): person += enter.person - leave.person, and the
// background's.
inline void chokeCountRow(uint8_t* person, uint8_t* background, ChokeRow enter, ChokeRow leave, int n) {
    effectRows().chokeCountRow(person, background, enter, leave, n);
}

// Which cells of a row are near both sides: with the counts down the
// columns padded by kChokeRadius zeros either side (person[-kChokeRadius ..
// n + kChokeRadius - 1], the background's the same), near[j] = 1 where
// both counts over the window's columns j - kChokeRadius .. j +
// kChokeRadius are >= least[j], else 0.
inline void chokeNearRow(const uint8_t* person, const uint8_t* background, const uint8_t* least, uint8_t* near,
                         int n) {
    effectRows().chokeNearRow(person, background, least, near, n);
}

// The window's means across of chokeSlideRow's sums for cells c0 <= j <
// c1 of a row width wide, into means[p][j - c0]: the value
// PixelRows::boxAcross of sums[p] with radius kChokeRadius gives for the
// whole row at j (the same sums in the same order).
inline void chokeBoxSpan(const float* const sums[kChokePlanes], float* const means[kChokePlanes], int c0, int c1,
                         int width) {
    effectRows().chokeBoxSpan(sums, means, c0, c1, width);
}

// Per cell (a row's, or the cells of rows gathered), from the window's
// means of chokeSlideRow's planes (means; any common scale will do,
// minShare is in it): per side its share (means[0], means[5]), mean
// colour m and spread s =
// sqrt(max(mean |c|^2 - |m|^2, minSpread^2)); with d = |c - m| / s for the
// cell's colour c = (y, u, v), q = db / (dp + db), target = clamp(1/2 +
// slope (q - 1/2), 0, 1), trust = sqrt(min(1, |mp - mb|^2 /
// separation^2)), or 0 where a side's share is under minShare.
inline void chokeTargetRow(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                           const float* const means[kChokePlanes], float* target, float* trust, int n,
                           ChokeTerms terms) {
    effectRows().chokeTargetRow(y, u, v, means, target, trust, n, terms);
}

} // namespace awpe

#endif // AW_PORTRAIT_KERNELS_H
