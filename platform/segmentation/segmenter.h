// Person segmentation for the portrait engine: runs a selfie-segmentation
// TFLite model on the calling thread. Weights are prepared once at load;
// run() allocates nothing.
#ifndef AW_SEGMENTATION_SEGMENTER_H
#define AW_SEGMENTATION_SEGMENTER_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "aligned_buffer.h"
#include "kernel_path.h"

namespace awseg {

// The kernel path, as every kernel family chooses it (kernel_path.h).
using awcpu::KernelPath;

class Segmenter {
public:
    // Loads and prepares a model file to run on `kernels` (tests and
    // benches choose; the default is the best path of this CPU). On failure
    // returns null and sets *error to a message naming what is wrong.
    static std::unique_ptr<Segmenter> load(const std::string& path, std::string* error,
                                           KernelPath kernels = awcpu::kernelPath());
    // The same from model bytes already in memory (which need not outlive
    // the call); the entry point for fuzzing the model reader.
    static std::unique_ptr<Segmenter> loadFromMemory(const std::uint8_t* data, std::size_t size,
                                                     std::string* error, KernelPath kernels = awcpu::kernelPath());
    virtual ~Segmenter() = default;

    virtual int width() const = 0;     // model input width (256)
    virtual int height() const = 0;    // model input height (144 or 256)

    // Input tensor, height x width x 3 floats, RGB in [0, 1], row-major.
    virtual float* input() = 0;
    // Output tensor, height x width floats, person probability in [0, 1].
    virtual const float* output() const = 0;

    // Runs one inference. False and *error set on failure.
    virtual bool run(std::string* error) = 0;

    // Bytes held for weights and activations (an arena it shares counted
    // whole).
    virtual std::size_t memoryBytes() const = 0;

    // The activation arena, or null for a segmenter without one.
    virtual std::shared_ptr<ActivationArena> activationArena() const { return nullptr; }
    // Runs in `arena` from now on; false, and nothing changed, when it is
    // too small or the segmenter has no arena.
    virtual bool shareActivationArena(const std::shared_ptr<ActivationArena>&) { return false; }

    // Segmenters that never run at the same time (one lock serialises them)
    // all run in the largest of their arenas, and the others are freed.
    // From then on one's input and output hold only until another of them
    // runs.
    static void shareActivations(std::initializer_list<Segmenter*> segmenters);
};

} // namespace awseg

#endif // AW_SEGMENTATION_SEGMENTER_H
