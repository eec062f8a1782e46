// The effects' row kernels (kernels.cc) on 32-bit x86, where the loader
// cannot pick target clones (no ifunc on Windows): kernels.cc is compiled
// twice, for the SSE2 baseline (namespace awpe_sse2) and for AVX2
// (awpe_avx2), and each function here calls the copy of the kernel path in
// use (pixel_rows.h), as the scaling rows do. A kernel added to kernels.h
// needs its line here: the Windows build does not link without it.
#define awpe awpe_sse2
#include "kernels.h"
#undef awpe
#undef AW_PORTRAIT_KERNELS_H
// The header is read three times, into awpe_sse2, into awpe_avx2 and, with the macro gone, into
// awpe itself. Its include guard has to be dropped after each of the first two readings, or the
// next one would declare nothing.
#define awpe awpe_avx2
#include "kernels.h"
#undef awpe
#undef AW_PORTRAIT_KERNELS_H
#include "kernels.h"

#include "pixel_rows.h"

namespace awpe {
namespace {

// Compares the address of the row table in use with that of the AVX2 table, so the kernels follow
// the same choice as the scaling rows. The table in use is asked for on each call; only the AVX2
// table's address is remembered.
bool avx2() {
    static const PixelRows* const avx2Rows = pixelRowsFor(KernelPath::kAvx2);
    // A null AVX2 table gives false, and the SSE2 copies run.
    return avx2Rows && &pixelRows() == avx2Rows;
}

// The key types are the same structs in each namespace.
template <typename To>
To keyFor(ChromaKey key) {
    // Filled by position, here and in the three helpers below: a field moved in kernels.h must
    // move here too, and one added at the end would be left zero without an error.
    return {key.u, key.v};
}
template <typename To>
To rangeFor(KeyRange range) {
    return {range.inner, range.outer};
}
template <typename To>
To termsFor(ChokeTerms terms) {
    // Five fields in the order of the struct; two of the same type swapped here would still
    // compile.
    return {terms.minShare, terms.chromaWeight, terms.separation, terms.slope, terms.minSpread};
}
template <typename To>
To rowFor(ChokeRow row) {
    return {row.person, row.background, row.y, row.u, row.v};
}

} // namespace

// Only the chosen side of the conditional is evaluated, so each argument is evaluated once. It
// fits kernels whose parameters are built-in types and pointers to them; a ChromaKey, KeyRange,
// ChokeTerms or ChokeRow is a different type in each namespace and would not compile here, so
// those functions write out both branches.
#define AW_KERNEL(fn, ...) (avx2() ? awpe_avx2::fn(__VA_ARGS__) : awpe_sse2::fn(__VA_ARGS__))

// Runs the SSE2 copy whichever path is in use, so the estimate does not depend on the path.
bool estimateGreenKey(const uint8_t* u, const uint8_t* v, int width, int height, int stride, ChromaKey* key) {
    // The caller's key goes in as well as out, so it must hold a value before the call.
    awpe_sse2::ChromaKey found = keyFor<awpe_sse2::ChromaKey>(*key);
    const bool ok = awpe_sse2::estimateGreenKey(u, v, width, height, stride, &found);
    *key = {found.u, found.v};
    // The key has been written back by now even when this is false: the caller then gets whatever
    // the kernel left in found.
    return ok;
}

void chromaKeyMatteRow(const uint8_t* u, const uint8_t* v, uint8_t* alpha, int n, ChromaKey key, KeyRange range) {
    // The branches are written out because key and range are converted to a different type in
    // each.
    if (avx2())
        awpe_avx2::chromaKeyMatteRow(u, v, alpha, n, keyFor<awpe_avx2::ChromaKey>(key),
                                     rangeFor<awpe_avx2::KeyRange>(range));
    else
        awpe_sse2::chromaKeyMatteRow(u, v, alpha, n, keyFor<awpe_sse2::ChromaKey>(key),
                                     rangeFor<awpe_sse2::KeyRange>(range));
}

void keyAndDespillRow(uint8_t* u, uint8_t* v, uint8_t* matte, int n, ChromaKey key, KeyRange range) {
    if (avx2())
        awpe_avx2::keyAndDespillRow(u, v, matte, n, keyFor<awpe_avx2::ChromaKey>(key),
                                    rangeFor<awpe_avx2::KeyRange>(range));
    else
        awpe_sse2::keyAndDespillRow(u, v, matte, n, keyFor<awpe_sse2::ChromaKey>(key),
                                    rangeFor<awpe_sse2::KeyRange>(range));
}

void suppressSpillRow(uint8_t* u, uint8_t* v, int n, ChromaKey key) {
    if (avx2())
        awpe_avx2::suppressSpillRow(u, v, n, keyFor<awpe_avx2::ChromaKey>(key));
    else
        awpe_sse2::suppressSpillRow(u, v, n, keyFor<awpe_sse2::ChromaKey>(key));
}

void refineWithLumaRow(const uint8_t* luma, const uint8_t* cleanHalf, const uint8_t* chromaMatte, uint8_t* alpha,
                       int n, int chromaFloor, int lo, int hi) {
    AW_KERNEL(refineWithLumaRow, luma, cleanHalf, chromaMatte, alpha, n, chromaFloor, lo, hi);
}

// The two outputs stay separate planes, bytes here; unpremultiplyRow below takes such a pair as
// floats, with a fallback.
void premultiplyByInverseRow(const uint8_t* src, const uint8_t* alpha, uint8_t* premultiplied, uint8_t* weight,
                             int n) {
    AW_KERNEL(premultiplyByInverseRow, src, alpha, premultiplied, weight, n);
}

void blendRow(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha, uint8_t* dst, int n) {
    AW_KERNEL(blendRow, src0, src1, alpha, dst, n);
}

// Works on a whole plane, so the path is chosen once a call and not once a row. The caller
// supplies tmp; nothing is allocated here.
void boxMean(const float* src, float* dst, float* tmp, int width, int height, int radius) {
    AW_KERNEL(boxMean, src, dst, tmp, width, height, radius);
}

void unpremultiplyRow(const float* premultiplied, const float* weight, const uint8_t* fallback, uint8_t* out, int n,
                      float minWeight) {
    AW_KERNEL(unpremultiplyRow, premultiplied, weight, fallback, out, n, minWeight);
}

void yuvToRgbRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* rgb, int width) {
    AW_KERNEL(yuvToRgbRow, y, u, v, rgb, width);
}

// n counts values, not pixels: PersonMasker::run passes three for each pixel of a row, with a
// scale of 1/255.
void bytesToFloatRow(const uint8_t* src, float* dst, int n, float scale) {
    AW_KERNEL(bytesToFloatRow, src, dst, n, scale);
}

void guideProductsRow(const uint8_t* guide, const float* mask, float* i, float* ip, float* ii, int n, float scale) {
    AW_KERNEL(guideProductsRow, guide, mask, i, ip, ii, n, scale);
}

void guidedModelRow(const float* meanI, const float* meanP, const float* corrIP, const float* corrII, float eps,
                    float* a, float* b, int n) {
    AW_KERNEL(guidedModelRow, meanI, meanP, corrIP, corrII, eps, a, b, n);
}

// The whole fit runs in one copy of the kernels, the path being chosen before it starts.
void guidedFit(const uint8_t* guide, const float* mask, float scale, float eps, float* a, float* b, float* tmp,
               int width, int height, int radius) {
    AW_KERNEL(guidedFit, guide, mask, scale, eps, a, b, tmp, width, height, radius);
}

void guidedOutputModel(const float* a, const float* b, float* meanA, float* meanB, uint8_t* zero, uint8_t* full,
                       float* tmp, int width, int height, int radius) {
    AW_KERNEL(guidedOutputModel, a, b, meanA, meanB, zero, full, tmp, width, height, radius);
}

void sureCellsRow(const float* a, const float* b, uint8_t* zero, uint8_t* full, int n) {
    AW_KERNEL(sureCellsRow, a, b, zero, full, n);
}

// The matte code passes 0.15 and 0.85 as lo and hi, to push faint and nearly sure probabilities to
// the ends.
void stretchRow(const float* src, float* dst, int n, float lo, float hi) {
    AW_KERNEL(stretchRow, src, dst, n, lo, hi);
}

// state is both read and written, so it must hold an earlier answer: on a first run the matte code
// copies the mask into it instead of calling this.
void smoothTemporalRow(float* state, const float* cur, int n, float noise) {
    AW_KERNEL(smoothTemporalRow, state, cur, n, noise);
}

// Changes alpha in place. The cropped matte may pass n as 0, when the moved gate leaves no column
// inside the box.
void gateRow(uint8_t* alpha, const uint8_t* gate, int n) {
    AW_KERNEL(gateRow, alpha, gate, n);
}

void chokeSidesRow(const float* s0, const float* s1, uint8_t* person, uint8_t* background, int n, int width) {
    AW_KERNEL(chokeSidesRow, s0, s1, person, background, n, width);
}

// The plane pointers have the same type in every namespace and pass as they are; only the two rows
// need converting. As a parameter the array is a plain pointer, so the compiler does not check
// that the caller has kChokePlanes entries.
void chokeSlideRow(float* const sums[kChokePlanes], ChokeRow enter, ChokeRow leave, int n, float chromaWeight) {
    if (avx2())
        awpe_avx2::chokeSlideRow(sums, rowFor<awpe_avx2::ChokeRow>(enter), rowFor<awpe_avx2::ChokeRow>(leave), n,
                                 chromaWeight);
    else
        awpe_sse2::chokeSlideRow(sums, rowFor<awpe_sse2::ChokeRow>(enter), rowFor<awpe_sse2::ChokeRow>(leave), n,
                                 chromaWeight);
}

void chokeCountRow(uint8_t* person, uint8_t* background, ChokeRow enter, ChokeRow leave, int n) {
    if (avx2())
        awpe_avx2::chokeCountRow(person, background, rowFor<awpe_avx2::ChokeRow>(enter),
                                 rowFor<awpe_avx2::ChokeRow>(leave), n);
    else
        awpe_sse2::chokeCountRow(person, background, rowFor<awpe_sse2::ChokeRow>(enter),
                                 rowFor<awpe_sse2::ChokeRow>(leave), n);
}

void chokeNearRow(const uint8_t* person, const uint8_t* background, const uint8_t* least, uint8_t* near, int n) {
    AW_KERNEL(chokeNearRow, person, background, least, near, n);
}

// Takes arrays of plain float pointers and no struct of the header, so the macro is enough.
void chokeBoxSpan(const float* const sums[kChokePlanes], float* const means[kChokePlanes], int c0, int c1, int width) {
    AW_KERNEL(chokeBoxSpan, sums, means, c0, c1, width);
}

// Only terms is converted; the planes in means go through unchanged.
void chokeTargetRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, const float* const means[kChokePlanes], float* target,
                    float* trust, int n, ChokeTerms terms) {
    if (avx2())
        awpe_avx2::chokeTargetRow(y, u, v, means, target, trust, n, termsFor<awpe_avx2::ChokeTerms>(terms));
    else
        awpe_sse2::chokeTargetRow(y, u, v, means, target, trust, n, termsFor<awpe_sse2::ChokeTerms>(terms));
}

} // namespace awpe
