// The engine's own plane scaling, blending and colour conversion, in
// libyuv's argument order. Each function validates and returns -1 for bad
// arguments, 0 when done.
#ifndef AW_PORTRAIT_SCALE_H
#define AW_PORTRAIT_SCALE_H

#include <cstdint>

namespace awpe {

enum ScaleFilter {
    // Area average over each destination pixel's source span (spans of
    // whole source pixels), truncated; exact halvings round. Enlargements
    // fall back to bilinear.
    kScaleBox,
    // Bilinear: reductions with half-pixel centres, edges clamped;
    // enlargements map corner pixel onto corner pixel; exact doublings
    // (below) keep half-pixel centres.
    kScaleBilinear,
};

// Scales a plane of 1 byte per pixel. Exact halvings (box) and doublings
// (bilinear), odd sizes rounded up, take the SIMD rows.
int scalePlane(const uint8_t* src, int srcStride, int srcWidth, int srcHeight, uint8_t* dst, int dstStride,
               int dstWidth, int dstHeight, ScaleFilter filter);

// Scales packed 4-byte pixels, each byte as its own channel.
int scaleArgb(const uint8_t* src, int srcStride, int srcWidth, int srcHeight, uint8_t* dst, int dstStride,
              int dstWidth, int dstHeight, ScaleFilter filter);

// Scales the three planes of an I420 picture; chroma sizes are the luma
// sizes halved, rounded up.
int i420Scale(const uint8_t* srcY, int srcStrideY, const uint8_t* srcU, int srcStrideU, const uint8_t* srcV,
              int srcStrideV, int srcWidth, int srcHeight, uint8_t* dstY, int dstStrideY, uint8_t* dstU,
              int dstStrideU, uint8_t* dstV, int dstStrideV, int dstWidth, int dstHeight, ScaleFilter filter);

// A row of blendPlanes: dst = (src0 * alpha + src1 * (255 - alpha) + 255)
// >> 8, n pixels; dst may be src0.
using BlendRow = void (*)(const uint8_t* src0, const uint8_t* src1, const uint8_t* alpha, uint8_t* dst, int n);

// dst = (src0 * alpha + src1 * (255 - alpha) + 255) >> 8 per pixel; dst
// may be src0. blend does the rows: the kernel path's row when null.
int blendPlanes(const uint8_t* src0, int src0Stride, const uint8_t* src1, int src1Stride, const uint8_t* alpha,
                int alphaStride, uint8_t* dst, int dstStride, int width, int height, BlendRow blend = nullptr);

// blendPlanes with alpha the doubling of matte ((width + 1) / 2 x (height +
// 1) / 2), exactly as scalePlane's kScaleBilinear makes it, two rows at a
// time and only where the matte is not all 0 or all 255 (there dst is src1
// or src0): the matte at full size is never made.
int blendPlanesDoubledMatte(const uint8_t* src0, int src0Stride, const uint8_t* src1, int src1Stride,
                            const uint8_t* matte, int matteStride, uint8_t* dst, int dstStride, int width, int height,
                            BlendRow blend = nullptr);

// The scaling and blending above on the rows of a given kernel path
// (pixelRowsFor in pixel_rows.h): the functions above run these on the
// process's rows, and a test holds every path to the same planes with them.
struct PixelRows;
int scalePlane(const PixelRows& rows, const uint8_t* src, int srcStride, int srcWidth, int srcHeight, uint8_t* dst,
               int dstStride, int dstWidth, int dstHeight, ScaleFilter filter);
int scaleArgb(const PixelRows& rows, const uint8_t* src, int srcStride, int srcWidth, int srcHeight, uint8_t* dst,
              int dstStride, int dstWidth, int dstHeight, ScaleFilter filter);
int blendPlanes(const PixelRows& rows, const uint8_t* src0, int src0Stride, const uint8_t* src1, int src1Stride,
                const uint8_t* alpha, int alphaStride, uint8_t* dst, int dstStride, int width, int height,
                BlendRow blend = nullptr);
int blendPlanesDoubledMatte(const PixelRows& rows, const uint8_t* src0, int src0Stride, const uint8_t* src1,
                            int src1Stride, const uint8_t* matte, int matteStride, uint8_t* dst, int dstStride,
                            int width, int height, BlendRow blend = nullptr);

// I420 (BT.601, limited range) to bytes R, G, B per pixel.
int i420ToRgb24(const uint8_t* srcY, int strideY, const uint8_t* srcU, int strideU, const uint8_t* srcV,
                int strideV, uint8_t* rgb, int rgbStride, int width, int height);

} // namespace awpe

#endif // AW_PORTRAIT_SCALE_H
